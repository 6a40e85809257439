#include "exec/transfer.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/backend.h"
#include "exec/ggml.h"
#include "exec/pool.h"
#include "exec/profile.h"
#include "exec/program.h"
#include "exec/runtime.h"
#include "logging.h"

namespace quorvel::exec::runtime {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::runtime::transfer";
// The run loop's events, the dump's "value" lines among them.
constexpr std::string_view RUN_TARGET = "quorvel::exec::runtime";

// Graph allocator buffers up to this size are always kept between calls.
constexpr std::size_t SPARE_GRAPH_BYTES = std::size_t{256} << 20;

using error::Error;
using host::tensor::shape_text;

bool has_memory(const ggml_tensor* t) noexcept { return t->data != nullptr || t->buffer != nullptr; }

// The tensor whose memory holds `t`'s values: `t` itself, or for an
// element-wise operation computed in place, the whole tensor it was computed
// into (a view of it at offset 0 and of the same size).
ggml_tensor* memory_of(ggml_tensor* t) noexcept {
  if (t->view_src == nullptr) return t;
  switch (t->op) {
    case GGML_OP_ADD:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
      break;
    default:
      return nullptr;
  }
  ggml_tensor* owner = t->view_src;
  if (t->view_offs != 0 || owner->view_src != nullptr || ggml_nbytes(owner) != ggml_nbytes(t)) return nullptr;
  return owner;
}

// The bytes of the graph's tensors that still need memory: what a graph
// allocator asks for at most (it may reuse memory between them).
std::uint64_t unallocated_bytes(ggml_cgraph* graph, const std::vector<Upload>& uploads) {
  std::uint64_t total = 0;
  const auto add = [&](const ggml_tensor* t) {
    if (!has_memory(t) && t->view_src == nullptr) total += ggml_nbytes(t);
  };
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) add(ggml_graph_node(graph, i));
  for (const Upload& u : uploads) add(u.tensor);
  return total;
}

// The tensor whose memory an operation writes: for an operation computed
// in place (an accumulation into a view, an in-place element-wise
// operation, a copy into a view) the tensor it writes into, else null.
ggml_tensor* written_into(const ggml_tensor* t) noexcept {
  switch (t->op) {
    case GGML_OP_NONE:
    case GGML_OP_VIEW:
    case GGML_OP_RESHAPE:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE:
      return nullptr;
    default:
      return t->view_src;
  }
}

// Assigns every operation that writes into another tensor's memory, and
// that tensor, to one backend before the scheduler places the rest: each
// such operation must run where the memory it writes lives. The scheduler
// alone may put the tensor on one backend (next to its own inputs) and the
// writers on another (next to theirs), and a backend cannot write another
// one's memory. Tensors that already have memory (weights, sticky entries)
// keep the backend that holds them. The program's device is chosen when it
// runs all of them, else the CPU backend.
void pin_in_place_writes(ggml_backend_sched_t sched, ggml_cgraph* graph, ggml_backend_t device, ggml_backend_t cpu) {
  std::unordered_map<ggml_tensor*, std::vector<ggml_tensor*>> writers;
  std::vector<ggml_tensor*> order;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    ggml_tensor* target = written_into(node);
    if (target == nullptr || has_memory(target)) continue;
    auto [it, fresh] = writers.try_emplace(target);
    if (fresh) order.push_back(target);
    it->second.push_back(node);
  }
  for (ggml_tensor* target : order) {
    const std::vector<ggml_tensor*>& list = writers.at(target);
    const auto runs = [&](ggml_backend_t b) {
      if (target->op != GGML_OP_NONE && !ggml_backend_supports_op(b, target)) return false;
      return std::all_of(list.begin(), list.end(), [&](const ggml_tensor* w) { return ggml_backend_supports_op(b, w); });
    };
    ggml_backend_t chosen = runs(device) ? device : cpu;
    ggml_backend_sched_set_tensor_backend(sched, target, chosen);
    for (ggml_tensor* w : list) ggml_backend_sched_set_tensor_backend(sched, w, chosen);
  }
}

// The graph's leafs (ggml's scheduler holds them and the nodes at once).
std::size_t graph_leafs(ggml_cgraph* graph, std::span<ggml_tensor* const> roots) {
  std::unordered_set<const ggml_tensor*> leafs;
  const auto leaf = [](const ggml_tensor* t) {
    return t != nullptr && t->op == GGML_OP_NONE && (t->flags & GGML_TENSOR_FLAG_PARAM) == 0;
  };
  for (const ggml_tensor* t : roots)
    if (leaf(t)) leafs.insert(t);
  const int n = ggml_graph_n_nodes(graph);
  for (int i = 0; i < n; ++i)
    for (const ggml_tensor* s : ggml_graph_node(graph, i)->src)
      if (leaf(s)) leafs.insert(s);
  return leafs.size();
}

// Everything of the graph that ggml's scheduler decides its placement and
// its memory by, in a fixed order: every tensor it reaches (the nodes in
// order, then what they read and view, as they are first met) with its
// operation, type, flags, extents, strides, parameters, sources, view and
// memory, tensors named by the order they were met in; then the
// assignments made before the scheduler places the rest. Equal layouts are
// placed and laid out alike.
std::vector<std::uint64_t> layout_of(ggml_cgraph* graph, const std::vector<Pin>& pins,
                                     const std::unordered_set<const ggml_tensor*>& in_graph) {
  constexpr std::size_t WORDS = 8 + 2 * GGML_MAX_DIMS + GGML_MAX_OP_PARAMS / sizeof(std::int32_t) + GGML_MAX_SRC;
  const auto n = static_cast<std::size_t>(ggml_graph_n_nodes(graph));
  std::vector<const ggml_tensor*> met;
  met.reserve(2 * n);
  std::unordered_map<const ggml_tensor*, std::uint64_t> seen;
  seen.reserve(2 * n);
  const auto id = [&](const ggml_tensor* t) -> std::uint64_t {
    if (t == nullptr) return 0;
    const auto [it, fresh] = seen.try_emplace(t, met.size() + 1);
    if (fresh) met.push_back(t);
    return it->second;
  };
  for (std::size_t i = 0; i < n; ++i) id(ggml_graph_node(graph, static_cast<int>(i)));
  std::vector<std::uint64_t> out;
  out.reserve(2 * n * WORDS);
  const auto word = [&](auto v) { out.push_back(static_cast<std::uint64_t>(v)); };
  for (std::size_t k = 0; k < met.size(); ++k) {
    const ggml_tensor* t = met[k];  // `met` may grow below
    word(t->op);
    word(t->type);
    word(t->flags);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) word(t->ne[i]);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) word(t->nb[i]);
    for (const std::int32_t p : t->op_params) word(static_cast<std::uint32_t>(p));
    for (const ggml_tensor* s : t->src) word(id(s));
    word(id(t->view_src));
    word(t->view_offs);
    word(reinterpret_cast<std::uintptr_t>(t->buffer));
    word(reinterpret_cast<std::uintptr_t>(t->data));
  }
  for (const Pin& p : pins)
    if (in_graph.count(p.tensor) != 0) {
      word(id(p.tensor));
      word(reinterpret_cast<std::uintptr_t>(p.backend));
    }
  return out;
}

// The bytes of the computed f32 device value `t`; the internal error
// "{name}: device value not readable {when}" when it holds no f32 data in a
// buffer.
std::size_t readable_bytes(std::string_view name, const ggml_tensor* t, std::string_view when) {
  const std::size_t nbytes = static_cast<std::size_t>(ggml_nelements(t)) * sizeof(float);
  const ggml_tensor* owner = t->view_src != nullptr ? t->view_src : t;
  if (nbytes != ggml_nbytes(t) || (nbytes > 0 && (owner->buffer == nullptr || t->data == nullptr)))
    throw Error::internal(fmt::format("{}: device value not readable {}", name, when));
  return nbytes;
}

// The computed f32 device value `t` of `shape` as a host tensor (errors as
// readable_bytes).
HostTensor read_f32(std::string_view name, const ggml_tensor* t, const Shape& shape, std::string_view when) {
  const std::size_t nbytes = readable_bytes(name, t, when);
  std::vector<float> buf = host::tensor::storage<float>(nbytes / sizeof(float));
  if (nbytes > 0) ggml_backend_tensor_get(t, buf.data(), 0, nbytes);
  return HostTensor::f32(std::move(buf), shape);
}

// Where the scheduler computed the graph's nodes, by backend and operation
// (debug events).
void log_placement(ggml_backend_sched* sched, ggml_cgraph* graph) {
  if (logging::enabled(logging::Level::Debug, TARGET)) {
    std::map<std::string, std::size_t> placement;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
      ggml_tensor* node = ggml_graph_node(graph, i);
      if (ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched, node))
        placement[fmt::format("{}:{}", backend::lossy_utf8(ggml_backend_name(b)),
                              backend::lossy_utf8(ggml_op_desc(node)))] += 1;
    }
    std::string text = "{";
    bool first = true;
    for (const auto& [k, c] : placement) {
      text += fmt::format("{}\"{}\": {}", first ? "" : ", ", k, c);
      first = false;
    }
    text += "}";
    logging::event(logging::Level::Debug, TARGET, "ggml backend placement", {{"placement", text}});
  }
  QV_DEBUG(TARGET, "scheduler", {"splits", ggml_backend_sched_get_n_splits(sched)},
           {"copies", ggml_backend_sched_get_n_copies(sched)});
}

}  // namespace

namespace transfer {

void keep_for_readback(ggml_tensor* t) {
  if (!has_memory(t)) ggml_set_output(t);
  // A view owns no memory: the tensor it views must survive as well, or the
  // allocator may reuse that memory once the view's last reader has run.
  if (t->view_src != nullptr && !has_memory(t->view_src)) ggml_set_output(t->view_src);
}

DeviceTensor readable(ggml_context* ctx, const DeviceTensor& t, std::string_view name) {
  const std::int64_t n = ggml_nelements(t.tensor);
  if (n < 0 || static_cast<std::uint64_t>(n) != t.numel())
    throw Error::internal(fmt::format("{}: device tensor of {} elements for shape {}", name, n, shape_text(t.shape())));
  DeviceTensor r = t;
  const ggml_type type = t.tensor->type;
  if (type == GGML_TYPE_F32) {
    r = ggml::contig(ctx, t);
  } else if (type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || type == GGML_TYPE_I32 || ggml_is_quantized(type)) {
    ggml::ensure_room(ctx);
    r.tensor = ggml_cast(ctx, t.tensor, GGML_TYPE_F32);
  } else {
    throw Error::internal(fmt::format("{}: cannot read back a {} device tensor", name, ggml_type_name(type)));
  }
  keep_for_readback(r.tensor);
  return r;
}

Demand demand(std::span<ggml_tensor* const> roots) {
  Demand d;
  std::unordered_set<const ggml_tensor*> seen;
  std::vector<const ggml_tensor*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const ggml_tensor* t = stack.back();
    stack.pop_back();
    if (t == nullptr || !seen.insert(t).second) continue;
    if (t->op == GGML_OP_NONE && (t->flags & GGML_TENSOR_FLAG_PARAM) == 0) d.leafs += 1;
    else d.nodes += 1;
    for (const ggml_tensor* s : t->src)
      if (s != nullptr) stack.push_back(s);
  }
  return d;
}

}  // namespace transfer

ggml_backend_sched* Run::schedule(std::span<ggml_tensor* const> roots, int n_nodes, std::string_view reason) {
  backend::Backend& be = *program.backend;
  const std::size_t n_leafs = graph_leafs(graph, roots);
  ggml_backend_sched* const sched = be.scheduler(static_cast<std::size_t>(n_nodes) + n_leafs);
  be.graph_room(static_cast<std::size_t>(n_nodes), n_leafs);
  ggml_backend_sched_reset(sched);
  // Operations the emitters assigned to a backend, those of this graph.
  std::unordered_set<const ggml_tensor*> in_graph;
  if (!pins.empty())
    for (int i = 0; i < n_nodes; ++i) in_graph.insert(ggml_graph_node(graph, i));
  std::vector<std::uint64_t> layout = layout_of(graph, pins, in_graph);
  const auto assign = [&] {
    for (const Pin& p : pins)
      if (in_graph.count(p.tensor) != 0) ggml_backend_sched_set_tensor_backend(sched, p.tensor, p.backend);
    pin_in_place_writes(sched, graph, program.device, be.cpu());
  };
  const auto refuse = [&] {
    ggml_backend_sched_reset(sched);
    return Error::ggml(fmt::format("scheduler could not allocate a graph of {} nodes ({}): up to {} bytes asked for",
                                   n_nodes, reason, unallocated_bytes(graph, uploads)));
  };
  // The graph's buffers are reserved first: ggml's allocation reserves
  // them itself when they are missing, but goes on without them (and
  // stops the process) when that fails. Splitting the graph points its
  // nodes at the scheduler's copies of inputs from other backends, made
  // anew at every split: the reservation's are taken back before the
  // allocation splits it again. A graph laid out as the last one the
  // scheduler allocated fits its buffers as they are.
  const bool known = be.allocated_last(layout);
  if (!known) {
    std::vector<std::pair<ggml_tensor**, ggml_tensor*>> sources;
    for (int i = 0; i < n_nodes; ++i)
      for (ggml_tensor*& s : ggml_graph_node(graph, i)->src)
        if (s != nullptr) sources.emplace_back(&s, s);
    assign();
    const bool reserved = ggml_backend_sched_reserve(sched, graph);
    for (const auto& [slot, t] : sources) *slot = t;
    if (!reserved) {
      be.allocated({});
      throw refuse();
    }
  }
  assign();  // the reservation forgets the assignments
  if (!ggml_backend_sched_alloc_graph(sched, graph)) {
    be.allocated({});
    throw refuse();
  }
  if (!known) be.allocated(std::move(layout));
  return sched;
}

void Run::flush(std::string_view reason) {
  std::vector<std::pair<std::string, DeviceTensor>> live;
  for (const auto& [name, v] : values)
    if (const auto d = v.device()) live.emplace_back(name, *d);
  const std::vector<ggml_tensor*> dumped = dump_roots();
  if (live.empty() && uploads.empty() && dumped.empty()) {
    // Nothing to compute; tensors left by declined emitters still give
    // their room back.
    if (context_used() > 0) {
      ggml_reset(ctx);
      new_graph("ggml_new_graph_custom failed after a flush");
      device_cache.clear();
      pins.clear();
    }
    return;
  }
  // Name order: the same graph every time for the same values.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The graph allocator may move its memory now: a recorded graph would
  // point at the old.
  program.replay.recorded.reset();

  const auto t0 = std::chrono::steady_clock::now();
  backend::Backend& be = *program.backend;

  std::vector<ggml_tensor*> roots;
  roots.reserve(live.size());
  for (auto& [name, d] : live) {
    d = transfer::readable(ctx, d, name);
    roots.push_back(d.tensor);
  }
  roots.insert(roots.end(), dumped.begin(), dumped.end());

  // ggml stops the process when a graph outgrows its size: refuse first.
  const transfer::Demand need = transfer::demand(roots);
  const std::size_t have = static_cast<std::size_t>(ggml_graph_n_nodes(graph));
  if (need.nodes + have > GRAPH_NODES || need.leafs > GRAPH_NODES)
    throw Error::ggml(fmt::format("device graph of {} nodes and {} leafs exceeds {} ({})", need.nodes + have,
                                  need.leafs, GRAPH_NODES, reason));
  for (ggml_tensor* t : roots) ggml_build_forward_expand(graph, t);

  const int n_nodes = ggml_graph_n_nodes(graph);
  stats.ggml_nodes += static_cast<std::uint64_t>(n_nodes);

  if (logging::enabled(logging::Level::Debug, TARGET)) {
    std::map<std::string, std::size_t> counts;
    for (int i = 0; i < n_nodes; ++i) counts[backend::lossy_utf8(ggml_op_desc(ggml_graph_node(graph, i)))] += 1;
    std::vector<std::pair<std::string, std::size_t>> ops(counts.begin(), counts.end());
    std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = "[";
    for (std::size_t i = 0; i < ops.size(); ++i)
      text += fmt::format("{}(\"{}\", {})", i > 0 ? ", " : "", ops[i].first, ops[i].second);
    text += "]";
    logging::event(logging::Level::Debug, TARGET, "ggml graph ops", {{"ops", text}});
  }

  // Graph outputs going to the sink: on the CPU the result node is computed
  // straight into the caller's buffer, which ggml then sees as a buffer of
  // its own (owning no memory). Elsewhere they are read into it after the
  // compute.
  std::unordered_map<std::string, void*> given;   // sink buffers asked for, by value name
  std::vector<ggml_backend_buffer_ptr> external;  // the caller's buffers wrapped for ggml
  // The tensors computed in them, with the value each was placed for.
  std::unordered_map<const ggml_tensor*, std::string> placed;
  for (const auto& [name, d] : live) {
    const auto it = direct_.find(name);
    if (it == direct_.end()) continue;
    ggml_tensor* const result = d.tensor;
    const std::size_t nbytes = ggml_nbytes(result);
    void* dst = sink_->buffer(it->second, d.shape(), ir::DType::F32);
    given.emplace(name, dst);
    // An in-place result is placed through the tensor it was computed into.
    ggml_tensor* const t = memory_of(result);
    if (!program.galloc || dst == nullptr || nbytes == 0 || t == nullptr || t->op == GGML_OP_NONE ||
        has_memory(t) || has_memory(result) || t->type != GGML_TYPE_F32 || result->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(t) || !ggml_is_contiguous(result) || reinterpret_cast<std::uintptr_t>(dst) % 64 != 0)
      continue;
    ggml_backend_buffer_ptr buffer(ggml_backend_cpu_buffer_from_ptr(dst, nbytes));
    if (buffer == nullptr || ggml_backend_buffer_get_alloc_size(buffer.get(), t) > nbytes) continue;
    if (ggml_backend_tensor_alloc(buffer.get(), t, dst) != GGML_STATUS_SUCCESS)
      throw Error::ggml(fmt::format("{}: could not place the output in the caller's buffer", name));
    external.push_back(std::move(buffer));
    placed.emplace(t, name);
  }

  ggml_backend_sched* sched = nullptr;  // the scheduler, when it computes
  if (program.galloc) {
    galloc_need_ = std::max(galloc_need_, unallocated_bytes(graph, uploads));
    if (!ggml_gallocr_alloc_graph(program.galloc.get(), graph)) {
      // The allocator is left without usable buffers: the next call starts
      // from a fresh one.
      program.galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(program.device)));
      if (program.galloc == nullptr) throw Error::ggml("ggml_gallocr_new failed");
      throw Error::ggml(fmt::format("could not allocate a graph of {} nodes ({}): up to {} bytes asked for", n_nodes,
                                    reason, unallocated_bytes(graph, uploads)));
    }
  } else {
    sched = schedule(roots, n_nodes, reason);
  }

  std::size_t inputs_set = 0;
  for (const Upload& u : uploads) {
    if (!has_memory(u.tensor)) {
      QV_TRACE(TARGET, "upload leaf unused by any node, skipped");
      continue;
    }
    ggml::tensor_set(u.tensor, u.source.data(), u.source.size());
    inputs_set += 1;
  }
  const auto t_alloc = std::chrono::steady_clock::now();
  const double alloc = std::chrono::duration<double, std::milli>(t_alloc - t0).count();

  ggml_status status = GGML_STATUS_FAILED;
  if (be.options.profile && !program.galloc) {
    // Profiling logs from the compute callbacks: it stays on this thread.
    status = profile::compute_profiled(sched, graph, reason);
  } else {
    // On a compute thread of the process (where Program::run already is).
    pool::ComputePool::run(
        [&] {
          status = program.galloc ? ggml_backend_graph_compute(program.device, graph)
                                  : ggml_backend_sched_graph_compute(sched, graph);
        },
        be.options.threads);
  }
  if (status != GGML_STATUS_SUCCESS)
    throw Error::ggml(fmt::format("graph compute failed with status {} ({})", static_cast<int>(status), reason));
  const auto t_compute = std::chrono::steady_clock::now();
  const double compute = std::chrono::duration<double, std::milli>(t_compute - t_alloc).count();

  if (!program.galloc) log_placement(sched, graph);

  std::uint64_t read_bytes = 0;
  for (const auto& [name, d] : live) {
    const auto direct = direct_.find(name);
    read_bytes += direct != direct_.end() ? read_back(name, d.tensor, d.shape(), direct->second, given.at(name))
                                          : read_back(name, d.tensor, d.shape(), std::nullopt, nullptr);
  }
  if (!dumped.empty()) dump_read();
  const auto t_read = std::chrono::steady_clock::now();
  const double read = std::chrono::duration<double, std::milli>(t_read - t_compute).count();

  if (be.sched) ggml_backend_sched_reset(be.sched.get());
  const bool recorded = capture_ && record(live, placed, n_nodes);
  if (!recorded) {
    ggml_reset(ctx);
    new_graph("ggml_new_graph_custom failed after a flush");
  }
  uploads.clear();
  device_cache.clear();
  pins.clear();

  stats.flushes += 1;
  stats.readbacks += live.size();
  stats.readback += read_bytes;
  stats.alloc_ms += alloc;
  stats.compute_ms += compute;

  QV_DEBUG(TARGET, "flush", {"reason", reason}, {"ggml_nodes", n_nodes}, {"inputs_set", inputs_set},
           {"readbacks", live.size()}, {"readback", logging::bytes(read_bytes)}, {"alloc_ms", fmt::format("{:.2f}", alloc)},
           {"compute_ms", fmt::format("{:.2f}", compute)}, {"read_ms", fmt::format("{:.2f}", read)},
           {"reset_ms", fmt::format("{:.2f}", ms_since(t_read))});
}

// ---- dump ----

void Run::dump_value(const ir::Node& node, const std::string& output) {
  // A copy or a cast of a device value takes one more tensor header: when
  // the context has none left, a flush reads the value back first.
  if (values.at(output).is_device() && room() < 2) flush("dump");
  const Value& v = values.at(output);
  DumpLine line{node.text(), output, v.brief(), std::nullopt};
  const auto d = v.device();
  if (d) line.device = transfer::readable(ctx, *d, output);
  dump_lines_.push_back(std::move(line));
  // A host value with nothing before it waiting is logged at once.
  if (!d && dump_lines_.size() == 1) dump_write();
}

std::vector<ggml_tensor*> Run::dump_roots() const {
  std::vector<ggml_tensor*> roots;
  for (const DumpLine& l : dump_lines_)
    if (l.device) roots.push_back(l.device->tensor);
  return roots;
}

void Run::dump_read() {
  for (DumpLine& l : dump_lines_) {
    if (!l.device) continue;
    l.value = fmt::format("device:{}", read_f32(l.output, l.device->tensor, l.device->shape(), "for the dump").brief());
    l.device.reset();
  }
  dump_write();
}

void Run::dump_write() noexcept {
  try {
    for (const DumpLine& l : dump_lines_)
      QV_TRACE(RUN_TARGET, "value", {"node", l.node}, {"output", l.output}, {"value", l.value});
  } catch (...) {
    // Lines that cannot be formatted (no memory) are dropped.
  }
  dump_lines_.clear();
}

void Run::release_spare_memory() noexcept {
  // The allocator grows its buffer to the largest graph it has seen and
  // keeps it. After a call whose graphs, all of their tensors counted
  // without reuse, fit in less than half of a large buffer, the buffer goes:
  // a call like this one allocates afresh from a new, empty allocator, and
  // calls that need the buffer's size keep it.
  if (!program.galloc || galloc_need_ == 0) return;
  const std::size_t held = ggml_gallocr_get_buffer_size(program.galloc.get(), 0);
  if (held <= SPARE_GRAPH_BYTES || galloc_need_ >= held / 2) return;
  if (!program.renew_allocator()) return;
  try {
    QV_DEBUG(TARGET, "graph buffer released", {"held", logging::bytes(held)}, {"needed", logging::bytes(galloc_need_)});
  } catch (...) {
  }
}

bool Run::record(const std::vector<std::pair<std::string, DeviceTensor>>& live,
                 const std::unordered_map<const ggml_tensor*, std::string>& placed, int n_nodes) {
  // A view of memory placed for this call would keep pointing at it.
  for (int i = 0; i < n_nodes; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    if (node->view_src != nullptr && placed.count(node->view_src) != 0) return false;
  }
  auto rec = std::make_unique<replay::Recorded>();
  rec->shapes = input_shapes_;
  rec->borrowed = input_borrowed_;
  rec->sink = sink_ != nullptr;
  std::vector<bool> is_input(uploads.size(), false);
  for (const auto& [index, u] : input_uploads_) {
    is_input[u] = true;
    if (has_memory(uploads[u].tensor)) rec->inputs.push_back(replay::Recorded::Input{index, uploads[u].tensor});
  }
  for (std::size_t u = 0; u < uploads.size(); ++u) {
    if (is_input[u] || !has_memory(uploads[u].tensor)) continue;
    auto* owned = std::get_if<UploadSrc::Owned>(&uploads[u].source.v);
    if (owned == nullptr) return false;
    rec->constants.push_back(replay::Recorded::Constant{uploads[u].tensor, std::move(owned->bytes)});
  }
  for (const auto& [name, d] : live) {
    // Placed once, for the value it was placed for; another value of the
    // same tensor is read from there.
    const auto p = placed.find(d.tensor);
    replay::Recorded::Output o{name, d.tensor, d.shape(), std::nullopt, p != placed.end() && p->second == name};
    if (const auto it = direct_.find(name); it != direct_.end()) o.direct = it->second;
    rec->outputs.push_back(std::move(o));
  }
  // The caller's buffers are gone after this call: the tensors computed in
  // them get memory again at every replay.
  for (const replay::Recorded::Output& o : rec->outputs) {
    if (!o.external) continue;
    o.tensor->buffer = nullptr;
    o.tensor->data = nullptr;
  }
  rec->device_ops = stats.device_ops;
  rec->ggml_nodes = static_cast<std::uint64_t>(n_nodes);
  rec->ctx.reset(ctx);
  rec->graph = graph;
  ctx = nullptr;
  graph = nullptr;
  program.replay.recorded = std::move(rec);
  QV_DEBUG(TARGET, "graph recorded for the next calls", {"ggml_nodes", n_nodes});
  return true;
}

bool Run::replay_recorded(const std::vector<input::InputRef>& inputs, output::Sink* sink) {
  replay::Recorded* rec = program.replay.recorded.get();
  if (rec == nullptr || !rec->matches(inputs, sink != nullptr)) return false;
  for (const replay::Recorded::Input& in : rec->inputs)
    if (replay::Recorded::nbytes(inputs[in.index]) != ggml_nbytes(in.leaf)) return false;
  const auto t0 = std::chrono::steady_clock::now();
  const backend::Backend& be = *program.backend;
  std::vector<ggml_backend_buffer_ptr> external;
  std::vector<std::unique_ptr<std::uint8_t[]>> scratch;
  std::vector<void*> dst(rec->outputs.size(), nullptr);
  const auto unplace = [&] {
    for (const replay::Recorded::Output& o : rec->outputs) {
      if (!o.external) continue;
      o.tensor->buffer = nullptr;
      o.tensor->data = nullptr;
    }
  };
  std::uint64_t read_bytes = 0;
  double alloc = 0, compute = 0;
  try {
    for (const replay::Recorded::Input& in : rec->inputs) {
      const input::InputRef& ref = inputs[in.index];
      const std::size_t nbytes = replay::Recorded::nbytes(ref);
      ggml::tensor_set(in.leaf, replay::Recorded::data(ref), nbytes);
      stats.uploads += 1;
      stats.upload += nbytes;
      QV_TRACE(TARGET, ref.is_borrowed() ? "upload (borrowed)" : "upload", {"name", program.graph.inputs[in.index].name},
               {"shape", shape_text(rec->shapes[in.index])}, {"bytes", nbytes});
    }
    for (const replay::Recorded::Constant& c : rec->constants) {
      ggml::tensor_set(c.leaf, c.bytes.data(), c.bytes.size());
      stats.uploads += 1;
      stats.upload += c.bytes.size();
    }
    written_.assign(program.graph.outputs.size(), false);
    for (std::size_t k = 0; k < rec->outputs.size(); ++k) {
      const replay::Recorded::Output& o = rec->outputs[k];
      if (o.direct) dst[k] = sink->buffer(*o.direct, o.shape, ir::DType::F32);
      if (!o.external) continue;
      const std::size_t nbytes = ggml_nbytes(o.tensor);
      void* at = dst[k];
      if (at == nullptr || reinterpret_cast<std::uintptr_t>(at) % 64 != 0) {
        // Computed aside and copied into the caller's buffer below.
        scratch.emplace_back(new std::uint8_t[nbytes + 64]);
        const auto base = reinterpret_cast<std::uintptr_t>(scratch.back().get());
        at = reinterpret_cast<void*>((base + 63) / 64 * 64);
      }
      ggml_backend_buffer_ptr buffer(ggml_backend_cpu_buffer_from_ptr(at, nbytes));
      if (buffer == nullptr || ggml_backend_buffer_get_alloc_size(buffer.get(), o.tensor) > nbytes ||
          ggml_backend_tensor_alloc(buffer.get(), o.tensor, at) != GGML_STATUS_SUCCESS)
        throw Error::ggml(fmt::format("{}: could not place the output", o.name));
      external.push_back(std::move(buffer));
    }
    const auto t_alloc = std::chrono::steady_clock::now();
    alloc = std::chrono::duration<double, std::milli>(t_alloc - t0).count();

    ggml_status status = GGML_STATUS_FAILED;
    pool::ComputePool::run([&] { status = ggml_backend_graph_compute(program.device, rec->graph); },
                              be.options.threads);
    if (status != GGML_STATUS_SUCCESS)
      throw Error::ggml(fmt::format("graph compute failed with status {} (graph outputs)", static_cast<int>(status)));
    compute = ms_since(t_alloc);

    for (std::size_t k = 0; k < rec->outputs.size(); ++k) {
      const replay::Recorded::Output& o = rec->outputs[k];
      read_bytes += read_back(o.name, o.tensor, o.shape, o.direct, dst[k]);
    }
  } catch (...) {
    unplace();
    program.replay.recorded.reset();
    throw;
  }
  unplace();
  stats.device_ops = rec->device_ops;
  stats.ggml_nodes = rec->ggml_nodes;
  stats.flushes = 1;
  stats.readbacks = rec->outputs.size();
  stats.readback = read_bytes;
  stats.alloc_ms = alloc;
  stats.compute_ms = compute;
  QV_DEBUG(TARGET, "graph replayed", {"ggml_nodes", rec->ggml_nodes}, {"readbacks", rec->outputs.size()},
           {"readback", logging::bytes(read_bytes)}, {"compute_ms", fmt::format("{:.2f}", compute)});
  return true;
}

std::size_t Run::read_back(const std::string& name, const ggml_tensor* t, const Shape& shape,
                           std::optional<std::size_t> output, void* dst) {
  const std::size_t nbytes = readable_bytes(name, t, "after the flush");
  if (output) {
    // A graph output: computed in the caller's buffer, or read once into it.
    if (nbytes > 0 && dst == nullptr) throw Error::internal(fmt::format("{}: no output buffer", name));
    if (nbytes > 0 && t->data != dst) ggml_backend_tensor_get(t, dst, 0, nbytes);
    written_[*output] = true;
    QV_TRACE(TARGET, "readback (output)", {"name", name}, {"bytes", nbytes});
    values.erase(name);
    return nbytes;
  }
  HostTensor h = read_f32(name, t, shape, "after the flush");
  QV_TRACE(TARGET, "readback", {"name", name}, {"value", h.brief()});
  values.insert_or_assign(name, Value::staged_of(std::move(h)));
  return nbytes;
}

void Run::ensure_host(Ins& inputs, std::span<const std::size_t> positions, std::string_view reason) {
  read_resident(inputs, positions);
  bool any = false;
  for (const std::size_t p : positions)
    if (p < inputs.size() && inputs[p] && inputs[p]->value.is_device()) any = true;
  if (!any) return;
  flush(reason);
  refresh(inputs);
}

void Run::refresh(Ins& inputs) const {
  for (auto& in : inputs) {
    if (!in || !in->value.is_device() || resident_only(in->name)) continue;
    const auto it = values.find(in->name);
    if (it == values.end()) throw Error::internal(fmt::format("{} lost in flush", in->name));
    in->value = it->second;
  }
}

}  // namespace quorvel::exec::runtime
