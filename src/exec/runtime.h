// One compute call of a compiled program: the call state `Run` with its
// values, sequences, device graph under construction, queued uploads and
// statistics; the run loop (`Run::execute`); node placement and routing to
// the device emitters; and the value services the emitters reach through
// their exec::emit::Context.
//
// The flush and `ensure_host` live in exec/transfer.cpp, the control-flow
// hand-over in exec/control.cpp; both are members of `Run`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "exec/backend.h"
#include "exec/input.h"
#include "exec/output.h"
#include "exec/value.h"
#include "host/eval_control.h"
#include "host/tensor.h"
#include "ir.h"
#include "optable.h"

struct ggml_context;
struct ggml_cgraph;
struct ggml_tensor;

namespace quorvel::exec::program {
class Program;
}
namespace quorvel::exec::emit {
class Context;
}
struct ggml_backend;

namespace quorvel::exec::runtime {

using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::TensorPtr;
using value::DeviceTensor;
using value::Value;

// Node capacity of the call's graph between two flushes (the backend's);
// the call's context is sized for as many tensor headers (plus 1 MiB).
using backend::GRAPH_NODES;
// A device node whose stretch has already used more than GRAPH_NODES minus
// this many tensor headers flushes first, so that one stretch stays within
// the context and the graph. An emitter needing more asks its context.
inline constexpr std::size_t EMIT_RESERVE = 4096;

// One present input of a node during a call.
struct In {
  Value value;
  std::string name;
};
// One entry per input position of a node; empty for an absent input.
using Ins = std::vector<std::optional<In>>;

// The source of one queued host-to-device copy.
struct UploadSrc {
  struct Owned {
    std::vector<std::uint8_t> bytes;  // little-endian element bytes
  };
  struct Borrowed {
    const void* data = nullptr;  // a borrowed graph input's f32 buffer
    std::size_t nbytes = 0;
  };
  std::variant<Owned, Borrowed> v;

  const void* data() const noexcept;
  std::size_t size() const noexcept;
};

struct Upload {
  UploadSrc source;
  ggml_tensor* tensor = nullptr;  // a leaf of the call's context
};

// One operation an emitter assigned to a backend of the scheduler.
struct Pin {
  ggml_tensor* tensor = nullptr;
  ggml_backend* backend = nullptr;
};

class Run;

// ---- routing ----

// The six device emitters, chosen by operator type (the operator table's
// route).
using Route = optable::Route;
inline constexpr std::size_t ROUTES = optable::ROUTES;

using Emitter = std::vector<Value> (*)(emit::Context& ctx, const ir::Node& node, const Ins& inputs);

Route route_of(std::string_view op_type) noexcept;
// The emitter currently installed for a route (the real entry point unless
// a test replaced it).
Emitter emitter_of(Route route) noexcept;

// Test seam: replaces the emitter of one route, process-wide, while alive,
// and puts the previous one back when destroyed.
class ScopedEmitter {
 public:
  ScopedEmitter(Route route, Emitter emitter);
  ~ScopedEmitter();
  ScopedEmitter(const ScopedEmitter&) = delete;
  ScopedEmitter& operator=(const ScopedEmitter&) = delete;

 private:
  Route route_;
  Emitter previous_;
};

// ---- placement tables (lookups in the operator table) ----

// True for the 48 operator types the device lowering takes.
bool device_capable(std::string_view op_type) noexcept;
// Input positions a device emitter reads as host values.
std::span<const std::size_t> param_indices(std::string_view op_type) noexcept;
// The predicted rank of the node's output.
std::size_t predicted_rank(const ir::Node& node, const Ins& inputs);
// Control-flow and sequence operator types (an Identity of a sequence is
// decided by the run, which knows its sequences).
bool is_control_op(std::string_view op_type) noexcept;

// ---- the call state ----

class Run {
 public:
  // Run::new: the call's ggml context (no allocation) and its graph. Throws
  // error::out_of_memory when the context's memory cannot be had, the ggml
  // errors "ggml_init for the run context failed" and
  // "ggml_new_graph_custom failed".
  explicit Run(const program::Program& program);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // ---- run loop ----

  // Binds the inputs, runs every node, flushes for device outputs and
  // returns the graph outputs converted to their declared types. With a
  // sink, the outputs go to the sink instead (the result is empty): f32
  // outputs still on the device are read straight into the sink's buffers
  // by the final flush, the others are handed over without a copy where no
  // one else holds them.
  std::vector<HostTensor> execute(std::vector<input::InputRef> inputs, output::Sink* sink = nullptr);
  // A borrowed graph input as a device value: a sticky entry or a queued
  // upload "in:{}".
  Value place_borrowed(const std::string& name, const input::InputRef::Borrowed& view);
  DeviceTensor upload_borrowed(const std::string& name, const input::InputRef::Borrowed& view);

  // ---- placement and routing ----

  // True when the node must run on the host whatever its inputs are.
  static bool forced_host(const ir::Node& node, const Ins& inputs);
  // Runs one node that is not a control-flow node; one value per output.
  std::vector<Value> run_node(const ir::Node& node, Ins& inputs);
  // Calls the routed emitter with a context over this call. An emitter short
  // of room (emit::NoRoom, ggml::ContextFull) is called once more after a
  // flush (the inputs then refreshed) when the stretch was not empty;
  // otherwise, or when it is still short, the node declines.
  std::vector<Value> emit(const ir::Node& node, Ins& inputs);

  // ---- value services ----

  std::optional<Value> lookup(std::string_view name) const;
  std::optional<DeviceTensor> weight(std::string_view name) const;
  // True when `name` is a program weight kept only in its resident form (no
  // value of the call shadowing it): lookup gives it as a device value.
  bool resident_only(std::string_view name) const;
  // Replaces each listed input that is such a weight by its resident values
  // read back and widened to f32 (a staged value); no flush needed.
  void read_resident(Ins& inputs, std::span<const std::size_t> positions);
  std::optional<DeviceTensor> cached(std::string_view name) const;
  std::optional<DeviceTensor> sticky(std::string_view name, const HostTensor& t);
  DeviceTensor upload(const HostTensor& t, std::string_view name);
  DeviceTensor upload_raw(ir::DType dtype, const Shape& shape, std::vector<std::uint8_t> bytes, std::string_view name);
  DeviceTensor scalar(float v);
  TensorPtr host_param(const In& input, std::string_view what) const;
  DeviceTensor dev_f32(const In& input);

  // ---- transfers (exec/transfer.cpp) ----

  // Computes the pending device graph and reads every device value back as
  // a staged value; resets the context. Drops the program's recorded graph
  // first; the final flush of a call that qualifies (exec/replay.h) records
  // its graph instead of resetting the context.
  void flush(std::string_view reason);
  // Runs the program's recorded graph when it was recorded for these inputs:
  // sets the inputs, computes, and reads the values back as the flush does.
  // False (with nothing done) when there is none for them. On failure the
  // recording is dropped and the error thrown.
  bool replay_recorded(const std::vector<input::InputRef>& inputs, output::Sink* sink);
  // Flushes when a listed position holds a device input, then replaces every
  // device input of the list by its read-back value.
  void ensure_host(Ins& inputs, std::span<const std::size_t> positions, std::string_view reason);
  // Hands back the graph allocator's buffer when it is far larger than
  // this call needed (see transfer.cpp); keeps it otherwise.
  void release_spare_memory() noexcept;
  // Tensor headers made in the call's context since the last flush.
  std::size_t context_used() const noexcept;
  // Tensors (and graph nodes) the context and the graph still take before
  // the next flush.
  std::size_t room() const noexcept;

  // ---- control flow (exec/control.cpp) ----

  void run_control(const ir::Node& node);

  // ---- state ----

  const program::Program& program;
  std::vector<Upload> uploads;
  std::unordered_map<std::string, Value> values;
  std::unordered_map<std::string, host::eval_control::SequencePtr> sequences;
  std::unordered_map<std::string, DeviceTensor> device_cache;
  // Operations assigned to a backend, applied at the next flush (to those in
  // its graph) and then dropped.
  std::vector<Pin> pins;
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;

  // Statistics of the "run" event.
  struct Stats {
    std::uint64_t host_ops = 0;
    std::uint64_t device_ops = 0;
    std::uint64_t fallbacks = 0;
    std::uint64_t flushes = 0;
    std::uint64_t uploads = 0;  // tensors queued (and sticky entries filled)
    std::uint64_t upload = 0;   // their bytes
    std::uint64_t readbacks = 0;
    std::uint64_t readback = 0;  // bytes read back
    std::uint64_t ggml_nodes = 0;
    std::uint64_t sticky_hits = 0;
    std::uint64_t sticky_misses = 0;
    std::uint64_t sticky_saved = 0;
    double input_ms = 0;
    double host_ms = 0;
    double emit_ms = 0;
    double alloc_ms = 0;
    double compute_ms = 0;
  };
  Stats stats;

 private:
  // Creates a fresh graph in the (empty) context.
  void new_graph(const char* failure);
  // Leaves the flushed graph, its context and its leafs' sources to the
  // program for the next calls (exec/replay.h); the call keeps no context.
  // False when the graph cannot be replayed.
  bool record(const std::vector<std::pair<std::string, DeviceTensor>>& live,
              const std::unordered_map<const ggml_tensor*, std::string>& placed, int n_nodes);
  // Allocates the flush's graph (of `n_nodes` nodes, computing `roots`)
  // through the backend's scheduler, grown for it when needed, with the
  // emitters' backend assignments applied; returns the scheduler. Throws
  // error::Error (ggml) when the graph's buffers cannot be had.
  ggml_backend_sched* schedule(std::span<ggml_tensor* const> roots, int n_nodes, std::string_view reason);
  // Reads device value `name` (tensor `t`) after a compute: graph output
  // `output` into `dst`, its buffer from the caller (nothing to copy when it
  // was computed there); any other value into a staged value. Returns the
  // bytes read.
  std::size_t read_back(const std::string& name, const ggml_tensor* t, const host::tensor::Shape& shape,
                        std::optional<std::size_t> output, void* dst);
  // Binds the inputs, runs every node and flushes for the device outputs.
  void build(std::vector<input::InputRef>& inputs, output::Sink* sink);
  // The graph outputs, converted to their declared types (to the sink when
  // there is one: those not written by the flush).
  std::vector<HostTensor> finish(output::Sink* sink);
  // Runs the node on the host evaluator (after `ensure_host`).
  std::vector<Value> run_host(const ir::Node& node, Ins& inputs);
  // Replaces every device input by its value after a flush.
  void refresh(Ins& inputs) const;

  // The graph output that `name` is: moved out of the values when nothing
  // else holds it and no later output has the same name, else copied.
  HostTensor take_output(std::size_t index);

  std::size_t base_used_ = 0;  // context bytes in use with an empty graph
  // Device values read by the next flush straight into the sink, by name,
  // with their output index; `written` marks the outputs so delivered.
  output::Sink* sink_ = nullptr;
  std::unordered_map<std::string, std::size_t> direct_;
  std::vector<bool> written_;
  // The most bytes one flush of this call asked the graph allocator for at
  // most (0: it was not used).
  std::uint64_t galloc_need_ = 0;

  // Whether this call may still leave its graph for the next ones: cleared
  // by anything that makes the graph depend on more than the input shapes.
  bool recordable_ = false;
  // Set for the final flush of a call that records its graph.
  bool capture_ = false;
  // (graph input index, upload index) of each input uploaded from the
  // caller's buffer.
  std::vector<std::pair<std::size_t, std::size_t>> input_uploads_;
  std::vector<Shape> input_shapes_;  // of the inputs so uploaded, in input order
  std::vector<bool> input_borrowed_;
  // A small f32 input was staged on the host where it could have been a leaf.
  bool staged_inputs_ = false;

  // With the option `dump`: the "value" lines of stored node outputs, in
  // node order. A device value is read back by the flush that computes it
  // (its tensor kept out of the allocator's reuse until then); its line and
  // the lines after it wait for that flush.
  struct DumpLine {
    std::string node;
    std::string output;
    std::string value;                   // the brief form, once known
    std::optional<DeviceTensor> device;  // the tensor still to read
  };
  std::vector<DumpLine> dump_lines_;
  // Queues (or logs) the line of the value just stored as `output`.
  void dump_value(const ir::Node& node, const std::string& output);
  // The tensors the next flush must compute for the dump.
  std::vector<ggml_tensor*> dump_roots() const;
  // After a compute: reads the queued device values back, then logs every
  // queued line.
  void dump_read();
  // Logs the queued lines (device values not read show as "device:f32[..]").
  void dump_write() noexcept;
};

// Creates the call state, executes it and drops it. Program::run calls it
// with the backend's run lock held. When the call fails, the program's kept
// graph and its graph memory (the allocator's buffer, or the scheduler's)
// are handed back before the error goes on.
std::vector<HostTensor> run_locked(const program::Program& program, std::vector<input::InputRef> inputs,
                                   output::Sink* sink = nullptr);

double ms_since(std::chrono::steady_clock::time_point t0) noexcept;

}  // namespace quorvel::exec::runtime
