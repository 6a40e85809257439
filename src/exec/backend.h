// The compute backend of one provider: its options, the ggml backends its
// programs run on (at most one GPU first, then accelerators, the CPU last),
// one ggml scheduler over them and the lock that serialises compute calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ggml-cpp.h>

#include "exec/lock.h"
#include "exec/pool.h"
#include "exec/processors.h"
#include "exec/room.h"

struct ggml_backend_device;

namespace quorvel::ggml::cpu_variant {
struct Features;
}

namespace quorvel::exec::backend {

// Node capacity of a call's ggml graph (and tensor headers of its context).
inline constexpr std::size_t GRAPH_NODES = 32768;
// The scheduler's graph size, in nodes and leafs together (ggml's scheduler
// holds both in one table of that size, and reserves address space for
// copies between backends in proportion to it): the size it starts with,
// and the most a call's graph can need, a full graph's nodes plus as many
// leafs. It grows when a graph needs more, never beyond that.
inline constexpr std::size_t SCHED_INITIAL_SIZE = 1024;
inline constexpr std::size_t SCHED_MAX_SIZE = 2 * GRAPH_NODES;

enum class Device { Auto, Gpu, Cpu };
enum class Attention { Auto, Matmul, Flash, FlashF32 };
enum class WeightPrecision { F32, F16, Q8_0 };

std::string_view to_string(Device d) noexcept;
std::string_view to_string(Attention a) noexcept;
std::string_view to_string(WeightPrecision w) noexcept;

using processors::available_parallelism;
// Half the processors available to the process, within 1 to 8; 2 when the
// count is unknown.
std::int32_t default_threads();
// The same rule for a given count (nothing: the count is unknown).
std::int32_t default_threads_for(std::optional<unsigned> processors) noexcept;

// The twelve settings. A default-constructed value holds the defaults.
struct Options {
  Attention attention = Attention::Auto;
  Device device = Device::Auto;
  std::int32_t threads = default_threads();
  bool partial = false;
  bool dump = false;
  bool profile = false;
  bool conv_transpose_cpu = false;
  bool conv_transpose_matmul = true;
  std::uint64_t gpu_min_weight_bytes = 268435456;  // 256 MiB
  bool accel = false;
  WeightPrecision weights = WeightPrecision::F16;
  bool sticky = true;

  // The defaults, then every QUORVEL_ variable in the fixed order.
  static Options from_env();
  // Sets the option named by `key` from `value` (trimmed, ASCII lower-cased);
  // bad values warn; an absent value changes nothing. Never fails.
  void apply(std::string_view key, std::optional<std::string_view> value);
  // "Options { attention: Auto, device: Auto, ... }".
  std::string text() const;
};

// One ggml device as the device choice sees it: its type number (0 CPU,
// 1 GPU, 2 integrated GPU, 3 accelerator).
struct DeviceSlot {
  std::uint32_t type = 0;
};

// Which devices a backend uses. Indices refer to the list given to
// `choose_devices`.
struct DeviceChoice {
  std::optional<std::size_t> gpu;    // the GPU that initialised
  std::vector<std::size_t> accels;   // accelerators that initialised
};

// The device choice over the enumerated devices. `init` initialises the
// device of that index and tells whether it gave a backend; it is called only
// for devices the choice tries (GPUs in order until one initialises, unless
// the device option is Cpu; every accelerator when `accel` is on). Throws the
// ggml error "device=gpu requested but no gpu backend is available".
DeviceChoice choose_devices(const Options& options, std::span<const DeviceSlot> devices,
                            const std::function<bool(std::size_t)>& init);

// Refuses a processor that cannot run even the baseline CPU build of ggml
// (AVX and F16C, with the AVX register state enabled by the operating
// system): throws the ggml error "this processor cannot run ggml's CPU
// backend, which needs AVX and F16C (missing: ...)". Backend::make asks it
// before ggml's registry is built, so no unsupported instruction runs.
void check_processor(const quorvel::ggml::cpu_variant::Features& f);

// Device name and description as text (lossy UTF-8).
std::string dev_name(ggml_backend_device* dev);
std::string dev_desc(ggml_backend_device* dev);
// C text from ggml as UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(const char* text);

// Whether `device` can keep the tensor `t` (a header, allocated or not) in
// its own memory and run operations on it there. ggml's scheduler stops the
// process at a tensor held in a backend's memory that this backend cannot
// run an operation on, reading it as a graph leaf included, and ggml's
// Vulkan backend runs nothing on a tensor beyond the device's largest
// storage buffer; a buffer type holds no tensor beyond its largest buffer
// either. Always true for the CPU backend.
bool holds(ggml_backend* device, const ggml_tensor* t);
// The same for an f32 tensor of `shape` (ONNX order).
bool holds_f32(ggml_backend* device, std::span<const std::size_t> shape);

// Makes ggml's backend registry (the backends compiled into the library
// register themselves), once per process. Loads no backend module.
void load_backends_once();
// Sets the CPU backend's worker threads through its registry; false (and
// nothing done) when the registry offers no such function.
bool set_threads(ggml_backend* cpu, std::int32_t threads);
// The most worker threads a backend uses: the processors available to the
// process (ggml's thread limit when that count is unknown).
std::int32_t max_threads();

class Backend {
 public:
  // Checks the processor, loads and enumerates ggml's devices, initialises
  // the chosen ones and the CPU backend, and builds the scheduler. Throws
  // error::Error (ggml).
  static std::shared_ptr<Backend> make(const Options& options);

  // Frees the scheduler, then the backends in list order.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The CPU backend, last of the list.
  ggml_backend* cpu() const noexcept { return backends.back().get(); }

  // The scheduler, made anew over the same backends when a graph of
  // `tensors` nodes and leafs outgrows it (at most SCHED_MAX_SIZE). Throws
  // the ggml error "ggml_backend_sched_new failed". Only the holder of the
  // run lock calls it.
  ggml_backend_sched* scheduler(std::size_t tensors);
  // Makes sure that the memory ggml's scheduler and its graph allocator
  // take, without checking that they got it, for a graph of `nodes` nodes
  // and `leafs` leafs can be had (nothing is done for a graph with no more
  // nodes and no more leafs than one checked before). Throws
  // error::out_of_memory. Only the holder of the run lock calls it.
  void graph_room(std::size_t nodes, std::size_t leafs);
  // The layout (see exec/transfer) of the last graph the scheduler
  // allocated: a graph laid out alike is allocated again in the buffers as
  // they are (another graph's reservation may have made them smaller where
  // a buffer is made of several chunks). Only the holder of the run lock
  // calls these.
  bool allocated_last(const std::vector<std::uint64_t>& layout) const noexcept { return last_layout_ == layout; }
  void allocated(std::vector<std::uint64_t> layout) noexcept { last_layout_ = std::move(layout); }
  // Makes the scheduler anew at its size, handing back the graph memory it
  // holds. Only the holder of the run lock calls it.
  void renew_scheduler() noexcept;
  // The graph size the scheduler was made for.
  std::size_t scheduler_size() const noexcept { return sched_size_; }

  std::vector<ggml_backend_ptr> backends;  // scheduler order
  std::string primary;                     // name of the first backend
  Options options;
  ggml_backend_sched_ptr sched;            // over `backends`
  ggml_backend* primary_backend = nullptr;
  // Held by Program::run for a whole compute call.
  lock::PoisonMutex run_lock{"backend lock poisoned", lock::Rank::Call};
  bool has_gpu = false;
  // The compute threads started for this backend's calls.
  pool::ComputePool::Workers workers;
  // The process that made the backend (for messages) and its generation
  // (exec/lock.h). A device other than the CPU (its driver's threads and its
  // queues) does not survive fork(): a forked child may compute only on the
  // CPU backend, and leaves the others' objects alone.
  pid_t pid = 0;
  std::uint64_t generation = 0;
  // Whether the backend was made by a process this one was forked from.
  bool inherited() const noexcept { return generation != lock::generation(); }

 private:
  Backend() = default;
  // Replaces the scheduler by one for graphs of `size` (the old one goes
  // first); throws as `scheduler`.
  void remake_scheduler(std::size_t size);
  std::size_t sched_size_ = 0;
  room::GraphRoom graph_room_;  // the graphs checked by graph_room
  std::vector<std::uint64_t> last_layout_;  // see allocated_last
};

// Whether the device objects of `be` (its own, or those of a program on its
// device) are to be left as they are, neither freed nor used, as they are
// released: they were made by a parent process (said once per process in
// the log), or the process is exiting (exec/exit_guard.h).
bool left_alone(const Backend& be);

}  // namespace quorvel::exec::backend

template <>
struct fmt::formatter<quorvel::exec::backend::Options> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel::exec::backend::Options& o, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(o.text(), ctx);
  }
};
