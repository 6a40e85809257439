#include "exec/program.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <immintrin.h>
#include <malloc.h>
#include <unistd.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/passes/fusion.h"
#include "exec/exit_guard.h"
#include "exec/ggml.h"
#include "exec/pool.h"
#include "exec/runtime.h"
#include "logging.h"
#include "parallel.h"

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

// n floats to f16, rounded to nearest even (infinities and NaN kept, as
// host::tensor::f32_to_f16 does), eight at a time with F16C.
__attribute__((target("avx,f16c"))) void to_f16(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = host::tensor::f32_to_f16(src[i]);
}

// Rows [r0, r1) of the transpose of the row-major f32 matrix `src`
// ([rows, cols]) into `out`, (r1 - r0) rows of `rows` floats: result row r
// is source column r, read in 32-column tiles.
void transpose_rows(const float* src, std::size_t rows, std::size_t cols, std::size_t r0, std::size_t r1,
                    float* out) noexcept {
  constexpr std::size_t TILE = 32;
  for (std::size_t c0 = 0; c0 < rows; c0 += TILE) {
    const std::size_t c1 = std::min(rows, c0 + TILE);
    for (std::size_t r = r0; r < r1; ++r)
      for (std::size_t c = c0; c < c1; ++c) out[(r - r0) * rows + c] = src[c * cols + r];
  }
}

// Stores the transpose of the 2-D f32 matrix `t` into `dst` (`bytes` bytes
// in storage `s`): bands of result rows are transposed into a small buffer
// of each thread and converted from there, so no transposed f32 copy of the
// whole matrix is made.
void store_transposed(std::uint8_t* dst, std::size_t bytes, const HostTensor& t, Storage s) {
  const std::vector<float>* f32 = t.get_if<float>();
  if (f32 == nullptr || t.rank() != 2) throw Error::internal("transposed weight is not a 2-D f32 matrix");
  const std::size_t rows = t.shape[0], cols = t.shape[1];  // the result is [cols, rows]
  if (rows == 0 || cols == 0 || bytes % cols != 0)
    throw Error::internal(fmt::format("transposed weight {} vs {} bytes", shape_text(t.shape), bytes));
  const std::size_t row_bytes = bytes / cols;
  const std::size_t want = s == Storage::Q8_0 ? ggml_row_size(GGML_TYPE_Q8_0, static_cast<std::int64_t>(rows))
                           : s == Storage::F16 ? rows * 2
                                               : rows * 4;
  if (row_bytes != want)
    throw Error::internal(fmt::format("transposed weight {} vs {} bytes", shape_text(t.shape), bytes));
  // Result rows per step: 32, fewer for long rows (a step's buffer stays
  // within 1 MiB from 8192 elements a row on).
  const std::size_t band_rows = std::clamp<std::size_t>((std::size_t{1} << 18) / rows, 1, 32);
  const std::size_t bands = (cols + band_rows - 1) / band_rows;
  const std::size_t band_elems = band_rows * rows;
  constexpr std::size_t GRAIN = std::size_t{1} << 16;  // elements per range at least
  const float* src = f32->data();
  quorvel::parallel::for_ranges(bands, std::max<std::size_t>(1, GRAIN / band_elems), [&](std::size_t b, std::size_t e) {
    std::vector<float> band = host::tensor::storage<float>(band_elems);
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t r0 = k * band_rows, r1 = std::min(cols, r0 + band_rows);
      transpose_rows(src, rows, cols, r0, r1, band.data());
      std::uint8_t* out = dst + r0 * row_bytes;
      const std::size_t n = (r1 - r0) * rows;
      switch (s) {
        case Storage::Q8_0:
          ggml_quantize_chunk(GGML_TYPE_Q8_0, band.data(), out, 0, static_cast<std::int64_t>(r1 - r0),
                              static_cast<std::int64_t>(rows), nullptr);
          break;
        case Storage::F16: to_f16(band.data(), reinterpret_cast<std::uint16_t*>(out), n); break;
        case Storage::F32: std::memcpy(out, band.data(), n * 4); break;
      }
    }
  });
}

// Writes one weight into its resident tensor in the storage chosen for it
// (`transposed`: the transpose of `t`): in place when the buffer is host
// memory, else through one staged copy. The conversion is split across
// threads by rows. Returns the bytes stored.
std::size_t store_weight(ggml_tensor* g, const HostTensor& t, Storage s, bool transposed) {
  const std::size_t bytes = ggml_nbytes(g);
  if (bytes == 0) return 0;
  if (transposed) {
    const bool in_place = ggml_backend_buffer_is_host(g->buffer) && g->data != nullptr;
    std::vector<std::uint8_t> staged;
    if (!in_place) staged.resize(bytes);
    store_transposed(in_place ? static_cast<std::uint8_t*>(g->data) : staged.data(), bytes, t, s);
    if (!in_place) ggml::tensor_set(g, staged.data(), bytes);
    return bytes;
  }
  const std::vector<float>* f32 = t.get_if<float>();
  std::vector<float> widened;
  if (f32 == nullptr) {
    widened = t.as_f32().to_vector();
    f32 = &widened;
  }
  const float* src = f32->data();
  const std::size_t n = f32->size();
  const bool in_place = ggml_backend_buffer_is_host(g->buffer) && g->data != nullptr;
  std::vector<std::uint8_t> staged;
  if (!in_place) staged.resize(bytes);
  auto* dst = in_place ? static_cast<std::uint8_t*>(g->data) : staged.data();
  constexpr std::size_t GRAIN = std::size_t{1} << 16;  // elements per range at least
  switch (s) {
    case Storage::Q8_0: {
      const auto rows = static_cast<std::size_t>(t.shape[0]);
      const auto cols = static_cast<std::size_t>(t.shape[1]);
      if (rows * ggml_row_size(GGML_TYPE_Q8_0, static_cast<std::int64_t>(cols)) != bytes)
        throw Error::internal(fmt::format("q8_0 weight {} vs {} bytes", shape_text(t.shape), bytes));
      quorvel::parallel::for_ranges(rows, std::max<std::size_t>(1, GRAIN / cols), [&](std::size_t r0, std::size_t r1) {
        ggml_quantize_chunk(GGML_TYPE_Q8_0, src, dst, static_cast<std::int64_t>(r0 * cols),
                            static_cast<std::int64_t>(r1 - r0), static_cast<std::int64_t>(cols), nullptr);
      });
      break;
    }
    case Storage::F16: {
      if (n * 2 != bytes) throw Error::internal(fmt::format("f16 weight {} vs {} bytes", shape_text(t.shape), bytes));
      auto* h = reinterpret_cast<std::uint16_t*>(dst);
      quorvel::parallel::for_ranges(n, GRAIN, [&](std::size_t b, std::size_t e) { to_f16(src + b, h + b, e - b); });
      break;
    }
    case Storage::F32: {
      if (n * 4 != bytes) throw Error::internal(fmt::format("f32 weight {} vs {} bytes", shape_text(t.shape), bytes));
      quorvel::parallel::for_ranges(n, GRAIN, [&](std::size_t b, std::size_t e) {
        std::memcpy(dst + b * 4, src + b, (e - b) * 4);
      });
      break;
    }
  }
  if (!in_place) ggml::tensor_set(g, staged.data(), bytes);
  return bytes;
}

}  // namespace

// ---- owned ggml resources ----

void Weights::release() noexcept {
  buffer.reset();
  ctx.reset();
  cpu_buffer.reset();
  cpu_ctx.reset();
  tensors.clear();
}

// ---- weights ----

std::unordered_set<std::string> mul_mat_weights(const ir::Graph& graph, backend::WeightPrecision precision,
                                                const Transposes& deferred) {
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
    if (other.count(c) == 0 && (graph.initializers.count(c) != 0 || deferred.count(c) != 0)) f.insert(c);
  return f;
}

std::unordered_set<std::string> resident_only_weights(const ir::Graph& graph, const Weights& weights,
                                                      const Transposes& deferred) {
  std::unordered_set<std::string> candidates, other;
  for (const auto& node : graph.nodes) {
    const bool transposed = (node.op_type == "MatMul" && node.attr_i("__b_transposed", 0) != 0) ||
                            (node.op_type == "Gemm" && node.attr_i("transB", 0) != 0);
    for (std::size_t i = 0; i < node.inputs.size(); ++i)
      if (!node.inputs[i].empty()) (transposed && i == 1 ? candidates : other).insert(node.inputs[i]);
    for (auto& c : node.captures()) other.insert(std::move(c));
  }
  for (const auto& o : graph.outputs) other.insert(o.name);
  for (const auto& i : graph.inputs) other.insert(i.name);
  std::unordered_set<std::string> out;
  for (const auto& c : candidates) {
    if (other.count(c) != 0 || (graph.initializers.count(c) == 0 && deferred.count(c) == 0)) continue;
    // An f64 weight's products run on the host in f64: its host copy stays.
    const auto init = graph.initializers.find(c);
    if (init != graph.initializers.end() && init->second->get_if<float>() == nullptr) continue;
    const auto it = weights.tensors.find(c);
    if (it != weights.tensors.end() && it->second.numel() >= RESIDENT_ONLY_MIN_ELEMENTS) out.insert(c);
  }
  return out;
}

std::string_view storage_name(Storage s) noexcept {
  switch (s) {
    case Storage::F16: return "f16";
    case Storage::Q8_0: return "q8_0";
    case Storage::F32: break;
  }
  return "f32";
}

ValueRange value_range(const HostTensor& t) {
  ValueRange r;
  std::mutex m;
  const auto scan = [&](const auto* v, std::size_t n) {
    constexpr std::size_t GRAIN = std::size_t{1} << 16;
    quorvel::parallel::for_ranges(n, GRAIN, [&](std::size_t b, std::size_t e) {
      double largest = 0;
      bool non_finite = false;
      for (std::size_t i = b; i < e; ++i) {
        const double a = std::fabs(static_cast<double>(v[i]));
        if (!std::isfinite(a))
          non_finite = true;
        else if (a > largest)
          largest = a;
      }
      const std::lock_guard<std::mutex> hold(m);
      r.largest = std::max(r.largest, largest);
      r.non_finite = r.non_finite || non_finite;
    });
  };
  if (const auto* f = t.get_if<float>()) scan(f->data(), f->size());
  else if (const auto* d = t.get_if<double>()) scan(d->data(), d->size());
  return r;
}

bool fits(const ValueRange& r, Storage s) noexcept {
  const auto f16_finite = [](double v) {
    return (host::tensor::f32_to_f16(static_cast<float>(v)) & 0x7c00) != 0x7c00;
  };
  switch (s) {
    // Infinities and NaN keep their meaning in f16; a finite value that
    // rounds beyond 65504 would become infinite.
    case Storage::F16: return f16_finite(r.largest);
    // A block's scale, its largest magnitude / 127, is stored in f16; an
    // infinity or NaN in a block spoils the whole block.
    case Storage::Q8_0: return !r.non_finite && f16_finite(static_cast<float>(r.largest) / 127.0f);
    case Storage::F32: break;
  }
  return true;
}

Storage weight_storage(backend::WeightPrecision precision, bool narrowable, const Shape& shape) {
  if (precision == backend::WeightPrecision::F32 || !narrowable) return Storage::F32;
  if (precision == backend::WeightPrecision::Q8_0 && shape.size() == 2 && shape[1] % 32 == 0) return Storage::Q8_0;
  return Storage::F16;
}

std::uint64_t approx_weight_bytes(const ir::Graph& graph, const Transposes& deferred) {
  std::uint64_t total = 0;
  std::vector<const HostTensor*> all;
  for (const auto& [name, t] : graph.initializers) all.push_back(t.get());
  for (const auto& [name, t] : deferred) all.push_back(t.get());
  for (const HostTensor* t : all) {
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

namespace {

// One weight as it will be stored; a deferred transpose comes with the
// shape it is stored in. `wanted` is the narrower storage its values do not
// fit (then `storage` is f32).
struct Planned {
  std::string name;
  TensorPtr t;
  bool transposed = false;
  Shape shape;
  Storage storage = Storage::F32;
  std::optional<Storage> wanted = std::nullopt;
  ValueRange range = {};
};

// The weights in name order, each with its storage.
std::vector<Planned> plan_weights(const ir::Graph& graph, const std::unordered_set<std::string>& narrowable,
                                  backend::WeightPrecision precision, const Transposes& deferred) {
  std::vector<Planned> list;
  for (const auto& [name, t] : graph.initializers)
    if (is_float_data(*t) && t->rank() <= 4 && t->numel() > 0) list.push_back(Planned{name, t, false, t->shape});
  for (const auto& [name, t] : deferred)
    if (graph.initializers.count(name) == 0 && t->rank() == 2 && t->get_if<float>() != nullptr && t->numel() > 0)
      list.push_back(Planned{name, t, true, Shape{t->shape[1], t->shape[0]}});
  std::sort(list.begin(), list.end(), [](const Planned& a, const Planned& b) { return a.name < b.name; });
  for (Planned& item : list) {
    item.storage = weight_storage(precision, narrowable.count(item.name) != 0, item.shape);
    if (item.storage == Storage::F32) continue;
    item.range = value_range(*item.t);
    if (!fits(item.range, item.storage)) {
      item.wanted = item.storage;
      item.storage = Storage::F32;
    }
  }
  return list;
}

// The tensor header of one weight in `ctx`.
DeviceTensor weight_header(ggml_context* ctx, const Planned& item) {
  switch (item.storage) {
    case Storage::Q8_0: return ggml::new_tensor_typed(ctx, GGML_TYPE_Q8_0, item.shape);
    case Storage::F16: return ggml::new_tensor(ctx, ir::DType::F16, item.shape);
    case Storage::F32: break;
  }
  return ggml::new_tensor(ctx, ir::DType::F32, item.shape);
}

ggml::Context header_context(std::size_t tensors) {
  const std::size_t overhead = ggml_tensor_overhead();
  if (tensors + 1 > std::numeric_limits<std::size_t>::max() / overhead) throw Error::ggml("ggml_init for weights failed");
  return ggml::new_context((tensors + 1) * overhead, "ggml_init for weights failed");
}

// For each weight: true when `device` cannot hold it (backend::holds).
std::vector<bool> beyond(ggml_backend* device, const std::vector<Planned>& list) {
  std::vector<bool> out(list.size(), false);
  if (list.empty()) return out;
  ggml::Context probe = header_context(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    out[i] = !backend::holds(device, weight_header(probe.get(), list[i]).tensor);
  return out;
}

}  // namespace

std::uint64_t unbindable_weight_bytes(const ir::Graph& graph, ggml_backend* device,
                                      const std::unordered_set<std::string>& narrowable,
                                      backend::WeightPrecision precision, const Transposes& deferred) {
  const std::vector<Planned> list = plan_weights(graph, narrowable, precision, deferred);
  const std::vector<bool> out = beyond(device, list);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (out[i]) total += 2 * static_cast<std::uint64_t>(list[i].t->numel());
  return total;
}

Weights upload_weights(const ir::Graph& graph, ggml_backend* device, ggml_backend* cpu,
                       const std::unordered_set<std::string>& narrowable, backend::WeightPrecision precision,
                       const std::string& backend_name, const Transposes& deferred) {
  const std::vector<Planned> list = plan_weights(graph, narrowable, precision, deferred);
  // Weights the device cannot hold stay in the CPU backend's memory, where
  // the scheduler runs their readers.
  const std::vector<bool> on_cpu = device == cpu ? std::vector<bool>(list.size(), false) : beyond(device, list);
  const auto n_cpu = static_cast<std::size_t>(std::count(on_cpu.begin(), on_cpu.end(), true));

  Weights w;
  w.ctx = header_context(list.size() - n_cpu);
  if (n_cpu > 0) w.cpu_ctx = header_context(n_cpu);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DeviceTensor d = weight_header(on_cpu[i] ? w.cpu_ctx.get() : w.ctx.get(), list[i]);
    ggml::set_name(d.tensor, list[i].name);
    w.tensors.emplace(list[i].name, d);
  }

  const auto allocate = [&](ggml_context* ctx, ggml_backend* on, const char* failure) {
    ggml_backend_buffer_ptr b(ggml_backend_alloc_ctx_tensors(ctx, on));
    if (b == nullptr) {
      w.release();
      throw Error::ggml(failure);
    }
    if (ggml_backend_buffer_is_host(b.get()))
      host::tensor::advise_huge_pages(ggml_backend_buffer_get_base(b.get()), ggml_backend_buffer_get_size(b.get()));
    return b;
  };
  if (list.size() > n_cpu)
    w.buffer = allocate(w.ctx.get(), device, "could not allocate the weight buffer on the primary backend");
  if (n_cpu > 0) w.cpu_buffer = allocate(w.cpu_ctx.get(), cpu, "could not allocate the weight buffer on the cpu backend");

  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& name = list[i].name;
    const Shape& shape = list[i].shape;
    const Storage s = list[i].storage;
    const std::size_t bytes = store_weight(w.tensors.at(name).tensor, *list[i].t, s, list[i].transposed);
    if (s == Storage::Q8_0)
      QV_TRACE(TARGET, "weight quantised q8_0", {"name", name}, {"rows", shape[0]}, {"cols", shape[1]},
               {"bytes", bytes});
    w.bytes += bytes;
    if (s != Storage::F32) {
      w.f16 += 1;
      w.f16_bytes += bytes;
    }
    if (list[i].wanted)
      QV_WARN(TARGET, "weight kept in f32, its values beyond the narrower storage", {"name", name},
              {"storage", storage_name(*list[i].wanted)}, {"largest", list[i].range.largest},
              {"non_finite", list[i].range.non_finite});
    if (on_cpu[i]) {
      w.cpu_held += 1;
      QV_INFO(TARGET, "weight kept on the cpu backend", {"name", name}, {"shape", shape_text(shape)},
              {"bytes", logging::bytes(bytes)}, {"beyond", backend_name});
    }
    QV_TRACE(TARGET, "weight uploaded", {"name", name}, {"shape", shape_text(shape)}, {"bytes", bytes},
             {"storage", storage_name(s)});
  }

  QV_INFO(TARGET, "weights resident", {"n", list.size()}, {"bytes", logging::bytes(w.bytes)},
          {"f16_bytes", logging::bytes(w.f16_bytes)}, {"f16", w.f16}, {"backend", backend_name},
          {"on_cpu", w.cpu_held});
  return w;
}

// ---- the program ----

std::shared_ptr<Program> Program::compile(std::string name, ir::Graph graph,
                                          std::shared_ptr<backend::Backend> backend) {
  for (const auto* list : {&graph.inputs, &graph.outputs})
    for (const auto& d : *list)
      if (d.sequence) throw Error::unsupported("sequence-valued external graph inputs or outputs");

  const exit_guard::DeviceWork work(backend->backends.size() > 1, "a compilation for the device");
  const auto t0 = std::chrono::steady_clock::now();
  logging::Span span(logging::Level::Info, TARGET, "compile", {{"graph", name}});

  // Built in place: if anything below throws, the program's destructor
  // releases what was made so far.
  std::shared_ptr<Program> p(new Program(), &lock::delete_unless_forked_without_handlers<Program>);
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
  Transposes deferred;
  const std::size_t transposed = pretranspose_weights(g, &deferred);

  for (const auto& node : g.nodes)
    if (node.op_type == "MatMulInteger" || node.op_type == "DynamicQuantizeLinear")
      throw Error::unsupported(fmt::format(
          "{}: quantised pattern not recognised (see exec::fusion::fuse_dynamic_quant_matmul)", node.text()));

  prune_constants(g);
  const std::size_t nodes_out = g.nodes.size();

  const std::uint64_t approx = approx_weight_bytes(g, deferred);
  const std::unordered_set<std::string> narrowable = mul_mat_weights(g, opts.weights, deferred);
  // Weights the GPU cannot hold stay on the CPU backend with their readers,
  // so they count for nothing toward the GPU.
  const std::uint64_t unbindable =
      p->backend->has_gpu && opts.gpu_min_weight_bytes > 0
          ? unbindable_weight_bytes(g, p->backend->primary_backend, narrowable, opts.weights, deferred)
          : 0;
  // A backend made by a parent process leaves its GPU alone here.
  const bool gpu = p->backend->has_gpu && !p->backend->inherited();
  if (use_gpu(gpu, approx - std::min(approx, unbindable), opts.gpu_min_weight_bytes)) {
    p->device = p->backend->primary_backend;
    p->device_name = p->backend->primary;
  } else {
    p->device = p->backend->cpu();
    p->device_name = "CPU";
  }
  QV_INFO(TARGET, "program device", {"device", p->device_name}, {"approx_weight_bytes", logging::bytes(approx)},
          {"gpu_min", logging::bytes(opts.gpu_min_weight_bytes)}, {"beyond_gpu", logging::bytes(unbindable)});

  p->weights = upload_weights(g, p->device, p->backend->cpu(), narrowable, opts.weights, p->backend->primary, deferred);
  p->resident_only = resident_only_weights(g, p->weights, deferred);
  for (const auto& name : p->resident_only) g.initializers.erase(name);
  // The transposes that a call may still read on the host.
  make_transposes(g, deferred, p->resident_only);
  if (!p->resident_only.empty()) malloc_trim(0);  // hand the dropped host copies back to the system
  QV_INFO(TARGET, "host copies dropped", {"n", p->resident_only.size()});

  if (p->device == p->backend->cpu() && !opts.profile) {
    p->galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(p->device)));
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

namespace {

// Whether calls of `p` may compute on a device other than the CPU. A
// program on the CPU backend reaches the other devices only through the
// scheduler, which it uses when it has no graph allocator of its own.
bool on_device(const Program& p) {
  const backend::Backend& be = *p.backend;
  return be.backends.size() > 1 && !(p.device == be.cpu() && p.galloc != nullptr);
}

// Refuses a call in a forked child that would compute on a device other
// than the CPU: the device's context (its driver's threads, its queues and
// fences) stays behind in the parent, and a call would wait for ever.
void check_process(const Program& p) {
  const backend::Backend& be = *p.backend;
  if (!be.inherited() || !on_device(p)) return;
  throw Error::ggml(fmt::format(
      "the {} device context is not usable after fork (the session was made in process {}, this is process {}); "
      "a forked child computes on the cpu device only",
      be.primary, be.pid, getpid()));
}

// Runs `body` under the backend's run lock, on one of the process's compute
// threads (graph building included, so that thread's OpenMP team stays
// warm), while the caller sleeps.
void run_queued(const Program& p, const std::function<void()>& body) {
  if (lock::forked_without_handlers()) {
    // Every call is refused in such a process, so none changes the program
    // here: it is read without the backend's run lock, which a thread of
    // the parent may have held at the fork.
    check_process(p);
    lock::check_forked_without_handlers();
  }
  backend::Backend& be = *p.backend;
  be.run_lock.with([&] {
    check_process(p);  // reads the allocator, which calls change
    const bool device = on_device(p);
    pool::ComputePool::run(
        [&] {
          const exit_guard::DeviceWork work(device, "a call on the device");
          body();
        },
        be.options.threads);
  });
}

}  // namespace

std::vector<HostTensor> Program::run(std::vector<input::InputRef> inputs) const {
  std::vector<HostTensor> out;
  run_queued(*this, [&] { out = runtime::run_locked(*this, std::move(inputs)); });
  return out;
}

void Program::run(std::vector<input::InputRef> inputs, output::Sink& sink) const {
  run_queued(*this, [&] { runtime::run_locked(*this, std::move(inputs), &sink); });
}

bool Program::renew_allocator() const noexcept {
  ggml_gallocr_t fresh = ggml_gallocr_new(ggml_backend_get_default_buffer_type(device));
  if (fresh == nullptr) return false;
  // A graph kept for the next calls lives in the old buffer.
  replay.recorded.reset();
  galloc.reset(fresh);
  return true;
}

Program::~Program() {
  const bool uses_device = backend != nullptr && device != nullptr && on_device(*this);
  const exit_guard::DeviceWork work(uses_device, "a program's release", false);
  if (uses_device && device != backend->cpu() && backend::left_alone(*backend)) {
    // Made by a parent process on its device, or released as the process
    // exits: the weights and kept inputs there stay as they are (their
    // host-side headers go).
    (void)weights.buffer.release();
    for (auto& [name, entry] : sticky_cache.entries) (void)entry.buffer.release();
  }
  // ggml resources first, while the backend they live on is certainly alive.
  replay.recorded.reset();
  galloc.reset();
  weights.release();
  sticky_cache.entries.clear();
  std::free(spare_run_memory.block);
}

}  // namespace quorvel::exec::program
