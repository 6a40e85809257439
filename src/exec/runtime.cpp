/*
 * Runs one compute call of a compiled program. Run places the graph inputs, then walks the nodes
 * in graph order and gives each one to the host or to a device emitter, picked per route from a
 * table that ScopedEmitter can swap. Device nodes accumulate in one ggml graph inside the call's
 * context, which is flushed when it runs short of room. Values live in `values` until their last
 * reader. At the end, device outputs are flushed and may be recorded for replay, and finish
 * converts and delivers them. A failed call hands its graph memory back.
 */
#include "exec/runtime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <numeric>
#include <utility>

#include <ggml-backend.h>
#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/attention.h"
#include "exec/emit.h"
#include "exec/ggml.h"
#include "exec/ops_binary.h"
#include "exec/ops_extra.h"
#include "exec/ops_lstm.h"
#include "exec/ops_nn.h"
#include "exec/ops_shape.h"
#include "exec/profile.h"
#include "exec/program.h"
#include "exec/sticky.h"
#include "host/eval.h"
#include "host/eval_shape.h"
#include "logging.h"
#include "optable.h"

namespace quorvel::exec::runtime {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::runtime";

using error::Error;
using host::tensor::shape_text;

// Values the device may take: f32 (and f16, held as f32). f64 values stay
// on the host, which computes them in double precision.
bool float_data(const HostTensor& t) noexcept { return t.data.index() == host::tensor::F32; }

// Element count of a shape, saturating instead of overflowing.
std::uint64_t count_of(const Shape& shape) noexcept {
  std::uint64_t n = 1;
  for (auto d : shape) {
    // A zero dimension returns 0 even after saturation: {2^40, 2^40, 0} gives 0, while {2^40,
    // 2^40} saturates to the maximum.
    if (d == 0) return 0;
    if (n > std::numeric_limits<std::uint64_t>::max() / d) n = std::numeric_limits<std::uint64_t>::max();
    else n *= d;
  }
  return n;
}

// A node's failure as a model error that names the node once: an inner
// error that already begins with the node keeps its text after it.
Error node_failure(const ir::Node& node, const Error& e) {
  const std::string lead = node.text() + ": ";
  // An inner error that does not begin with the node becomes a model error made of the node's text
  // followed by the inner error's full text.
  if (!e.message().starts_with(lead)) return Error::model(lead + e.text());
  // This error already names the node and is a model error, so its message is kept as it is.
  if (e.kind() == Error::Kind::Model) return Error::model(e.message());
  // This error names the node but is of another kind: the node's text stays first and the kind's
  // prefix moves after it, so the node is named once.
  return Error::model(fmt::format("{}{}{}", lead, Error::prefix(e.kind()), e.message().substr(lead.size())));
}

std::array<std::atomic<Emitter>, ROUTES>& emitters() {
  // The table is indexed by the Route value, so the order of these entries must follow Route's
  // enumerators. The entries are atomic so that ScopedEmitter can swap one while others read.
  static std::array<std::atomic<Emitter>, ROUTES> table = {&ops_binary::emit, &ops_nn::emit,     &ops_shape::emit,
                                                           &ops_extra::emit,  &attention::emit, &ops_lstm::emit};
  return table;
}

}  // namespace

double ms_since(std::chrono::steady_clock::time_point t0) noexcept {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- uploads ----

const void* UploadSrc::data() const noexcept {
  // Owned bytes live inside the upload; otherwise the source is the caller's borrowed pointer with
  // its byte count.
  if (const auto* o = std::get_if<Owned>(&v)) return o->bytes.data();
  return std::get<Borrowed>(v).data;
}

std::size_t UploadSrc::size() const noexcept {
  if (const auto* o = std::get_if<Owned>(&v)) return o->bytes.size();
  return std::get<Borrowed>(v).nbytes;
}

// ---- routing ----

Route route_of(std::string_view op) noexcept { return optable::route_of(op); }

Emitter emitter_of(Route route) noexcept { return emitters()[static_cast<std::size_t>(route)].load(); }

// Installs `emitter` for `route` and keeps the one it replaced; the destructor puts that one back,
// so nested scopes restore in reverse order.
ScopedEmitter::ScopedEmitter(Route route, Emitter emitter)
    : route_(route), previous_(emitters()[static_cast<std::size_t>(route)].exchange(emitter)) {}

ScopedEmitter::~ScopedEmitter() { emitters()[static_cast<std::size_t>(route_)].store(previous_); }

// ---- placement tables ----

bool device_capable(std::string_view op) noexcept { return optable::device_capable(op); }

bool is_control_op(std::string_view op) noexcept { return optable::is_control(op); }

std::span<const std::size_t> param_indices(std::string_view op) noexcept { return optable::param_indices(op); }

// Predicts the rank of a node's output from its input ranks and the op's rank rule; forced_host
// uses it to keep nodes whose output would be above rank 4 off the device. A host input 1 is read
// by its element count: for the ShapeInput rule, a host input 1 of shape {3} predicts rank 3.
std::size_t predicted_rank(const ir::Node& node, const Ins& inputs) {
  const auto rank_at = [&](std::size_t i) -> std::size_t {
    return i < inputs.size() && inputs[i] ? inputs[i]->value.rank() : 0;
  };
  const std::size_t r0 = rank_at(0);
  const std::size_t r1 = rank_at(1);
  const bool host1 = inputs.size() >= 2 && inputs[1] && !inputs[1]->value.is_device();
  const std::uint64_t n1 = host1 ? count_of(inputs[1]->value.shape()) : 0;
  const auto sat = [](std::uint64_t v) -> std::size_t {
    return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(v);
  };
  switch (optable::rank_rule(node.op_type)) {
    case optable::Rank::ShapeInput: return host1 ? sat(n1) : r0;
    // Gather: data of rank 3 and indices of rank 2 give rank 4; when both are rank 0 the result is
    // 0 rather than a wrapped value.
    case optable::Rank::Gather: return r0 + r1 == 0 ? 0 : r0 + r1 - 1;
    case optable::Rank::Squeeze: {
      // More squeezed axes than the rank give 0 instead of an underflow; without `axes` the input
      // rank is returned as an upper bound.
      if (host1) return n1 > r0 ? 0 : r0 - static_cast<std::size_t>(n1);
      const auto axes = node.attr_ints("axes");
      if (!axes) return r0;
      return axes->size() > r0 ? 0 : r0 - axes->size();
    }
    case optable::Rank::Unsqueeze: {
      // The min keeps r0 + n1 from wrapping, and `sat` clamps the sum to size_t.
      if (host1) return sat(r0 + std::min<std::uint64_t>(n1, std::numeric_limits<std::uint64_t>::max() - r0));
      const auto axes = node.attr_ints("axes");
      return r0 + (axes ? axes->size() : 0);
    }
    case optable::Rank::MaxInput: break;
  }
  // MaxInput: the largest rank among the inputs that are present.
  std::size_t r = 0;
  for (const auto& in : inputs)
    if (in) r = std::max(r, in->value.rank());
  return r;
}

bool Run::forced_host(const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  const optable::Op* desc = optable::find(op);
  if (desc == nullptr || !desc->device_capable()) return true;  // host-only types included
  // DeviceExtra ops go to the host when input 0 is a host value with non-float data.
  if (desc->place == optable::Place::DeviceExtra && !inputs.empty() && inputs[0] && !inputs[0]->value.is_device() &&
      !float_data(*inputs[0]->value.host()))
    return true;
  // The device holds data as f32, exact for integers only below 2^24:
  // integer and boolean host data (shape arithmetic on i64 included) stays
  // on the host. Parameter positions are read on the host anyway.
  const auto params = desc->param_positions();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i] || inputs[i]->value.is_device()) continue;
    if (std::find(params.begin(), params.end(), i) != params.end()) continue;
    if (!float_data(*inputs[i]->value.host()) && inputs[i]->value.dtype() != ir::DType::F16) return true;
  }
  // Only casts to ONNX type 1 (float) or 10 (float16) can run on the device; any other target
  // stays on the host.
  if (op == "Cast") {
    const std::int64_t to = node.attr_i("to", 1);
    if (to != 1 && to != 10) return true;
  }
  // The device computes a layer normalisation's first output only.
  if (op == "LayerNormalization")
    for (std::size_t k = 1; k < node.outputs.size(); ++k)
      if (!node.outputs[k].empty()) return true;
  // Ranks above MAX_RANK never run on the device. Ranks 5 up to MAX_RANK run there only when the
  // op's descriptor has a layout; without one, an input or predicted output above rank 4 sends the
  // node to the host.
  bool above4 = false;
  for (const auto& in : inputs) {
    if (!in) continue;
    const std::size_t r = in->value.rank();
    if (r > DeviceTensor::MAX_RANK) return true;
    if (r > 4) above4 = true;
  }
  if (!desc->layout && (above4 || predicted_rank(node, inputs) >= 5)) return true;
  return false;
}

// ---- call state ----

Run::Run(const program::Program& p) : program(p) {
  // The context has room for GRAPH_NODES tensor headers, the graph itself and 1 MiB more. It is
  // created with no_alloc, so it holds headers only.
  const std::size_t size =
      ggml_tensor_overhead() * GRAPH_NODES + ggml_graph_overhead_custom(GRAPH_NODES, false) + 1048576;
  // The last call's memory when it is there (see Program::spare_run_memory),
  // at least as large as asked (ggml::new_context rounds sizes up); the
  // context owns it from here on, as ggml::new_context's do.
  program::Program::SpareRunMemory& spare = program.spare_run_memory;
  // A spare block smaller than `size` is not used.
  if (spare.block != nullptr && spare.size >= size) {
    void* block = std::exchange(spare.block, nullptr);
    ctx = ggml_init(ggml_init_params{spare.size, block, true});
    // The block has already left `spare`, so on failure it is freed here to avoid losing it.
    if (ctx == nullptr) {
      std::free(block);
      throw Error::ggml("ggml_init for the run context failed");
    }
  } else {
    ctx = ggml::new_context(size, "ggml_init for the run context failed").release();
  }
  // A constructor that throws runs no destructor, so the context is freed here when the graph
  // cannot be made.
  try {
    new_graph("ggml_new_graph_custom failed");
  } catch (...) {
    ggml::ContextFree{}(ctx);
    ctx = nullptr;
    throw;
  }
}

Run::~Run() {
  dump_write();  // what a failed call left unread
  // A context still here (not kept by the replay) leaves its memory to the
  // next call.
  program::Program::SpareRunMemory& spare = program.spare_run_memory;
  // Only one block is kept. When a block is already spare, this context frees its own memory
  // instead.
  if (ctx != nullptr && spare.block == nullptr) {
    spare.size = ggml_get_mem_size(ctx);
    spare.block = ggml_get_mem_buffer(ctx);
    ggml_free(ctx);  // leaves memory it was given alone
  } else {
    ggml::ContextFree{}(ctx);
  }
  release_spare_memory();
}

void Run::new_graph(const char* failure) {
  // ggml stops the process when the graph does not fit; check first.
  const std::size_t need = ggml_graph_overhead_custom(GRAPH_NODES, false);
  const std::size_t size = ggml_get_mem_size(ctx);
  const std::size_t used = ggml_used_mem(ctx);
  graph = nullptr;
  // `used > size` guards the subtraction below; with less than one graph's overhead left, the call
  // fails with an error.
  if (used > size || size - used < need) throw Error::ggml(failure);
  graph = ggml_new_graph_custom(ctx, GRAPH_NODES, false);
  if (graph == nullptr) throw Error::ggml(failure);
  // `base_used_` marks the end of the graph, so context_used counts only the tensors made after
  // it.
  base_used_ = ggml_used_mem(ctx);
}

std::size_t Run::context_used() const noexcept {
  const std::size_t used = ggml_used_mem(ctx);
  // Counts whole tensor headers since the graph was made: 10 overheads past `base_used_` gives 10.
  return used > base_used_ ? (used - base_used_) / ggml_tensor_overhead() : 0;
}

std::size_t Run::room() const noexcept {
  const std::size_t used = context_used();
  // The result is the smaller of two limits: the graph slots left and the tensors the context
  // itself can still hold.
  const std::size_t graph_left = used < GRAPH_NODES ? GRAPH_NODES - used : 0;
  return std::min(graph_left, ggml::tensor_room(ctx));
}

namespace {

// After a failed call: the graph kept for the next calls and the graph
// allocator's memory go, so that the next call starts as in a fresh
// session, with all the memory the failed one held.
void hand_back(const program::Program& program) noexcept {
  // The recording goes first, because its graph lives in the memory that the allocator or the
  // scheduler is about to give up.
  program.replay.recorded.reset();
  if (program.galloc) {
    program.renew_allocator();
  } else {
    program.backend->renew_scheduler();
  }
}

}  // namespace

std::vector<HostTensor> run_locked(const program::Program& program, std::vector<input::InputRef> inputs,
                                   output::Sink* sink) {
  try {
    // Run is destroyed during unwinding, before the handler runs, so its context has already been
    // handed to `spare_run_memory` when hand_back runs.
    Run run(program);
    return run.execute(std::move(inputs), sink);
  } catch (...) {
    hand_back(program);
    throw;
  }
}

// ---- run loop ----

std::vector<HostTensor> Run::execute(std::vector<input::InputRef> inputs, output::Sink* sink) {
  const auto t0 = std::chrono::steady_clock::now();
  const ir::Graph& g = program.graph;

  // The input count is checked before anything is uploaded or replayed.
  if (inputs.size() != g.inputs.size())
    throw Error::shape(fmt::format("{} inputs given, graph has {}", inputs.size(), g.inputs.size()));

  // When replay_recorded returns true, build is skipped and finish reads the outputs the replay
  // left.
  const bool replayed = replay_recorded(inputs, sink);
  if (!replayed) build(inputs, sink);
  // take_output reads `sink_` to decide whether output values may be moved out. It is set here so
  // that replayed calls, which skip build, have it too.
  sink_ = sink;
  std::vector<HostTensor> results = finish(sink);

  const double total_ms = ms_since(t0);
  QV_DEBUG(TARGET, "run", {"host_ops", stats.host_ops}, {"device_ops", stats.device_ops},
           {"fallbacks", stats.fallbacks}, {"flushes", stats.flushes}, {"uploads", stats.uploads},
           {"upload", logging::bytes(stats.upload)}, {"sticky_hits", stats.sticky_hits},
           {"sticky_misses", stats.sticky_misses}, {"sticky_saved", logging::bytes(stats.sticky_saved)},
           {"readbacks", stats.readbacks}, {"readback", logging::bytes(stats.readback)},
           {"ggml_nodes", stats.ggml_nodes}, {"input_ms", fmt::format("{:.2f}", stats.input_ms)},
           {"host_ms", fmt::format("{:.2f}", stats.host_ms)}, {"emit_ms", fmt::format("{:.2f}", stats.emit_ms)},
           {"alloc_ms", fmt::format("{:.2f}", stats.alloc_ms)},
           {"compute_ms", fmt::format("{:.2f}", stats.compute_ms)}, {"total_ms", fmt::format("{:.2f}", total_ms)});
  return results;
}

void Run::build(std::vector<input::InputRef>& inputs, output::Sink* sink) {
  const auto t0 = std::chrono::steady_clock::now();
  const ir::Graph& g = program.graph;
  const bool dump = program.backend->options.dump;
  // Recording is possible only with the single-backend graph allocator and with dumping off.
  recordable_ = program.galloc != nullptr && !dump;
  // Small f32 inputs go to the device at once only after a clean call has set inputs_on_device and
  // no call has refused it.
  const bool on_device = recordable_ && program.replay.inputs_on_device && !program.replay.refused;
  bool bound = false;  // a small f32 input went to the device at once
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& name = g.inputs[i].name;
    std::optional<Value> v;
    if (auto* owned = inputs[i].as_owned()) {
      const HostTensor& t = owned->tensor;
      // A leaf is an owned f32 tensor of rank 1 to 4 with at least one element. A [1, 3, 224, 224]
      // f32 input qualifies; a scalar or an i64 tensor does not.
      const bool leaf = t.get_if<float>() != nullptr && t.rank() >= 1 && t.rank() <= 4 && t.numel() > 0;
      if (leaf && on_device) {
        // input_uploads_ pairs the graph input with its slot in `uploads`; input_shapes_ and
        // input_borrowed_ build the replay key in the same order.
        const std::size_t before = uploads.size();
        v = Value::device_of(upload(t, name));
        input_uploads_.emplace_back(i, before);
        input_shapes_.push_back(t.shape);
        input_borrowed_.push_back(false);
        bound = true;
      } else {
        // A leaf kept on the host sets staged_inputs_, which blocks capture in this call but lets
        // a clean call move later calls to device leafs. Any other owned input rules out
        // recording.
        if (leaf) staged_inputs_ = true;
        else recordable_ = false;
        // Float data of rank 1 or more is staged, so that a later device node can still upload it;
        // rank-0 and non-float data stay plain host values.
        const bool staged = float_data(owned->tensor) && owned->tensor.rank() >= 1;
        v = staged ? Value::staged_of(std::move(owned->tensor)) : Value::host_of(std::move(owned->tensor));
      }
    } else {
      const std::size_t before = uploads.size();
      v = place_borrowed(name, *inputs[i].as_borrowed());
      // Exactly one new upload means the view became a graph leaf in this call. A sticky entry or
      // a staged host copy adds none, and a call with such an input cannot be recorded.
      if (uploads.size() == before + 1) {
        input_uploads_.emplace_back(i, before);
        input_shapes_.push_back(inputs[i].as_borrowed()->shape);
        input_borrowed_.push_back(true);
      } else {
        recordable_ = false;
      }
    }
    QV_TRACE(TARGET, "graph input", {"input", name}, {"value", v->brief()});
    // Because lookup checks `values` before constants, a graph input named like a constant shadows
    // it.
    values.insert_or_assign(name, std::move(*v));
  }
  stats.input_ms = ms_since(t0);

  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const ir::Node& node = g.nodes[i];

    // An Identity on a sequence goes with the control ops, since sequences are kept apart from
    // `values`.
    const bool sequence_identity = node.op_type == "Identity" && !node.inputs.empty() && !node.inputs[0].empty() &&
                                   sequences.count(node.inputs[0]) != 0;
    if (is_control_op(node.op_type) || sequence_identity) {
      recordable_ = false;
      run_control(node);
      continue;
    }

    Ins ins;
    ins.reserve(node.inputs.size());
    for (const std::string& name : node.inputs) {
      // An empty name is an omitted optional input: its empty slot keeps the later inputs at their
      // positions.
      if (name.empty()) {
        ins.emplace_back();
        continue;
      }
      auto v = lookup(name);
      if (!v) throw Error::model(fmt::format("{}: input '{}' has no producer", node.text(), name));
      ins.emplace_back(In{std::move(*v), name});
    }

    const auto t_node = std::chrono::steady_clock::now();
    std::vector<Value> outs;
    try {
      outs = run_node(node, ins);
    } catch (const Error& e) {
      throw node_failure(node, e);
    }
    stats.emit_ms += ms_since(t_node);

    // Only outputs that both the emitter returned and the node declares are stored; any extra on
    // either side is ignored.
    const std::size_t n = std::min(outs.size(), node.outputs.size());
    for (std::size_t k = 0; k < n; ++k) {
      const std::string& out = node.outputs[k];
      if (out.empty()) continue;
      values.insert_or_assign(out, std::move(outs[k]));
      if (dump) dump_value(node, out);
    }

    // A value whose last reader is this node (by index in last_use) is dropped now, which releases
    // its host tensor or device handle early.
    for (const std::string& name : node.inputs) {
      if (name.empty()) continue;
      const auto it = program.last_use.find(name);
      if (it != program.last_use.end() && it->second == i) values.erase(name);
    }
  }

  // written_ marks the outputs the final flush writes straight into the sink; finish skips those.
  written_.assign(g.outputs.size(), false);
  // `pending` is true when some graph output is still a device value, so one last flush is needed.
  bool pending = false;
  for (const auto& d : g.outputs) {
    const auto it = values.find(d.name);
    if (it != values.end() && it->second.is_device()) pending = true;
  }
  // A call that ran every node on the device and flushes only now keeps its
  // graph for the next call with the same input shapes.
  bool clean = pending && recordable_ && stats.flushes == 0 && stats.host_ops == 0 && stats.fallbacks == 0;
  // Every graph output must come from the graph (or be a constant).
  for (const auto& d : g.outputs) {
    const auto it = values.find(d.name);
    // An output missing from `values` must be a constant, and an output found there must be a
    // device value. A host-valued output means part of the result came from the host, so the call
    // cannot be recorded.
    if (it == values.end() ? program.graph.initializers.count(d.name) == 0 : !it->second.is_device()) clean = false;
  }
  // A clean call that staged its small inputs lets later calls upload them as leafs at once,
  // unless some call has already refused that.
  if (clean && staged_inputs_ && !program.replay.refused) program.replay.inputs_on_device = true;
  // For example, inputs bound on the device followed by a host node make `clean` false. `refused`
  // is then set and inputs_on_device cleared, so every later call stages its inputs again.
  if (bound && !clean) {
    program.replay.refused = true;
    program.replay.inputs_on_device = false;
  }
  // Device values of the dump that nothing else computes.
  if (!pending && !dump_lines_.empty()) flush("dump");
  if (pending) {
    if (sink != nullptr) {
      // f32 outputs on the device are read once, into ONNX Runtime's buffer.
      sink_ = sink;  // for the flush
      for (std::size_t i = 0; i < g.outputs.size(); ++i) {
        const auto& d = g.outputs[i];
        const auto it = values.find(d.name);
        // Only an f32 device output whose name appears once among the graph outputs is written
        // straight into its sink slot.
        const bool once = std::count_if(g.outputs.begin(), g.outputs.end(),
                                        [&](const ir::ValueDesc& o) { return o.name == d.name; }) == 1;
        if (d.dtype == ir::DType::F32 && once && it != values.end() && it->second.is_device())
          direct_.emplace(d.name, i);
      }
    }
    // Capture happens only when no input was staged, because a staged input would not be a leaf of
    // the recorded graph.
    capture_ = clean && !staged_inputs_;
    flush("graph outputs");
    // These are reset after the flush, so that no later flush of this Run captures or writes
    // directly.
    capture_ = false;
    direct_.clear();
  }
}

std::vector<HostTensor> Run::finish(output::Sink* sink) {
  const ir::Graph& g = program.graph;
  std::vector<HostTensor> results;
  // With a sink, `results` stays empty and every output goes through sink->write.
  if (sink == nullptr) results.reserve(g.outputs.size());
  for (std::size_t i = 0; i < g.outputs.size(); ++i) {
    const auto& d = g.outputs[i];
    // Outputs the final flush already wrote into the sink are skipped.
    if (written_[i]) continue;
    HostTensor out = take_output(i);
    // The value is cast to the declared type; for example, an f32 result for an output declared
    // f16.
    if (out.dtype() != d.dtype) out = out.cast(d.dtype);
    QV_TRACE(TARGET, "graph output", {"output", d.name}, {"value", out.brief()});
    if (sink != nullptr) sink->write(i, std::move(out), d.dtype);
    else results.push_back(std::move(out));
  }
  return results;
}

HostTensor Run::take_output(std::size_t index) {
  const auto& outs = program.graph.outputs;
  const std::string& name = outs[index].name;
  const auto it = values.find(name);
  // A name missing from `values` is a constant or a resident-only weight found through lookup, and
  // it is returned as a copy.
  if (it == values.end()) {
    const auto v = lookup(name);
    if (!v) throw Error::model(fmt::format("output '{}' was never produced", name));
    return *v->host();
  }
  // The final flush reads every pending device output back, so a device value here is reported as
  // an internal error.
  if (it->second.is_device()) throw Error::internal(fmt::format("output '{}' still on device", name));
  TensorPtr held = it->second.host();
  // Without a sink the values stay as the call left them, for the caller
  // to inspect.
  bool later = sink_ == nullptr;
  // A name listed again later must survive for that later index. For example, with outputs {a, a}
  // and a sink, `a` is copied at index 0 and may be moved at index 1.
  for (std::size_t k = index + 1; k < outs.size(); ++k)
    if (outs[k].name == name) later = true;
  if (later) return *held;
  values.erase(it);
  // Nothing else refers to the tensor now: its storage changes hands.
  if (held.use_count() == 1) return std::move(const_cast<HostTensor&>(*held));
  return *held;
}

Value Run::place_borrowed(const std::string& name, const input::InputRef::Borrowed& view) {
  // A rank beyond the device's stays on the host: a staged copy of the view,
  // as an owned input of that rank would be.
  if (view.shape.size() > DeviceTensor::MAX_RANK) {
    const std::uint64_t n = count_of(view.shape);
    // The byte count must equal 4 bytes per element; the division test keeps n * sizeof(float)
    // from overflowing.
    if (n > std::numeric_limits<std::uint64_t>::max() / sizeof(float) || n * sizeof(float) != view.nbytes)
      throw Error::internal(
          fmt::format("borrowed input {}: {} bytes for shape {}", name, view.nbytes, shape_text(view.shape)));
    std::vector<float> copy =
        error::allocating(view.nbytes, [&] { return std::vector<float>(view.data, view.data + n); });
    return Value::staged_of(HostTensor::f32(std::move(copy), view.shape));
  }
  // An input the device cannot hold is uploaded with the call's graph, so
  // that the scheduler can run its readers on the CPU backend.
  if (view.shape.size() <= 4 && program.backend->options.sticky && backend::holds_f32(program.device, view.shape)) {
    std::optional<DeviceTensor> got;
    bool hit = false;
    program.sticky_lock.with([&] {
      const std::uint64_t before = program.sticky_cache.hits;
      got = program.sticky_cache.get_raw(program.device, name, view.shape,
                                         std::span<const float>(view.data, view.nbytes / sizeof(float)));
      // A hit is detected through the cache's counter: a tensor returned without raising `hits`
      // was just uploaded by the cache, which counts as a miss.
      hit = program.sticky_cache.hits > before;
    });
    if (got) {
      if (hit) {
        stats.sticky_hits += 1;
        stats.sticky_saved += view.nbytes;
      } else {
        stats.sticky_misses += 1;
      }
      return Value::device_of(*got);
    }
    // The sticky cache declined the input, so it is counted as a miss and uploaded as a plain
    // leaf.
    stats.sticky_misses += 1;
  }
  // Views of rank 5 to MAX_RANK, views seen with sticky off, and views the device cannot hold all
  // become plain borrowed leafs.
  return Value::device_of(upload_borrowed(name, view));
}

DeviceTensor Run::upload_borrowed(const std::string& name, const input::InputRef::Borrowed& view) {
  const std::uint64_t n = count_of(view.shape);
  if (n > std::numeric_limits<std::uint64_t>::max() / sizeof(float) || n * sizeof(float) != view.nbytes)
    throw Error::internal(
        fmt::format("borrowed input {}: {} bytes for shape {}", name, view.nbytes, shape_text(view.shape)));
  // The leaf is filled later from the queued Upload, which points at the caller's bytes without
  // copying them.
  DeviceTensor leaf = ggml::new_tensor(ctx, ir::DType::F32, view.shape);
  ggml::set_name(leaf.tensor, fmt::format("in:{}", name));
  ggml_set_input(leaf.tensor);
  stats.uploads += 1;
  stats.upload += view.nbytes;
  QV_TRACE(TARGET, "upload (borrowed)", {"name", name}, {"shape", shape_text(view.shape)}, {"bytes", view.nbytes});
  uploads.push_back(Upload{UploadSrc{UploadSrc::Borrowed{view.data, view.nbytes}}, leaf.tensor});
  return leaf;
}

// ---- placement and routing ----

std::vector<Value> Run::run_node(const ir::Node& node, Ins& inputs) {
  // Random ops run on the host with the program's streams, whose state lasts across calls under
  // their lock. Input 0 gives only a dtype and shape, through a zero template. Counting the op as
  // a host op keeps the call from being recorded.
  if (optable::is_random(node.op_type)) {
    if (inputs.empty() || !inputs[0]) throw Error::model("random input missing");
    const HostTensor tmpl = HostTensor::zeros(inputs[0]->value.dtype(), inputs[0]->value.shape());
    host::eval::Outputs outs;
    program.streams_lock.with([&] {
      const HostTensor* p = &tmpl;
      outs = program.streams.eval(node, host::eval::Inputs(&p, 1));
    });
    stats.host_ops += 1;
    std::vector<Value> result;
    result.reserve(outs.size());
    // Only float data may be staged: the device path uploads staged values
    // as f32.
    for (auto& t : outs) result.push_back(float_data(t) ? Value::staged_of(std::move(t)) : Value::host_of(std::move(t)));
    return result;
  }

  // A node runs on the host when it is forced there or when every present input is a plain host
  // value; staged or device inputs send it to the device.
  bool all_host = true;
  for (const auto& in : inputs)
    if (in && in->value.kind() != Value::Kind::Host) all_host = false;
  const bool forced = forced_host(node, inputs);
  const bool on_host = forced || all_host;

  if (logging::enabled(logging::Level::Trace, TARGET)) {
    std::vector<std::string> briefs;
    for (const auto& in : inputs) briefs.push_back(in ? in->value.brief() : "-");
    logging::event(logging::Level::Trace, TARGET, "node",
                   {{"node", node.text()}, {"place", on_host ? "host" : "device"}, {"forced", forced},
                    {"inputs", profile::list_text(briefs)}});
  }

  if (!on_host) {
    // Keep one stretch within the context and the graph: flush before a
    // node that might not fit any more.
    if (context_used() > GRAPH_NODES - EMIT_RESERVE) {
      flush(fmt::format("{} device graph full", node.text()));
      refresh(inputs);
    }
    // Parameter positions are brought to the host before emitting, because emitters read them
    // there.
    ensure_host(inputs, param_indices(node.op_type), fmt::format("{} needs host params", node.text()));
    try {
      std::vector<Value> out = emit(node, inputs);
      stats.device_ops += 1;
      return out;
    } catch (const Error& e) {
      // Only Unsupported falls back to the host; any other error propagates. A fallback counted in
      // stats.fallbacks also rules out recording.
      if (e.kind() != Error::Kind::Unsupported) throw;
      QV_DEBUG(TARGET, "device emitter declined, using host", {"node", node.text()}, {"msg", e.message()});
      stats.fallbacks += 1;
    }
  }
  return run_host(node, inputs);
}

std::vector<Value> Run::run_host(const ir::Node& node, Ins& inputs) {
  // Shape needs only the input's shape, so a device input is not read back for it.
  if (node.op_type == "Shape") {
    if (inputs.empty() || !inputs[0]) throw Error::model(fmt::format("{}: input 0 missing", node.text()));
    HostTensor dims = host::eval_shape::shape_of(node, inputs[0]->value.shape());
    stats.host_ops += 1;
    std::vector<Value> out;
    out.push_back(Value::host_of(std::move(dims)));
    return out;
  }

  std::vector<std::size_t> all(inputs.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  ensure_host(inputs, all, fmt::format("{} on host", node.text()));

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<const HostTensor*> ptrs;
  ptrs.reserve(inputs.size());
  bool staged_in = false;
  for (const auto& in : inputs) {
    if (!in || in->value.is_device()) {
      ptrs.push_back(nullptr);
      continue;
    }
    ptrs.push_back(in->value.host().get());
    if (in->value.kind() == Value::Kind::Staged) staged_in = true;
  }
  host::eval::Outputs outs = host::eval::eval(node, ptrs);
  stats.host_ops += 1;
  stats.host_ms += ms_since(t0);

  std::vector<Value> result;
  result.reserve(outs.size());
  for (auto& t : outs) {
    // Float outputs of a node that had a staged input stay staged, so that later device nodes can
    // upload them; non-float or rank-0 results stay plain host values.
    const bool staged = staged_in && float_data(t) && t.rank() >= 1;
    result.push_back(staged ? Value::staged_of(std::move(t)) : Value::host_of(std::move(t)));
  }
  return result;
}

std::vector<Value> Run::emit(const ir::Node& node, Ins& inputs) {
  const Emitter emitter = emitter_of(route_of(node.op_type));
  // Room lacking in a stretch that holds something: a flush makes it.
  const bool fresh = context_used() == 0;
  std::string shortage;
  try {
    emit::Context c(*this);
    return emitter(c, node, inputs);
  } catch (const emit::NoRoom& e) {
    shortage = e.message();
  } catch (const ggml::ContextFull& e) {
    shortage = e.message();
  }
  // Reported as Unsupported, which run_node turns into a host fallback.
  if (fresh) throw Error::unsupported(shortage);
  QV_DEBUG(TARGET, "device emitter short of room, flushing", {"node", node.text()}, {"msg", shortage});
  flush(fmt::format("{} device graph full", node.text()));
  refresh(inputs);
  // This is the second attempt after the flush; failing again also becomes Unsupported and leads
  // to the host.
  try {
    emit::Context c(*this);
    return emitter(c, node, inputs);
  } catch (const emit::NoRoom& e) {
    throw Error::unsupported(e.message());
  } catch (const ggml::ContextFull& e) {
    throw Error::unsupported(e.message());
  }
}

// ---- value services ----

std::optional<Value> Run::lookup(std::string_view name) const {
  const std::string key(name);
  // Lookup order: values of the call, then resident-only weights (which have no host copy), then
  // constants, staged when they are float so that the device can take them.
  if (const auto it = values.find(key); it != values.end()) return it->second;
  if (program.resident_only.count(key) != 0)
    if (const auto w = weight(key)) return Value::device_of(*w);
  const auto& consts = program.graph.initializers;
  if (const auto it = consts.find(key); it != consts.end())
    return float_data(*it->second) ? Value::staged_shared(it->second) : Value::host_shared(it->second);
  return std::nullopt;
}

std::optional<DeviceTensor> Run::weight(std::string_view name) const {
  const auto it = program.weights.tensors.find(std::string(name));
  if (it == program.weights.tensors.end()) return std::nullopt;
  return it->second;
}

bool Run::resident_only(std::string_view name) const {
  const std::string key(name);
  // A value of the call with that name overrides the weight.
  return program.resident_only.count(key) != 0 && values.count(key) == 0;
}

// Reads resident-only weights at `positions` back from the device. f32 is copied as it is; other
// types are widened through ggml's to_float. Each read replaces the input with a staged f32 tensor
// of the weight's shape.
void Run::read_resident(Ins& inputs, std::span<const std::size_t> positions) {
  for (const std::size_t p : positions) {
    if (p >= inputs.size() || !inputs[p] || !inputs[p]->value.is_device() || !resident_only(inputs[p]->name)) continue;
    const auto w = weight(inputs[p]->name);
    if (!w) throw Error::internal(fmt::format("resident weight '{}' missing", inputs[p]->name));
    const ggml_tensor* t = w->tensor;
    const auto n = static_cast<std::size_t>(ggml_nelements(t));
    std::vector<float> out(n);
    if (t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    } else {
      std::vector<std::uint8_t> raw(ggml_nbytes(t));
      ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
      const auto* traits = ggml_get_type_traits(t->type);
      if (traits == nullptr || traits->to_float == nullptr)
        throw Error::internal(fmt::format("resident weight '{}' of type {} cannot be read back", inputs[p]->name,
                                          ggml_type_name(t->type)));
      traits->to_float(raw.data(), out.data(), static_cast<std::int64_t>(n));
    }
    stats.readbacks += 1;
    stats.readback += ggml_nbytes(t);
    QV_DEBUG(TARGET, "resident weight read back for the host", {"name", inputs[p]->name},
             {"type", ggml_type_name(t->type)});
    inputs[p]->value = Value::staged_of(HostTensor::f32(std::move(out), w->shape()));
  }
}

std::optional<DeviceTensor> Run::cached(std::string_view name) const {
  // The cache key is the name plus "#f32", so a host value is uploaded at most once per Run.
  const auto it = device_cache.find(fmt::format("{}#f32", name));
  if (it == device_cache.end()) return std::nullopt;
  return it->second;
}

std::optional<DeviceTensor> Run::sticky(std::string_view name, const HostTensor& t) {
  const auto& opts = program.backend->options;
  // Sticky entries apply only to graph inputs with f32 data whose shape is eligible and that the
  // device can hold.
  if (!opts.sticky || program.input_names.count(std::string(name)) == 0 || t.data.index() != host::tensor::F32 ||
      !sticky::Sticky::eligible(t.shape) || !backend::holds_f32(program.device, t.shape))
    return std::nullopt;
  std::optional<DeviceTensor> got;
  bool hit = false;
  program.sticky_lock.with([&] {
    const std::uint64_t before = program.sticky_cache.hits;
    got = program.sticky_cache.get(program.device, name, t);
    hit = program.sticky_cache.hits > before;
  });
  const std::uint64_t n = static_cast<std::uint64_t>(t.numel()) * sizeof(float);
  if (got) recordable_ = false;  // the entry may change before the next call
  if (got && hit) {
    stats.sticky_hits += 1;
    stats.sticky_saved += n;
  } else if (got) {
    stats.sticky_misses += 1;
    stats.uploads += 1;
    stats.upload += n;
  } else {
    stats.sticky_misses += 1;
  }
  return got;
}

namespace {

// Names, marks, counts and queues a new leaf with its bytes.
DeviceTensor queue(Run& run, DeviceTensor leaf, std::vector<std::uint8_t> bytes, std::string_view name,
                   ir::DType dtype, std::string_view event, const Shape& shape) {
  ggml::set_name(leaf.tensor, fmt::format("in:{}", name));
  ggml_set_input(leaf.tensor);
  run.stats.uploads += 1;
  run.stats.upload += bytes.size();
  QV_TRACE(TARGET, event, {"name", name}, {"shape", shape_text(shape)}, {"dtype", dtype.name()},
           {"bytes", bytes.size()});
  run.uploads.push_back(Upload{UploadSrc{UploadSrc::Owned{std::move(bytes)}}, leaf.tensor});
  return leaf;
}

}  // namespace

DeviceTensor Run::upload(const HostTensor& t, std::string_view name) {
  ir::DType dtype = ir::DType::F32;
  switch (t.data.index()) {
    case host::tensor::F32:
    case host::tensor::F64:
    // F32, F64 and Bool data are converted by to_bytes to f32; F64 loses precision on the way.
    case host::tensor::Bool:
      dtype = ir::DType::F32;
      break;
    case host::tensor::I64: {
      // The device holds integers as i32: a value outside that range cannot
      // go there without changing it.
      for (const std::int64_t v : *t.get_if<std::int64_t>())
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
          throw Error::unsupported(fmt::format("{}: i64 value {} does not fit in i32", name, v));
      dtype = ir::DType::I32;
      break;
    }
    // Any other data goes as i32 without a range check.
    default:
      dtype = ir::DType::I32;
      break;
  }
  std::vector<std::uint8_t> bytes = t.to_bytes(dtype);
  DeviceTensor leaf = ggml::new_tensor(ctx, dtype, t.shape);
  return queue(*this, leaf, std::move(bytes), name, dtype, "upload", t.shape);
}

DeviceTensor Run::upload_raw(ir::DType dtype, const Shape& shape, std::vector<std::uint8_t> bytes,
                             std::string_view name) {
  DeviceTensor leaf = ggml::new_tensor(ctx, dtype, shape);
  // The byte count must equal what ggml gives a tensor of that type and shape.
  const std::size_t want = ggml_nbytes(leaf.tensor);
  if (bytes.size() != want)
    throw Error::internal(fmt::format("upload_raw {}: {} bytes for a {} tensor {} of {} bytes", name, bytes.size(),
                                      dtype, shape_text(shape), want));
  return queue(*this, leaf, std::move(bytes), name, dtype, "upload (raw)", shape);
}

// Each call uploads a new one-element leaf; scalars are not cached.
DeviceTensor Run::scalar(float v) { return upload(HostTensor::f32({v}, {1}), "scalar"); }

TensorPtr Run::host_param(const In& input, std::string_view what) const {
  if (input.value.is_device())
    throw Error::internal(fmt::format("{}: parameter '{}' is on the device", what, input.name));
  return input.value.host();
}

DeviceTensor Run::dev_f32(const In& input) {
  // Lookup order: a device value, a weight for a name not set in this call, the per-Run cache, a
  // sticky entry, then a fresh upload.
  if (const auto d = input.value.device()) return *d;
  // A resident weight stands for the program constant of that name; a value
  // of the call with the same name (an input overriding it) is not that.
  if (values.count(input.name) == 0)
    if (const auto w = weight(input.name)) return *w;
  if (const auto c = cached(input.name)) return *c;
  const TensorPtr& h = input.value.host();
  const std::string key = fmt::format("{}#f32", input.name);
  if (const auto s = sticky(input.name, *h)) {
    device_cache.insert_or_assign(key, *s);
    return *s;
  }
  // Non-f32 host data is cast to f32 first; an f64 constant, for example, is uploaded as f32.
  const DeviceTensor d = h->data.index() == host::tensor::F32 ? upload(*h, input.name)
                                                                : upload(h->cast(ir::DType::F32), input.name);
  device_cache.insert_or_assign(key, d);
  return d;
}

}  // namespace quorvel::exec::runtime
