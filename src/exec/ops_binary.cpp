#include "exec/ops_binary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/ggml.h"
#include "exec/program.h"
#include "host/broadcast.h"
#include "host/eval.h"

namespace quorvel::exec::ops_binary {

namespace {

using error::Error;
using host::tensor::HostTensor;
using host::tensor::shape_text;
using runtime::In;
using runtime::Ins;
using runtime::Run;
using value::Value;

// Tensor headers one lowering adds at most (the helpers check again).
constexpr std::size_t ROOM = 32;

using UnaryFn = ggml_tensor* (*)(ggml_context*, ggml_tensor*);

struct Unary {
  std::string_view op;
  UnaryFn fn;
};

constexpr std::array<Unary, 12> UNARY = {{{"Exp", ggml_exp},
                                          {"Log", ggml_log},
                                          {"Sin", ggml_sin},
                                          {"Cos", ggml_cos},
                                          {"Neg", ggml_neg},
                                          {"Abs", ggml_abs},
                                          {"Sqrt", ggml_sqrt},
                                          {"Relu", ggml_relu},
                                          {"Tanh", ggml_tanh},
                                          {"Sigmoid", ggml_sigmoid},
                                          {"GeluErf", ggml_gelu_erf},
                                          {"Elu", ggml_elu}}};

UnaryFn unary_fn(std::string_view op) noexcept {
  for (const auto& u : UNARY)
    if (u.op == op) return u.fn;
  return nullptr;
}

bool is_arith(std::string_view op) noexcept { return op == "Add" || op == "Sub" || op == "Mul" || op == "Div"; }

// A data input as an f32 device tensor whose ggml extents are its logical
// dimensions. Empty and oversized inputs decline before anything is uploaded.
DeviceTensor operand(Run& run, const In& in) {
  ggml::check_extent(in.value.shape());
  const DeviceTensor t = run.dev_f32(in);
  if (t.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(t.tensor->type), in.name));
  return ggml::conform(run.ctx, t);
}

// ---- exact element picks (ggml custom operations) ----
//
// ggml's arithmetic cannot select without touching the branch not taken
// (0 * Inf is NaN) and its clamp turns NaN into the upper bound. These two
// kernels pick values instead; they run on the CPU backend's threads, each
// thread taking a contiguous range of rows.

std::pair<std::int64_t, std::int64_t> share(std::int64_t n, int ith, int nth) {
  const std::int64_t per = (n + nth - 1) / nth;
  const std::int64_t lo = std::min<std::int64_t>(per * ith, n);
  return {lo, std::min<std::int64_t>(lo + per, n)};
}

// The start of row (i1, i2, i3) of a source that broadcasts over `dst`
// (each of its extents is 1 or the destination's).
const char* src_row(const ggml_tensor* t, std::int64_t i1, std::int64_t i2, std::int64_t i3) {
  return static_cast<const char*>(t->data) + (i1 % t->ne[1]) * t->nb[1] + (i2 % t->ne[2]) * t->nb[2] +
         (i3 % t->ne[3]) * t->nb[3];
}

// dst = src[0] != 0 ? src[1] : src[2], element by element, each source
// broadcast over dst.
void select_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* c = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* y = dst->src[2];
  const std::int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
  const auto [r0, r1] = share(ne1 * ne2 * dst->ne[3], ith, nth);
  const std::size_t sc = c->ne[0] == 1 ? 0 : c->nb[0];
  const std::size_t sx = x->ne[0] == 1 ? 0 : x->nb[0];
  const std::size_t sy = y->ne[0] == 1 ? 0 : y->nb[0];
  const bool dense = sc == sizeof(float) && sx == sizeof(float) && sy == sizeof(float);
  for (std::int64_t r = r0; r < r1; ++r) {
    const std::int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
    float* o = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                        i3 * dst->nb[3]);
    const char* pc = src_row(c, i1, i2, i3);
    const char* px = src_row(x, i1, i2, i3);
    const char* py = src_row(y, i1, i2, i3);
    if (dense) {
      const auto* fc = reinterpret_cast<const float*>(pc);
      const auto* fx = reinterpret_cast<const float*>(px);
      const auto* fy = reinterpret_cast<const float*>(py);
      for (std::int64_t i = 0; i < ne0; ++i) o[i] = fc[i] != 0.0f ? fx[i] : fy[i];
    } else {
      for (std::int64_t i = 0; i < ne0; ++i) {
        float cv, xv, yv;
        std::memcpy(&cv, pc + static_cast<std::size_t>(i) * sc, sizeof cv);
        std::memcpy(&xv, px + static_cast<std::size_t>(i) * sx, sizeof xv);
        std::memcpy(&yv, py + static_cast<std::size_t>(i) * sy, sizeof yv);
        o[i] = cv != 0.0f ? xv : yv;
      }
    }
  }
}

// dst = v < b[0] ? b[2] : (v > b[1] ? b[3] : v) over the contiguous src[0],
// with b = src[1]; NaN fails both tests and stays NaN.
void clip_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const auto* x = static_cast<const float*>(dst->src[0]->data);
  const auto* b = static_cast<const float*>(dst->src[1]->data);
  auto* o = static_cast<float*>(dst->data);
  const float below = b[0], above = b[1], lo = b[2], hi = b[3];
  const auto [i0, i1] = share(ggml_nelements(dst), ith, nth);
  for (std::int64_t i = i0; i < i1; ++i) {
    const float v = x[i];
    o[i] = v < below ? lo : (v > above ? hi : v);
  }
}

// erf(x) for a contiguous f32 src[0], by Abramowitz and Stegun 7.1.26 (the
// host's formula, absolute error below 1.5e-7) with a polynomial exp, four
// lanes at a time: one pass where the ggml formulation takes eleven.
// erf(+-0) = +-0, erf(+-inf) = +-1, erf(NaN) = NaN.
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));

F4 splat(float v) { return F4{v, v, v, v}; }

// exp(a) for a <= 0 (Cephes expf: range reduction by ln 2, degree-5
// polynomial, scaling by 2^n); arguments below -87.3, and NaN, give about
// 1e-38, so that every lane converts to a small integer.
F4 exp_nonpositive(F4 a) {
  a = a >= splat(-87.3f) ? a : splat(-87.3f);
  const F4 z = a * splat(1.44269504f) + splat(0.5f);
  F4 n = __builtin_convertvector(__builtin_convertvector(z, I4), F4);
  n = n > z ? n - splat(1.0f) : n;
  const F4 r = a - n * splat(0.693359375f) - n * splat(-2.12194440e-4f);
  F4 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * r * r + r + splat(1.0f);
  const I4 bits = (__builtin_convertvector(n, I4) + 127) << 23;
  F4 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

F4 erf4(F4 x) {
  const F4 ax = x < splat(0.0f) ? -x : x;
  const F4 t = splat(1.0f) / (splat(1.0f) + splat(0.3275911f) * ax);
  F4 p = splat(1.061405429f);
  p = p * t + splat(-1.453152027f);
  p = p * t + splat(1.421413741f);
  p = p * t + splat(-0.284496736f);
  p = p * t + splat(0.254829592f);
  p = p * t;
  const F4 y = splat(1.0f) - p * exp_nonpositive(-(x * x));
  const F4 r = x < splat(0.0f) ? -y : y;
  return x == splat(0.0f) ? x : r;
}

void erf_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const auto* x = static_cast<const float*>(dst->src[0]->data);
  auto* o = static_cast<float*>(dst->data);
  const std::int64_t n = ggml_nelements(dst);
  const std::int64_t lanes = (n + 3) / 4;
  const auto [l0, l1] = share(lanes, ith, nth);
  for (std::int64_t l = l0; l < l1; ++l) {
    const std::int64_t i = l * 4;
    const std::int64_t k = std::min<std::int64_t>(4, n - i);
    F4 v = splat(0.0f);
    std::memcpy(&v, x + i, static_cast<std::size_t>(k) * sizeof(float));
    const F4 r = erf4(v);
    std::memcpy(o + i, &r, static_cast<std::size_t>(k) * sizeof(float));
  }
}

// True when the run's program computes on the CPU backend, where the
// kernels above run without leaving the device.
bool on_cpu(const Run& run) { return run.program.device == run.program.backend->cpu(); }

DeviceTensor erf_node(Run& run, const ir::Node& node, const Ins& inputs) {
  const DeviceTensor x = operand(run, need(node, inputs, 0));
  if (!on_cpu(run)) return erf_approx(run.ctx, x);
  const DeviceTensor c = ggml::contig(run.ctx, x);
  const ggml::Ne ne = ggml::ne(c.tensor);
  std::array<ggml_tensor*, 1> args = {c.tensor};
  ggml::ensure_room(run.ctx);
  return ggml::dev(ggml_custom_4d(run.ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(), 1, erf_kernel,
                                  GGML_N_TASKS_MAX, nullptr),
                   x.shape());
}

// ---- lowerings of the dispatch table ----

DeviceTensor arith(Run& run, const ir::Node& node, const Ins& inputs) {
  const In& a = need(node, inputs, 0);
  const In& b = need(node, inputs, 1);
  const Shape out = host::broadcast::broadcast_shapes(a.value.shape(), b.value.shape());
  ggml::check_extent(out);
  const DeviceTensor x = operand(run, a);
  const DeviceTensor y = operand(run, b);
  return binary(run, node.op_type, x, y, out);
}

DeviceTensor unary(Run& run, const ir::Node& node, const Ins& inputs, UnaryFn fn) {
  if (node.op_type == "Elu") {
    const float alpha = node.attr_f("alpha", 1.0f);
    if (!(std::fabs(alpha - 1.0f) <= 1e-6f)) throw Error::unsupported("Elu with alpha != 1");
  }
  const DeviceTensor x = operand(run, need(node, inputs, 0));
  const DeviceTensor c = ggml::contig(run.ctx, x);
  ggml::ensure_room(run.ctx);
  return ggml::dev(fn(run.ctx, c.tensor), x.shape());
}

DeviceTensor reciprocal(Run& run, const ir::Node& node, const Ins& inputs) {
  const DeviceTensor c = ggml::contig(run.ctx, operand(run, need(node, inputs, 0)));
  const DeviceTensor one = run.scalar(1.0f);
  const DeviceTensor o = ggml::repeat_to(run.ctx, one, c.shape());
  ggml::ensure_room(run.ctx);
  return ggml::dev(ggml_div(run.ctx, o.tensor, c.tensor), c.shape());
}

DeviceTensor layer_norm_node(Run& run, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  const In& si = need(node, inputs, 1);
  const std::optional<In>& bi = inputs.size() > 2 ? inputs[2] : std::nullopt;
  const float epsilon = node.attr_f("epsilon", 1e-5f);
  const std::size_t axis = host::eval::norm_axis(node.attr_i("axis", -1), std::max<std::size_t>(xi.value.rank(), 1));
  const Shape xs = xi.value.shape();
  std::uint64_t d = 1;
  for (std::size_t i = axis; i < xs.size(); ++i) d *= xs[i];
  // The host reads the first d values of a longer bias; leave that to it.
  if (bi && host::tensor::numel_of(bi->value.shape()) != d)
    throw Error::unsupported(fmt::format("layernorm bias {} for {} values", shape_text(bi->value.shape()), d));
  const DeviceTensor x = operand(run, xi);
  const DeviceTensor scale = operand(run, si);
  std::optional<DeviceTensor> bias;
  if (bi) bias = operand(run, *bi);
  return layer_norm(run.ctx, x, scale, bias, axis, epsilon);
}

DeviceTensor reduce_node(Run& run, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  std::vector<std::int64_t> axes;
  if (inputs.size() > 1 && inputs[1]) {
    axes = run.host_param(*inputs[1], "reduce axes")->as_i64().to_vector();
  } else if (auto a = node.attr_ints("axes")) {
    axes = std::move(*a);
  }
  if (axes.size() != 1) throw Error::unsupported(fmt::format("{} over {} axes", node.op_type, axes.size()));
  const std::size_t axis = host::eval::norm_axis(axes[0], std::max<std::size_t>(xi.value.rank(), 1));
  const bool keepdims = node.attr_i("keepdims", 1) != 0;
  const DeviceTensor x = operand(run, xi);
  return reduce_last(run.ctx, node.op_type, x, axis, keepdims);
}

// A Clip bound: the one-element input when present, else the attribute of
// the opsets before 11, else `def`.
double clip_bound(Run& run, const ir::Node& node, const Ins& inputs, std::size_t pos, std::string_view attr,
                  std::string_view what, float def) {
  if (inputs.size() > pos && inputs[pos]) return run.host_param(*inputs[pos], what)->scalar_f64();
  return static_cast<double>(node.attr_f(attr, def));
}

DeviceTensor clip_node(Run& run, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  constexpr float INF = std::numeric_limits<float>::infinity();
  const double lo = clip_bound(run, node, inputs, 1, "min", "clip min", -INF);
  const double hi = clip_bound(run, node, inputs, 2, "max", "clip max", INF);
  // The host refuses NaN and crossed bounds; let it say so.
  if (std::isnan(lo) || std::isnan(hi) || lo > hi)
    throw Error::unsupported(fmt::format("Clip bounds {} and {}", lo, hi));
  return clip(run, operand(run, xi), lo, hi);
}

bool float_target(ir::DType t) noexcept {
  return t == ir::DType::F32 || t == ir::DType::F16 || t == ir::DType::F64;
}

Value cast_node(Run& run, const ir::Node& node, const Ins& inputs) {
  const std::int64_t to = node.attr_i("to", 1);
  if (to < 0 || to > std::numeric_limits<std::uint32_t>::max())
    throw Error::unsupported(fmt::format("tensor element type {}", to));
  const ir::DType target = ir::DType::from_onnx(static_cast<std::uint32_t>(to));
  if (!float_target(target)) throw Error::unsupported("cast to int on device");
  const In& in = need(node, inputs, 0);
  const bool half = target == ir::DType::F16;
  if (!in.value.is_device()) {
    // f16 values are held as f32 rounded to f16 precision, as on the host.
    HostTensor t = in.value.host()->cast(half ? ir::DType::F16 : ir::DType::F32);
    return t.rank() >= 1 ? Value::staged_of(std::move(t)) : Value::host_of(std::move(t));
  }
  if (!half) return in.value;
  const DeviceTensor x = operand(run, in);
  const DeviceTensor c = ggml::contig(run.ctx, x);
  ggml::ensure_room(run.ctx, 2);
  ggml_tensor* h = ggml_cast(run.ctx, c.tensor, GGML_TYPE_F16);
  DeviceTensor r = ggml::dev(ggml_cast(run.ctx, h, GGML_TYPE_F32), x.shape());
  ggml::set_name(r.tensor, node.outputs[0]);
  return Value::device_of(r);
}

}  // namespace

// ---- shared operations ----

const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) {
  if (i >= inputs.size() || !inputs[i]) throw Error::model(fmt::format("{}: missing input {}", node.text(), i));
  return *inputs[i];
}

std::pair<DeviceTensor, DeviceTensor> broadcast_pair(Run& run, const DeviceTensor& x, const DeviceTensor& y,
                                                     const Shape& out) {
  ggml_context* ctx = run.ctx;
  DeviceTensor xx = x.shape() == out ? x : ggml::repeat_to(ctx, ggml::contig(ctx, x), out);
  DeviceTensor yy = host::broadcast::broadcasts_into(y.shape(), out) ? y : ggml::repeat_to(ctx, ggml::contig(ctx, y), out);
  return {ggml::dense_rows(ctx, xx), ggml::dense_rows(ctx, yy)};
}

DeviceTensor binary(Run& run, std::string_view op, const DeviceTensor& a, const DeviceTensor& b, const Shape& out) {
  ggml::check_extent(out);
  ggml::ensure_room(run.ctx, ROOM);
  const DeviceTensor ca = ggml::conform(run.ctx, a);
  const DeviceTensor cb = ggml::conform(run.ctx, b);
  const bool swap = ca.shape() != out && cb.shape() == out && (op == "Add" || op == "Mul");
  const auto [x, y] = broadcast_pair(run, swap ? cb : ca, swap ? ca : cb, out);
  if (x.tensor->type != GGML_TYPE_F32 || y.tensor->type != GGML_TYPE_F32 || ggml::ne(x.tensor) != ggml::ne_of(out) ||
      !ggml::can_repeat(y.tensor, x.tensor))
    throw Error::unsupported(fmt::format("{} of {} and {} into {} on device", op, shape_text(a.shape()),
                                         shape_text(b.shape()), shape_text(out)));
  ggml_tensor* t = nullptr;
  if (op == "Add") t = ggml_add(run.ctx, x.tensor, y.tensor);
  else if (op == "Sub") t = ggml_sub(run.ctx, x.tensor, y.tensor);
  else if (op == "Mul") t = ggml_mul(run.ctx, x.tensor, y.tensor);
  else if (op == "Div") t = ggml_div(run.ctx, x.tensor, y.tensor);
  else throw Error::internal(fmt::format("device binary op {}", op));
  return ggml::dev(t, out);
}

DeviceTensor erf_approx(ggml_context* ctx, const DeviceTensor& x) {
  constexpr float A = 0.147f;
  constexpr float FOUR_OVER_PI = 1.27323949f;
  const DeviceTensor c = ggml::contig(ctx, x);
  ggml::ensure_room(ctx, 12);
  // x^2 (4/pi + a x^2) / (1 + a x^2), with the fraction taken on x^2 capped
  // at 1e20 where it is 1 in f32: inf/inf would give NaN for x = +-inf.
  ggml_tensor* s = ggml_sqr(ctx, c.tensor);
  ggml_tensor* sc = ggml_clamp(ctx, s, 0.0f, 1e20f);
  ggml_tensor* num = ggml_scale_bias(ctx, sc, -A, -FOUR_OVER_PI);
  ggml_tensor* den = ggml_scale_bias(ctx, sc, A, 1.0f);
  ggml_tensor* e = ggml_exp(ctx, ggml_mul(ctx, s, ggml_div(ctx, num, den)));
  ggml_tensor* r = ggml_sqrt(ctx, ggml_scale_bias(ctx, e, -1.0f, 1.0f));
  return ggml::dev(ggml_mul(ctx, r, ggml_sgn(ctx, c.tensor)), x.shape());
}

Shape swap_to_last(std::size_t rank, std::size_t axis) {
  Shape p(rank);
  for (std::size_t i = 0; i < rank; ++i) p[i] = i;
  if (rank > 0 && axis < rank) std::swap(p[axis], p[rank - 1]);
  return p;
}

DeviceTensor softmax(ggml_context* ctx, const DeviceTensor& x, std::size_t axis) {
  const std::size_t r = static_cast<std::size_t>(x.rank);
  ggml::ensure_room(ctx, 4);
  if (r == 0 || axis + 1 == r) {
    const DeviceTensor c = ggml::contig(ctx, x);
    return ggml::dev(ggml_soft_max(ctx, c.tensor), x.shape());
  }
  const Shape p = swap_to_last(r, axis);
  const DeviceTensor y = ggml::contig(ctx, ggml::permute(ctx, x, p));
  const DeviceTensor s = ggml::dev(ggml_soft_max(ctx, y.tensor), y.shape());
  return ggml::permute(ctx, s, p);
}

DeviceTensor layer_norm(ggml_context* ctx, const DeviceTensor& x, const DeviceTensor& scale,
                        const std::optional<DeviceTensor>& bias, std::size_t axis, float epsilon) {
  const Shape xs = x.shape();
  std::size_t d = 1, outer = 1;
  for (std::size_t i = 0; i < xs.size(); ++i) (i >= axis ? d : outer) *= xs[i];
  const bool last = xs.empty() || axis + 1 == xs.size();
  // ggml's norm stops the process for a negative (or NaN) epsilon.
  if (!(epsilon >= 0.0f)) throw Error::unsupported(fmt::format("LayerNormalization epsilon {}", epsilon));
  if (scale.numel() != d) throw Error::shape("layernorm scale size");
  ggml::ensure_room(ctx, 8);
  const DeviceTensor n = last ? ggml::contig(ctx, x) : ggml::reshape(ctx, x, Shape{outer, d});
  ggml_tensor* m = ggml_norm(ctx, n.tensor, epsilon);
  const DeviceTensor s = ggml::reshape(ctx, scale, Shape{d});
  m = ggml_mul(ctx, m, s.tensor);
  if (bias) {
    const DeviceTensor b = ggml::reshape(ctx, *bias, Shape{d});
    m = ggml_add(ctx, m, b.tensor);
  }
  if (last) return ggml::dev(m, xs);
  return ggml::reshape(ctx, ggml::dev(m, Shape{outer, d}), xs);
}

DeviceTensor reduce_last(ggml_context* ctx, std::string_view op, const DeviceTensor& x, std::size_t axis,
                         bool keepdims) {
  const std::size_t r = std::max<std::size_t>(static_cast<std::size_t>(x.rank), 1);
  const Shape full = x.rank == 0 ? Shape{1} : x.shape();
  const DeviceTensor xf = x.rank == 0 ? ggml::dev(x.tensor, full) : x;
  const Shape p = swap_to_last(r, axis);
  const bool last = axis + 1 == r;
  ggml::ensure_room(ctx, 6);
  const DeviceTensor y = ggml::contig(ctx, last ? xf : ggml::permute(ctx, xf, p));
  ggml_tensor* t = op == "ReduceMean" ? ggml_mean(ctx, y.tensor) : ggml_sum_rows(ctx, y.tensor);
  Shape ts = y.shape();
  ts.back() = 1;
  DeviceTensor red = ggml::dev(t, ts);
  if (!last) red = ggml::permute(ctx, red, p);
  Shape out = full;
  out[axis] = 1;
  if (!keepdims) out.erase(out.begin() + static_cast<std::ptrdiff_t>(axis));
  return ggml::reshape(ctx, red, out);
}

DeviceTensor where_(Run& run, const In& cond, const In& x, const In& y) {
  if (cond.value.is_device())
    throw Error::internal(fmt::format("{}: parameter '{}' is on the device", "where condition", cond.name));
  const HostTensor c = *cond.value.host();
  const std::array<Shape, 3> shapes = {c.shape, x.value.shape(), y.value.shape()};
  const Shape out = host::broadcast::broadcast_all(shapes);
  ggml::check_extent(out);
  ggml::check_extent(c.shape);
  const Shape cs = c.shape;
  if (cs.size() > 4) throw Error::unsupported(fmt::format("rank {} on device (max 4): {}", cs.size(), shape_text(cs)));

  const auto cv = c.as_bool();
  std::vector<float> mask(cv.size());
  for (std::size_t i = 0; i < cv.size(); ++i) mask[i] = cv[i] ? 1.0f : 0.0f;
  const DeviceTensor m = run.upload(HostTensor::f32(std::move(mask), cs), "where_c");
  const DeviceTensor xt = operand(run, x);
  const DeviceTensor yt = operand(run, y);

  const ggml::Ne ne = ggml::ne_of(out);
  std::array<ggml_tensor*, 3> args = {m.tensor, xt.tensor, yt.tensor};
  for (ggml_tensor* a : args) {
    for (int k = 0; k < 4; ++k) {
      if (a->type != GGML_TYPE_F32 || (a->ne[k] != 1 && a->ne[k] != ne[k]))
        throw Error::unsupported(fmt::format("Where operand {} does not broadcast to {} on device",
                                             shape_text(std::span<const std::int64_t>(a->ne, 4)), shape_text(out)));
    }
  }
  ggml::ensure_room(run.ctx);
  ggml_tensor* t = ggml_custom_4d(run.ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(),
                                  static_cast<int>(args.size()), select_kernel, GGML_N_TASKS_MAX, nullptr);
  return ggml::dev(t, out);
}

DeviceTensor clip(Run& run, const DeviceTensor& x, double lo, double hi) {
  // The host compares in double: v < lo for an f32 v holds exactly when v is
  // below the smallest float not under lo, and v > hi when v is above the
  // largest float not over hi. The results are the bounds rounded to f32.
  float below = static_cast<float>(lo);
  if (static_cast<double>(below) < lo) below = std::nextafter(below, std::numeric_limits<float>::infinity());
  float above = static_cast<float>(hi);
  if (static_cast<double>(above) > hi) above = std::nextafter(above, -std::numeric_limits<float>::infinity());
  const DeviceTensor b =
      run.upload(HostTensor::f32({below, above, static_cast<float>(lo), static_cast<float>(hi)}, {4}), "clip_bounds");
  const DeviceTensor c = ggml::contig(run.ctx, x);
  if (c.tensor->type != GGML_TYPE_F32) throw Error::unsupported("Clip of a non-f32 tensor on device");
  const ggml::Ne ne = ggml::ne(c.tensor);
  std::array<ggml_tensor*, 2> args = {c.tensor, b.tensor};
  ggml::ensure_room(run.ctx);
  ggml_tensor* t = ggml_custom_4d(run.ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(),
                                  static_cast<int>(args.size()), clip_kernel, GGML_N_TASKS_MAX, nullptr);
  return ggml::dev(t, x.shape());
}

// ---- the emitter ----

std::vector<Value> emit(Run& run, const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  const UnaryFn fn = unary_fn(op);
  const bool known = fn != nullptr || is_arith(op) || op == "Erf" || op == "Reciprocal" || op == "Softmax" ||
                     op == "LayerNormalization" || op == "ReduceSum" || op == "ReduceMean" || op == "Clip" ||
                     op == "Cast" || op == "Where";
  if (!known) throw Error::unsupported(fmt::format("device op {}", op));
  if (node.outputs.empty() || node.outputs[0].empty())
    throw Error::model(fmt::format("{}: no output to write", node.text()));
  ggml::ensure_room(run.ctx, ROOM);

  if (op == "Cast") return {cast_node(run, node, inputs)};

  DeviceTensor r;
  if (is_arith(op)) {
    r = arith(run, node, inputs);
  } else if (fn != nullptr) {
    r = unary(run, node, inputs, fn);
  } else if (op == "Erf") {
    r = erf_node(run, node, inputs);
  } else if (op == "Reciprocal") {
    r = reciprocal(run, node, inputs);
  } else if (op == "Softmax") {
    const In& xi = need(node, inputs, 0);
    const std::size_t axis = host::eval::norm_axis(node.attr_i("axis", -1), std::max<std::size_t>(xi.value.rank(), 1));
    r = softmax(run.ctx, operand(run, xi), axis);
  } else if (op == "LayerNormalization") {
    r = layer_norm_node(run, node, inputs);
  } else if (op == "ReduceSum" || op == "ReduceMean") {
    r = reduce_node(run, node, inputs);
  } else if (op == "Clip") {
    r = clip_node(run, node, inputs);
  } else {
    need(node, inputs, 0);
    need(node, inputs, 1);
    r = where_(run, *inputs[0], *inputs[1], need(node, inputs, 2));
  }
  ggml::set_name(r.tensor, node.outputs[0]);
  return {Value::device_of(r)};
}

}  // namespace quorvel::exec::ops_binary
