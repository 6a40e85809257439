#include "exec/program.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/passes/fusion.h"
#include "exec/ggml.h"
#include "exec/runtime.h"
#include "host/eval.h"
#include "host/eval_shape.h"
#include "logging.h"

namespace quorvel::exec::program {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::program";

using error::Error;
using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::shape_text;
using host::tensor::TensorPtr;

bool is_float_data(const HostTensor& t) noexcept {
  return t.data.index() == host::tensor::F32 || t.data.index() == host::tensor::F64;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// ---- owned ggml resources ----

Weights::Weights(Weights&& o) noexcept
    : tensors(std::move(o.tensors)), ctx(o.ctx), buffer(o.buffer), bytes(o.bytes), f16(o.f16), f16_bytes(o.f16_bytes) {
  o.ctx = nullptr;
  o.buffer = nullptr;
}

Weights& Weights::operator=(Weights&& o) noexcept {
  if (this != &o) {
    release();
    tensors = std::move(o.tensors);
    ctx = o.ctx;
    buffer = o.buffer;
    bytes = o.bytes;
    f16 = o.f16;
    f16_bytes = o.f16_bytes;
    o.ctx = nullptr;
    o.buffer = nullptr;
  }
  return *this;
}

Weights::~Weights() { release(); }

void Weights::release() noexcept {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  tensors.clear();
}

Galloc::~Galloc() {
  if (g_ != nullptr) ggml_gallocr_free(g_);
}

// ---- constant folding ----

std::size_t fold_constants(ir::Graph& graph) {
  std::unordered_set<std::string> graph_outputs;
  for (const auto& o : graph.outputs) graph_outputs.insert(o.name);

  std::vector<ir::Node> nodes = std::move(graph.nodes);
  graph.nodes.clear();
  std::vector<ir::Node> kept;
  kept.reserve(nodes.size());
  std::size_t folded = 0;

  for (ir::Node& node : nodes) {
    bool foldable = true;
    for (const auto& in : node.inputs)
      if (!in.empty() && graph.initializers.count(in) == 0) foldable = false;
    foldable = foldable && host::eval::supported(node.op_type) && node.op_type != "RandomNormalLike" &&
               node.op_type != "RandomUniformLike";
    for (const auto& out : node.outputs)
      if (graph_outputs.count(out) != 0) foldable = false;
    if (!foldable) {
      kept.push_back(std::move(node));
      continue;
    }

    // Hold the constants while evaluating: a folded output may replace one.
    std::vector<TensorPtr> held;
    std::vector<const HostTensor*> inputs;
    for (const auto& in : node.inputs) {
      if (in.empty()) {
        inputs.push_back(nullptr);
      } else {
        held.push_back(graph.initializers.at(in));
        inputs.push_back(held.back().get());
      }
    }
    host::eval::Outputs results;
    try {
      results = host::eval::eval(node, inputs);
    } catch (const Error& e) {
      QV_DEBUG(TARGET, "not folded", {"node", node.text()}, {"err", e.text()});
      kept.push_back(std::move(node));
      continue;
    } catch (const std::exception& e) {
      QV_DEBUG(TARGET, "not folded", {"node", node.text()}, {"err", e.what()});
      kept.push_back(std::move(node));
      continue;
    }
    const std::size_t n = std::min(results.size(), node.outputs.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& out = node.outputs[i];
      if (out.empty()) continue;
      QV_TRACE(TARGET, "folded", {"node", node.text()}, {"value", out}, {"result", results[i].brief()});
      graph.initializers[out] = std::make_shared<const HostTensor>(std::move(results[i]));
    }
    ++folded;
  }

  graph.nodes = std::move(kept);
  QV_INFO(TARGET, "constant folding", {"folded", folded}, {"remaining", graph.nodes.size()});
  return folded;
}

// ---- weight pre-transposition ----

std::size_t pretranspose_weights(ir::Graph& graph) {
  // Every name the graph already uses: a copy must not take one of them, or
  // it would stand in for (or be shadowed by) a value that is not its own.
  std::unordered_set<std::string> taken;
  for (const auto& [k, v] : graph.initializers) taken.insert(k);
  for (const auto& d : graph.inputs) taken.insert(d.name);
  for (const auto& d : graph.outputs) taken.insert(d.name);
  for (const auto& n : graph.nodes) {
    for (const auto& s : n.inputs) taken.insert(s);
    for (const auto& s : n.outputs) taken.insert(s);
    for (auto& s : n.captures()) taken.insert(std::move(s));
  }

  std::vector<std::pair<std::string, TensorPtr>> pending;
  std::map<std::pair<std::string, std::string>, std::string> made;  // (weight, suffix) -> copy name

  // The copy of `weight` for `suffix`, made by `build` the first time.
  const auto copy_of = [&](const std::string& weight, const char* suffix, const auto& build) -> std::string {
    const auto key = std::make_pair(weight, std::string(suffix));
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string name = weight + suffix;
    for (std::size_t k = 1; taken.count(name) != 0; ++k) name = fmt::format("{}{}_{}", weight, suffix, k);
    pending.emplace_back(name, std::make_shared<const HostTensor>(build()));
    taken.insert(name);
    made.emplace(key, name);
    return name;
  };
  const auto constant = [&](const ir::Node& node) -> const HostTensor* {
    if (node.inputs.size() < 2 || node.inputs[1].empty()) return nullptr;
    const auto it = graph.initializers.find(node.inputs[1]);
    return it == graph.initializers.end() ? nullptr : it->second.get();
  };
  static constexpr std::int64_t SWAP[] = {1, 0};

  std::size_t count = 0;
  for (ir::Node& node : graph.nodes) {
    if (node.op_type == "Gemm") {
      const HostTensor* b = constant(node);
      if (node.attr_i("transB", 0) != 0 || b == nullptr || b->rank() != 2) continue;
      node.inputs[1] = copy_of(node.inputs[1], "__T", [&] { return host::eval_shape::transpose(*b, SWAP); });
      node.set_attr_i("transB", 1);
      ++count;
    } else if (node.op_type == "MatMul") {
      const HostTensor* b = constant(node);
      // A MatMul already marked reads a transposed weight; transposing that
      // again would undo it.
      if (node.attr_i("__b_transposed", 0) != 0 || b == nullptr || b->rank() != 2 || !is_float_data(*b)) continue;
      node.inputs[1] = copy_of(node.inputs[1], "__T", [&] { return host::eval_shape::transpose(*b, SWAP); });
      node.set_attr_i("__b_transposed", 1);
      ++count;
    } else if (node.op_type == "ConvTranspose") {
      const HostTensor* w = constant(node);
      if (w == nullptr || w->rank() != 3 || node.attr_i("group", 1) != 1) continue;
      const std::string packed = copy_of(node.inputs[1], "__ct", [&] {
        const HostTensor flat = w->reshaped({w->shape[0], w->shape[1] * w->shape[2]});
        return host::eval_shape::transpose(flat, SWAP);
      });
      node.inputs.resize(3);
      node.inputs.push_back(packed);
      node.set_attr_i("__w_prepacked", 1);
      ++count;
    }
  }

  for (auto& [name, t] : pending) graph.initializers[name] = std::move(t);
  if (count > 0) QV_INFO(TARGET, "weights pre-transposed for mul_mat", {"n", count});
  return count;
}

// ---- constant pruning ----

void prune_constants(ir::Graph& graph) {
  std::unordered_set<std::string> used;
  for (const auto& n : graph.nodes) {
    for (const auto& s : n.inputs) used.insert(s);
    for (auto& s : n.captures()) used.insert(std::move(s));
  }
  for (const auto& o : graph.outputs) used.insert(o.name);
  const std::size_t before = graph.initializers.size();
  for (auto it = graph.initializers.begin(); it != graph.initializers.end();) {
    if (used.count(it->first) == 0) it = graph.initializers.erase(it);
    else ++it;
  }
  QV_DEBUG(TARGET, "constants pruned", {"before", before}, {"after", graph.initializers.size()});
}

// ---- weights ----

std::unordered_set<std::string> mul_mat_weights(const ir::Graph& graph, backend::WeightPrecision precision) {
  std::unordered_set<std::string> candidates, other;
  if (precision == backend::WeightPrecision::F32) return candidates;
  for (const auto& node : graph.nodes) {
    const bool transposed = (node.op_type == "MatMul" && node.attr_i("__b_transposed", 0) != 0) ||
                            (node.op_type == "Gemm" && node.attr_i("transB", 0) != 0);
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      const std::string& in = node.inputs[i];
      if (in.empty()) continue;
      (transposed && i == 1 ? candidates : other).insert(in);
    }
  }
  for (const auto& o : graph.outputs) other.insert(o.name);
  std::unordered_set<std::string> f;
  for (const auto& c : candidates)
    if (other.count(c) == 0 && graph.initializers.count(c) != 0) f.insert(c);
  return f;
}

Storage weight_storage(backend::WeightPrecision precision, bool narrowable, const Shape& shape) {
  if (precision == backend::WeightPrecision::F32 || !narrowable) return Storage::F32;
  if (precision == backend::WeightPrecision::Q8_0 && shape.size() == 2 && shape[1] % 32 == 0) return Storage::Q8_0;
  return Storage::F16;
}

std::uint64_t approx_weight_bytes(const ir::Graph& graph) {
  std::uint64_t total = 0;
  for (const auto& [name, t] : graph.initializers) {
    if (!is_float_data(*t)) continue;
    const std::uint64_t n = t->numel();
    const std::uint64_t b = n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                               : 2 * n;
    total = b > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + b;
  }
  return total;
}

bool use_gpu(bool has_gpu, std::uint64_t approx, std::uint64_t gpu_min) noexcept { return has_gpu && approx >= gpu_min; }

Weights upload_weights(const ir::Graph& graph, ggml_backend* device, const std::unordered_set<std::string>& narrowable,
                       backend::WeightPrecision precision, const std::string& backend_name) {
  // The weights, in name order.
  std::vector<std::pair<std::string, TensorPtr>> list;
  for (const auto& [name, t] : graph.initializers)
    if (is_float_data(*t) && t->rank() <= 4 && t->numel() > 0) list.emplace_back(name, t);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Weights w;
  const std::size_t overhead = ggml_tensor_overhead();
  if (list.size() + 1 > std::numeric_limits<std::size_t>::max() / overhead)
    throw Error::ggml("ggml_init for weights failed");
  ggml_init_params params{(list.size() + 1) * overhead, nullptr, true};
  w.ctx = ggml_init(params);
  if (w.ctx == nullptr) throw Error::ggml("ggml_init for weights failed");

  std::vector<Storage> storage;
  for (const auto& [name, t] : list) {
    const bool in_f = narrowable.count(name) != 0;
    const Storage s = weight_storage(precision, in_f, t->shape);
    DeviceTensor d;
    switch (s) {
      case Storage::Q8_0: d = ggml::new_tensor_typed(w.ctx, GGML_TYPE_Q8_0, t->shape); break;
      case Storage::F16: d = ggml::new_tensor(w.ctx, ir::DType::F16, t->shape); break;
      case Storage::F32: d = ggml::new_tensor(w.ctx, ir::DType::F32, t->shape); break;
    }
    ggml::set_name(d.tensor, name);
    w.tensors.emplace(name, d);
    storage.push_back(s);
  }

  if (!list.empty()) {
    w.buffer = ggml_backend_alloc_ctx_tensors(w.ctx, device);
    if (w.buffer == nullptr) {
      w.release();
      throw Error::ggml("could not allocate the weight buffer on the primary backend");
    }
  }

  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [name, t] = list[i];
    const Storage s = storage[i];
    ggml_tensor* g = w.tensors.at(name).tensor;
    std::size_t bytes = 0;
    if (s == Storage::Q8_0) {
      const auto values = t->as_f32();
      const auto rows = static_cast<std::int64_t>(t->shape[0]);
      const auto cols = static_cast<std::int64_t>(t->shape[1]);
      const std::size_t row_size = ggml_row_size(GGML_TYPE_Q8_0, cols);
      std::vector<std::uint8_t> q(static_cast<std::size_t>(rows) * row_size, 0);
      bytes = ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q.data(), 0, rows, cols, nullptr);
      QV_TRACE(TARGET, "weight quantised q8_0", {"name", name}, {"rows", rows}, {"cols", cols}, {"bytes", bytes});
      ggml::tensor_set(g, q.data(), bytes);
    } else if (s == Storage::F16) {
      const std::vector<std::uint8_t> b = t->to_bytes(ir::DType::F16);
      bytes = b.size();
      ggml::tensor_set(g, b.data(), bytes);
    } else {
      const auto values = t->as_f32();
      bytes = values.size() * sizeof(float);
      ggml::tensor_set(g, values.data(), bytes);
    }
    w.bytes += bytes;
    if (s != Storage::F32) {
      w.f16 += 1;
      w.f16_bytes += bytes;
    }
    QV_TRACE(TARGET, "weight uploaded", {"name", name}, {"shape", shape_text(t->shape)}, {"bytes", bytes},
             {"f16", s != Storage::F32});
  }

  QV_INFO(TARGET, "weights resident", {"n", list.size()}, {"bytes", logging::bytes(w.bytes)},
          {"f16_bytes", logging::bytes(w.f16_bytes)}, {"f16", w.f16}, {"backend", backend_name});
  return w;
}

// ---- the program ----

std::shared_ptr<Program> Program::compile(std::string name, ir::Graph graph,
                                          std::shared_ptr<backend::Backend> backend) {
  for (const auto* list : {&graph.inputs, &graph.outputs})
    for (const auto& d : *list)
      if (d.sequence) throw Error::unsupported("sequence-valued external graph inputs or outputs");

  const auto t0 = std::chrono::steady_clock::now();
  logging::Span span(logging::Level::Info, TARGET, "compile", {{"graph", name}});

  // Built in place: if anything below throws, the program's destructor
  // releases what was made so far.
  std::shared_ptr<Program> p(new Program());
  p->name = std::move(name);
  p->graph = std::move(graph);
  p->backend = std::move(backend);
  ir::Graph& g = p->graph;
  const backend::Options& opts = p->backend->options;

  const std::size_t nodes_in = g.nodes.size();
  QV_INFO(TARGET, "graph imported", {"nodes", nodes_in}, {"inputs", g.inputs.size()}, {"outputs", g.outputs.size()},
          {"constants", g.initializers.size()});

  const std::size_t folded = fold_constants(g);
  const std::size_t int8 = fusion::fuse_dynamic_quant_matmul(g);
  const std::size_t gelu = fusion::fuse_gelu(g);
  const std::size_t layer_norms = fusion::fuse_layer_norm(g);
  const std::size_t attention = fusion::fuse_attention(g);
  const std::size_t transposed = pretranspose_weights(g);

  for (const auto& node : g.nodes)
    if (node.op_type == "MatMulInteger" || node.op_type == "DynamicQuantizeLinear")
      throw Error::unsupported(fmt::format(
          "{}: quantised pattern not recognised (see exec::fusion::fuse_dynamic_quant_matmul)", node.text()));

  prune_constants(g);
  const std::size_t nodes_out = g.nodes.size();

  const std::uint64_t approx = approx_weight_bytes(g);
  if (use_gpu(p->backend->has_gpu, approx, opts.gpu_min_weight_bytes)) {
    p->device = p->backend->primary_backend;
    p->device_name = p->backend->primary;
  } else {
    p->device = p->backend->cpu();
    p->device_name = "CPU";
  }
  QV_INFO(TARGET, "program device", {"device", p->device_name}, {"approx_weight_bytes", logging::bytes(approx)},
          {"gpu_min", logging::bytes(opts.gpu_min_weight_bytes)});

  p->weights = upload_weights(g, p->device, mul_mat_weights(g, opts.weights), opts.weights, p->backend->primary);

  if (p->device == p->backend->cpu() && !opts.profile) {
    if (ggml_gallocr_t a = ggml_gallocr_new(ggml_backend_get_default_buffer_type(p->device)))
      p->galloc = std::make_unique<Galloc>(a);
  }
  QV_INFO(TARGET, "graph allocation", {"single_backend", p->galloc != nullptr});

  p->last_use = g.last_use();

  QV_INFO(TARGET, "compiled", {"nodes_in", nodes_in}, {"nodes_out", nodes_out}, {"folded", folded},
          {"gelu_fused", gelu}, {"layer_norms_fused", layer_norms}, {"attention_fused", attention},
          {"int8_matmuls_fused", int8}, {"weights_transposed", transposed}, {"weights", p->weights.tensors.size()},
          {"weight_bytes", logging::bytes(p->weights.bytes)}, {"weights_f16", p->weights.f16},
          {"weight_f16_bytes", logging::bytes(p->weights.f16_bytes)}, {"ms", fmt::format("{:.1f}", ms_since(t0))});
  if (logging::enabled(logging::Level::Debug, TARGET))
    for (const auto& [op, n] : g.op_histogram()) QV_DEBUG(TARGET, "op after compile", {"op", op}, {"n", n});

  for (const auto& d : g.inputs) p->input_names.insert(d.name);
  return p;
}

std::vector<HostTensor> Program::run(std::vector<input::InputRef> inputs) const {
  return backend->run_lock.with([&] { return runtime::run_locked(*this, std::move(inputs)); });
}

Program::~Program() {
  // ggml resources first, while the backend they live on is certainly alive.
  galloc.reset();
  weights.release();
  sticky_cache.entries.clear();
}

}  // namespace quorvel::exec::program
