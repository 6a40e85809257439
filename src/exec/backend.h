// The compute backend of one provider: its options, the ggml backends its
// programs run on (at most one GPU first, then accelerators, the CPU last),
// one ggml scheduler over them and the lock that serialises compute calls.
#pragma once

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
// The scheduler's graph size: room for a full graph's nodes plus its leafs.
inline constexpr std::size_t SCHED_GRAPH_SIZE = 2 * GRAPH_NODES;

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

// Loads ggml's backend modules, once per process.
void load_backends_once();
// Sets the CPU backend's worker threads through its registry; false (and
// nothing done) when the registry offers no such function.
bool set_threads(ggml_backend* cpu, std::int32_t threads);

// Where a backend's graphs are computed. ggml's CPU backend works with an
// OpenMP team, and OpenMP gives every calling thread a team of its own:
// compute calls queued on many threads would each wake a cold team and keep
// as many teams, whose idle workers spin against the one working. While
// calls queue up for the backend, computes are handed to the backend's own
// thread, whose one team serves them all, and the caller sleeps until the
// compute is done; a caller with no one waiting behind it computes itself
// (a hand-over would only add two thread switches).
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
  // job at once.
  void run(const std::function<void()>& job, bool hand_over);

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

class Backend;

// Marks a graph compute of one backend for its lifetime. Backends computing
// at the same time in one process share the CPU: each one's CPU workers are
// its `threads` divided by how many compute at once (at least one), so two
// sessions used in parallel do not ask for twice the cores.
class Computing {
 public:
  explicit Computing(const Backend& be);
  ~Computing();
  Computing(const Computing&) = delete;
  Computing& operator=(const Computing&) = delete;

 private:
  static std::atomic<std::int32_t> active_;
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

  std::vector<ggml_backend_ptr> backends;  // scheduler order
  std::string primary;                     // name of the first backend
  Options options;
  ggml_backend_sched_ptr sched;            // over `backends`
  ggml_backend* primary_backend = nullptr;
  // Held by Program::run for a whole compute call.
  lock::PoisonMutex run_lock{"backend lock poisoned"};
  // Where the graphs of compute calls are computed, and the compute calls
  // inside or waiting for Program::run.
  mutable ComputeThread compute_thread;
  mutable std::atomic<std::uint32_t> callers{0};
  // The CPU workers of the current compute (see Computing); guarded by the
  // run lock.
  mutable std::int32_t cpu_threads = 0;
  bool has_gpu = false;

 private:
  Backend() = default;
};

}  // namespace quorvel::exec::backend

template <>
struct fmt::formatter<quorvel::exec::backend::Options> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel::exec::backend::Options& o, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(o.text(), ctx);
  }
};
