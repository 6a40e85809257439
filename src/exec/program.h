// A compiled program: one claimed subgraph after the compile-time passes,
// bound to a device with its float constants resident in one backend buffer,
// plus the state it keeps across compute calls (random streams, sticky
// inputs). The compile-time passes over constants (folding, weight
// pre-transposition, pruning) belong to this module but live in
// exec/passes/ (declared in exec/passes/constants.h, included here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ggml-cpp.h>

#include "exec/backend.h"
#include "exec/ggml.h"
#include "exec/input.h"
#include "exec/output.h"
#include "exec/lock.h"
#include "exec/passes/constants.h"
#include "exec/replay.h"
#include "exec/sticky.h"
#include "exec/value.h"
#include "host/eval_random.h"
#include "host/tensor.h"
#include "ir.h"

namespace quorvel::exec::program {

using value::DeviceTensor;

// The resident weights. Owns its context (tensor headers only) and buffer;
// releases the buffer, then the context (the members' reverse order).
struct Weights {
  std::unordered_map<std::string, DeviceTensor> tensors;
  ggml::Context ctx;
  ggml_backend_buffer_ptr buffer;
  // Weights the program's device cannot hold (backend::holds), in the CPU
  // backend's memory: the scheduler runs their readers there.
  ggml::Context cpu_ctx;
  ggml_backend_buffer_ptr cpu_buffer;
  std::uint64_t bytes = 0;
  std::uint64_t f16 = 0;  // weights stored as f16 or Q8_0
  std::uint64_t f16_bytes = 0;
  std::uint64_t cpu_held = 0;  // weights in `cpu_buffer`

  // Frees the buffer, then the context; forgets the tensors.
  void release() noexcept;
};

class Program {
 public:
  // Runs the passes, chooses the device and uploads the weights. Throws
  // error::Error; nothing created is left behind on failure.
  static std::shared_ptr<Program> compile(std::string name, ir::Graph graph, std::shared_ptr<backend::Backend> backend);

  // One compute call: holds the backend's run lock for the whole call.
  // `inputs` has one entry per graph input, in graph-input order. Returns the
  // graph outputs converted to their declared types. Throws error::Error.
  std::vector<host::tensor::HostTensor> run(std::vector<input::InputRef> inputs) const;
  // The same run with the graph outputs delivered to `sink` (exec/output.h).
  void run(std::vector<input::InputRef> inputs, output::Sink& sink) const;

  // Releases every ggml resource (allocator, weights, sticky entries) before
  // the program's share of the backend.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string name;
  ir::Graph graph;
  std::string device_name;  // "CPU" or the backend's primary name
  std::shared_ptr<backend::Backend> backend;
  ggml_backend* device = nullptr;
  Weights weights;
  // Single-backend graph allocator: CPU programs with profiling off. Only
  // the holder of the backend's run lock uses it; a failed allocation leaves
  // it unusable, so the flush then builds a fresh one.
  mutable ggml_gallocr_ptr galloc;
  std::unordered_map<std::string, std::size_t> last_use;
  std::unordered_set<std::string> input_names;
  // Matrix weights whose host copy was dropped after the upload (see
  // `resident_only_weights`): a call sees them as device values, and a node
  // that falls back to the host reads them back, widened to f32.
  std::unordered_set<std::string> resident_only;

  mutable lock::PoisonMutex streams_lock{"random stream lock", lock::Rank::Program};
  mutable host::eval_random::Streams streams;
  mutable lock::PoisonMutex sticky_lock{"sticky cache poisoned", lock::Rank::Program};
  mutable sticky::Sticky sticky_cache;
  // The device graph of the last call, kept for the next call with the same
  // input shapes (exec/replay.h); used under the backend's run lock.
  mutable replay::State replay;
  // The memory of the last call's ggml context, kept for the next call
  // (runtime::Run): a fresh block of that size at every call would come from
  // mmap or the heap depending on the C library's history (its adaptive mmap
  // threshold), and from mmap it costs a map, an unmap and the page faults
  // in between at every call. Used under the backend's run lock.
  struct SpareRunMemory {
    void* block = nullptr;
    std::size_t size = 0;
  };
  mutable SpareRunMemory spare_run_memory;

  // Hands back the graph memory a call left behind: the kept graph goes, and
  // the allocator is replaced by an empty one (the old one stays when no new
  // one can be made). False when it stayed. Only the holder of the backend's
  // run lock calls it.
  bool renew_allocator() const noexcept;

 private:
  Program() = default;
};

// ---- compilation steps ----

// Constants (or deferred transposes) used only as input 1 of transposed
// matrix products (empty for the F32 precision).
std::unordered_set<std::string> mul_mat_weights(const ir::Graph& graph, backend::WeightPrecision precision,
                                                const Transposes& deferred = {});

enum class Storage { F32, F16, Q8_0 };
// "f32", "f16" or "q8_0".
std::string_view storage_name(Storage s) noexcept;
// How one weight is stored: Q8_0 when asked for, narrowable and rank 2 with
// dimension 1 a multiple of 32; f16 when narrowable; else f32. A weight
// whose values do not fit that storage (`fits`) is kept in f32 instead.
Storage weight_storage(backend::WeightPrecision precision, bool narrowable, const host::tensor::Shape& shape);

// The largest finite magnitude among a float tensor's values, and whether
// any is infinite or NaN.
struct ValueRange {
  double largest = 0;
  bool non_finite = false;
};
ValueRange value_range(const host::tensor::HostTensor& t);
// Whether values of that range keep their meaning in storage `s`: f16 holds
// every value that does not round beyond 65504 (infinities and NaN
// included); Q8_0 needs finite values whose largest magnitude over 127 (a
// block's scale, stored in f16) does not round beyond 65504.
bool fits(const ValueRange& r, Storage s) noexcept;

// Two bytes per element of every F32 or F64 constant and deferred transpose.
std::uint64_t approx_weight_bytes(const ir::Graph& graph, const Transposes& deferred = {});
// True when the program goes to the GPU.
bool use_gpu(bool has_gpu, std::uint64_t approx_weight_bytes, std::uint64_t gpu_min_weight_bytes) noexcept;

// A weight needs no host copy once resident when the program reads it only
// as input 1 of matrix products that take it pre-transposed (MatMul marked
// "__b_transposed", Gemm with transB), never elsewhere, in a subgraph or as
// a graph output, it holds at least this many elements, and its data is f32
// (an f64 weight's products run on the host, from its host copy).
inline constexpr std::size_t RESIDENT_ONLY_MIN_ELEMENTS = std::size_t{1} << 14;
std::unordered_set<std::string> resident_only_weights(const ir::Graph& graph, const Weights& weights,
                                                      const Transposes& deferred = {});

// Two bytes per element of the weights that `device` cannot hold
// (backend::holds) in the storage upload_weights gives them.
std::uint64_t unbindable_weight_bytes(const ir::Graph& graph, ggml_backend* device,
                                      const std::unordered_set<std::string>& narrowable,
                                      backend::WeightPrecision precision, const Transposes& deferred = {});

// Creates and uploads the resident weights on `device`: the float constants
// and the deferred transposes (transposed on the way). Those `device` cannot
// hold go to the CPU backend `cpu` instead. `backend_name` is reported in
// the "weights resident" event.
Weights upload_weights(const ir::Graph& graph, ggml_backend* device, ggml_backend* cpu,
                       const std::unordered_set<std::string>& narrowable, backend::WeightPrecision precision,
                       const std::string& backend_name, const Transposes& deferred = {});

}  // namespace quorvel::exec::program
