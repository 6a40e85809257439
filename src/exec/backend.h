// The compute backend of one provider: its options, the ggml backends its
// programs run on (at most one GPU first, then accelerators, the CPU last),
// one ggml scheduler over them and the lock that serialises compute calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ggml-cpp.h>

#include "exec/lock.h"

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

// Loads ggml's backend modules, once per process.
void load_backends_once();
// Sets the CPU backend's worker threads through its registry; false (and
// nothing done) when the registry offers no such function.
bool set_threads(ggml_backend* cpu, std::int32_t threads);
// The most worker threads a backend uses: the processors available to the
// process (ggml's thread limit when that count is unknown).
std::int32_t max_threads();

// One thread that runs jobs handed to it, one at a time, while their callers
// sleep; the caller's log spans and capture go with the job.
class ComputeThread {
 public:
  ComputeThread();
  ~ComputeThread();
  ComputeThread(const ComputeThread&) = delete;
  ComputeThread& operator=(const ComputeThread&) = delete;

  // Runs `job` on the compute thread when `hand_over`, else on this
  // thread, and returns once it has finished; whatever it throws is
  // rethrown here. One job at a time; other callers wait. Called from the
  // compute thread itself (a job handing over its own parts), it runs the
  // job at once. The thread starts at the first hand-over; when it cannot,
  // the internal error "could not start a compute thread: {}" (the
  // system's reason).
  void run(const std::function<void()>& job, bool hand_over);

  // The OpenMP team the thread's jobs have started, in threads (0: none).
  std::int32_t team = 0;

 private:
  void loop();

  std::mutex submit_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
  bool finished_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> id_{};
};

// Where every compute call runs. ggml's CPU backend works with an OpenMP
// team, and OpenMP keeps a pool of workers for each thread that ever started
// a team, for as long as that thread lives; once a process holds more of
// them than it has processors, OpenMP stops spinning at barriers, and each of
// ggml's per-operation barriers becomes a sleep and a wake-up. So no caller's
// own thread computes: calls go to the process's compute threads, and their
// teams are all the OpenMP pools there are. A call reserves as many
// processors as its backend's `threads` (at most all of them) and waits
// while they are taken, so calls of several sessions run side by side
// without asking for more processors than there are.
//
// OpenMP resizes a thread's team to each new request (workers beyond it
// exit, missing ones start), and stops the process when a worker cannot
// start. So compute threads serve calls of one thread count each, and a
// backend starts them, their teams included, when it is made (`Workers`):
// as many for its thread count as calls of that count can run at once.
// A call then takes a started thread of its count and starts nothing; only
// where none is left (in a forked child, or a caller that made no
// backend) does a call start one, and a thread that cannot start is an
// error of that call.
class ComputePool {
 public:
  // Compute threads held ready for a backend's calls while it lives.
  class Workers {
   public:
    Workers() = default;
    ~Workers();
    Workers(Workers&& other) noexcept : threads_(std::exchange(other.threads_, 0)) {}
    // Gives this holder's share back, then takes `other`'s.
    Workers& operator=(Workers&& other) noexcept;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

   private:
    friend class ComputePool;
    explicit Workers(std::int32_t threads) noexcept : threads_(threads) {}
    void release() noexcept;
    std::int32_t threads_ = 0;  // 0: holds nothing
  };

  // Starts the compute threads and OpenMP teams that calls of `threads`
  // threads may need at once, counting this holder. Throws the internal
  // error "could not start {} compute threads: {}" (count, the system's
  // reason) when the threads cannot start.
  static Workers start(std::int32_t threads);
  // Runs `job` on a compute thread with `threads` processors reserved and
  // returns once it has finished; whatever it throws is rethrown here. On a
  // compute thread (a call handing over its own parts) it runs at once.
  static void run(const std::function<void()>& job, std::int32_t threads);
  // The processors shared out: the available parallelism, at least 1.
  static unsigned processors();
};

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
  // and `leafs` leafs can be had (nothing is done for a graph no larger
  // than one checked before). Throws error::out_of_memory. Only the holder
  // of the run lock calls it.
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
  ComputePool::Workers workers;
  // The process that made the backend. A device other than the CPU (its
  // driver's threads and its queues) does not survive fork(): a forked
  // child may compute only on the CPU backend.
  pid_t pid = 0;

 private:
  Backend() = default;
  // Replaces the scheduler by one for graphs of `size` (the old one goes
  // first); throws as `scheduler`.
  void remake_scheduler(std::size_t size);
  std::size_t sched_size_ = 0;
  std::size_t graph_room_ = 0;  // the largest graph checked by graph_room
  std::vector<std::uint64_t> last_layout_;  // see allocated_last
};

}  // namespace quorvel::exec::backend

template <>
struct fmt::formatter<quorvel::exec::backend::Options> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel::exec::backend::Options& o, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(o.text(), ctx);
  }
};
