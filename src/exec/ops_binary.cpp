#include "exec/ops_binary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/emit.h"
#include "exec/ggml.h"
#include "exec/kernels.h"
#include "exec/norm.h"
#include "exec/reduce.h"
#include "host/broadcast.h"
#include "host/eval.h"
#include "host/eval_nn.h"

namespace quorvel::exec::ops_binary {

namespace {

using error::Error;
using host::tensor::HostTensor;
using host::tensor::shape_text;
using emit::Context;
using runtime::In;
using runtime::Ins;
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
DeviceTensor operand(Context& cx, const In& in) {
  ggml::check_extent(in.value.shape());
  const DeviceTensor t = cx.dev_f32(in);
  if (t.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(t.tensor->type), in.name));
  return ggml::conform(cx.ctx(), t);
}

DeviceTensor erf_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const DeviceTensor x = operand(cx, need(node, inputs, 0));
  if (!cx.on_cpu()) return erf_approx(cx.ctx(), x);
  return kernels::erf(cx.ctx(), x);
}

// ---- lowerings of the dispatch table ----

DeviceTensor arith(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& a = need(node, inputs, 0);
  const In& b = need(node, inputs, 1);
  const Shape out = host::broadcast::broadcast_shapes(a.value.shape(), b.value.shape());
  ggml::check_extent(out);
  const DeviceTensor x = operand(cx, a);
  const DeviceTensor y = operand(cx, b);
  return binary(cx, node.op_type, x, y, out);
}

// Relu for backends whose relu is max(x, 0), which may drop NaN (Vulkan's
// does). Adds 0 * sigmoid(x): sigmoid is NaN only for NaN and in [0, 1]
// for every other value, infinities included, so finite values and +-inf
// come out exactly as relu gives them and NaN stays NaN.
DeviceTensor relu_keeping_nan(ggml_context* ctx, const DeviceTensor& x) {
  const DeviceTensor c = ggml::contig(ctx, x);
  ggml::ensure_room(ctx, 4);
  ggml_tensor* nan_or_zero = ggml_scale(ctx, ggml_sigmoid(ctx, c.tensor), 0.0f);
  return ggml::dev(ggml_add(ctx, ggml_relu(ctx, c.tensor), nan_or_zero), x.shape());
}

DeviceTensor unary(Context& cx, const ir::Node& node, const Ins& inputs, UnaryFn fn) {
  if (node.op_type == "Elu") {
    const float alpha = node.attr_f("alpha", 1.0f);
    if (!(std::fabs(alpha - 1.0f) <= 1e-6f)) throw Error::unsupported("Elu with alpha != 1");
  }
  const DeviceTensor x = operand(cx, need(node, inputs, 0));
  // ggml's relu turns NaN into 0; the CPU kernel keeps it.
  if (node.op_type == "Relu") return cx.on_cpu() ? kernels::relu(cx.ctx(), x) : relu_keeping_nan(cx.ctx(), x);
  const DeviceTensor c = ggml::contig(cx.ctx(), x);
  ggml::ensure_room(cx.ctx());
  return ggml::dev(fn(cx.ctx(), c.tensor), x.shape());
}

DeviceTensor reciprocal(Context& cx, const ir::Node& node, const Ins& inputs) {
  const DeviceTensor c = ggml::contig(cx.ctx(), operand(cx, need(node, inputs, 0)));
  const DeviceTensor one = cx.scalar(1.0f);
  const DeviceTensor o = ggml::repeat_to(cx.ctx(), one, c.shape());
  ggml::ensure_room(cx.ctx());
  return ggml::dev(ggml_div(cx.ctx(), o.tensor, c.tensor), c.shape());
}

// How a layer normalisation's Scale or B of shape `p` gives one value per
// position of a normalised row of shape `ns`: flat (nothing), or broadcast
// from `p` under the row's rank. Declines what the host alone reads (a
// longer bias) or refuses, and a broadcast that ggml cannot repeat.
std::optional<Shape> row_broadcast(const Shape& p, const Shape& ns, const char* what) {
  if (host::tensor::numel_of(p) == host::tensor::numel_of(ns)) return std::nullopt;
  const auto q = host::eval_nn::broadcast_over(p, ns);
  if (!q || ns.size() > 4)
    throw Error::unsupported(fmt::format("layernorm {} {} over {}", what, shape_text(p), shape_text(ns)));
  return q;
}

// Scale or B as the d values of a normalised row of shape `ns`.
DeviceTensor per_row(Context& cx, const In& in, const std::optional<Shape>& q, const Shape& ns) {
  const DeviceTensor t = operand(cx, in);
  if (!q) return t;
  const DeviceTensor r = ggml::repeat_to(cx.ctx(), ggml::reshape(cx.ctx(), ggml::contig(cx.ctx(), t), *q), ns);
  return ggml::reshape(cx.ctx(), r, Shape{host::tensor::numel_of(ns)});
}

DeviceTensor layer_norm_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  const In& si = need(node, inputs, 1);
  const std::optional<In>& bi = inputs.size() > 2 ? inputs[2] : std::nullopt;
  const float epsilon = node.attr_f("epsilon", 1e-5f);
  const std::size_t axis = host::eval::norm_axis(node.attr_i("axis", -1), std::max<std::size_t>(xi.value.rank(), 1));
  const Shape xs = xi.value.shape();
  const Shape ns(xs.begin() + static_cast<std::ptrdiff_t>(std::min(axis, xs.size())), xs.end());
  const std::optional<Shape> sq = row_broadcast(si.value.shape(), ns, "scale");
  const std::optional<Shape> bq = bi ? row_broadcast(bi->value.shape(), ns, "bias") : std::nullopt;
  const DeviceTensor x = operand(cx, xi);
  const DeviceTensor scale = per_row(cx, si, sq, ns);
  std::optional<DeviceTensor> bias;
  if (bi) bias = per_row(cx, *bi, bq, ns);
  return norm::layer_norm(cx.ctx(), x, scale, bias, axis, epsilon, !cx.on_cpu());
}

DeviceTensor reduce_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  std::vector<std::int64_t> axes;
  if (inputs.size() > 1 && inputs[1]) {
    axes = cx.host_param(*inputs[1], "reduce axes")->as_i64().to_vector();
  } else if (auto a = node.attr_ints("axes")) {
    axes = std::move(*a);
  }
  if (axes.size() != 1) throw Error::unsupported(fmt::format("{} over {} axes", node.op_type, axes.size()));
  const std::size_t axis = host::eval::norm_axis(axes[0], std::max<std::size_t>(xi.value.rank(), 1));
  const bool keepdims = node.attr_i("keepdims", 1) != 0;
  const DeviceTensor x = operand(cx, xi);
  return reduce::reduce_last(cx.ctx(), node.op_type, x, axis, keepdims, !cx.on_cpu());
}

// A Clip bound: the one-element input when present, else the attribute of
// the opsets before 11, else `def`.
double clip_bound(Context& cx, const ir::Node& node, const Ins& inputs, std::size_t pos, std::string_view attr,
                  std::string_view what, float def) {
  if (inputs.size() > pos && inputs[pos]) return cx.host_param(*inputs[pos], what)->scalar_f64();
  return static_cast<double>(node.attr_f(attr, def));
}

DeviceTensor clip_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  constexpr float INF = std::numeric_limits<float>::infinity();
  const double min = clip_bound(cx, node, inputs, 1, "min", "clip min", -INF);
  const double hi = clip_bound(cx, node, inputs, 2, "max", "clip max", INF);
  // A min above the max gives the max everywhere (min(max(x, lo), hi)).
  const double lo = std::min(min, hi);
  // The host refuses NaN bounds; let it say so.
  if (std::isnan(lo) || std::isnan(hi)) throw Error::unsupported(fmt::format("Clip bounds {} and {}", lo, hi));
  return kernels::clip(cx, operand(cx, xi), lo, hi);
}

bool float_target(ir::DType t) noexcept {
  return t == ir::DType::F32 || t == ir::DType::F16 || t == ir::DType::F64;
}

Value cast_node(Context& cx, const ir::Node& node, const Ins& inputs) {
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
  const DeviceTensor x = operand(cx, in);
  const DeviceTensor c = ggml::contig(cx.ctx(), x);
  ggml::ensure_room(cx.ctx(), 2);
  ggml_tensor* h = ggml_cast(cx.ctx(), c.tensor, GGML_TYPE_F16);
  DeviceTensor r = ggml::dev(ggml_cast(cx.ctx(), h, GGML_TYPE_F32), x.shape());
  ggml::set_name(r.tensor, node.outputs[0]);
  return Value::device_of(r);
}

}  // namespace

// ---- shared operations ----

const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) { return emit::need(node, inputs, i); }

std::pair<DeviceTensor, DeviceTensor> broadcast_pair(Context& cx, const DeviceTensor& x, const DeviceTensor& y,
                                                     const Shape& out) {
  ggml_context* ctx = cx.ctx();
  DeviceTensor xx = x.shape() == out ? x : ggml::repeat_to(ctx, ggml::contig(ctx, x), out);
  DeviceTensor yy = host::broadcast::broadcasts_into(y.shape(), out) ? y : ggml::repeat_to(ctx, ggml::contig(ctx, y), out);
  return {ggml::dense_rows(ctx, xx), ggml::dense_rows(ctx, yy)};
}

DeviceTensor binary(Context& cx, std::string_view op, const DeviceTensor& a, const DeviceTensor& b, const Shape& out) {
  ggml::check_extent(out);
  ggml::ensure_room(cx.ctx(), ROOM);
  const DeviceTensor ca = ggml::conform(cx.ctx(), a);
  const DeviceTensor cb = ggml::conform(cx.ctx(), b);
  const bool swap = ca.shape() != out && cb.shape() == out && (op == "Add" || op == "Mul");
  const auto [x, y] = broadcast_pair(cx, swap ? cb : ca, swap ? ca : cb, out);
  if (x.tensor->type != GGML_TYPE_F32 || y.tensor->type != GGML_TYPE_F32 || ggml::ne(x.tensor) != ggml::ne_of(out) ||
      !ggml::can_repeat(y.tensor, x.tensor))
    throw Error::unsupported(fmt::format("{} of {} and {} into {} on device", op, shape_text(a.shape()),
                                         shape_text(b.shape()), shape_text(out)));
  // When the left operand had to be repeated to the output's size, the
  // repeat is this operation's own tensor: on the CPU compute into it, so
  // that the result needs no second buffer of the output's size (and the
  // repeat can land in the caller's output buffer). Elsewhere the
  // scheduler, which may place the two on different devices, reuses the
  // repeat's memory itself where it can.
  const bool own = cx.on_cpu() && (swap ? cb : ca).shape() != out;
  ggml_context* ctx = cx.ctx();
  ggml_tensor* t = nullptr;
  if (op == "Add") t = own ? ggml_add_inplace(ctx, x.tensor, y.tensor) : ggml_add(ctx, x.tensor, y.tensor);
  else if (op == "Sub") t = own ? ggml_sub_inplace(ctx, x.tensor, y.tensor) : ggml_sub(ctx, x.tensor, y.tensor);
  else if (op == "Mul") t = own ? ggml_mul_inplace(ctx, x.tensor, y.tensor) : ggml_mul(ctx, x.tensor, y.tensor);
  else if (op == "Div") t = own ? ggml_div_inplace(ctx, x.tensor, y.tensor) : ggml_div(ctx, x.tensor, y.tensor);
  else throw Error::internal(fmt::format("device binary op {}", op));
  return ggml::dev(t, out);
}

DeviceTensor erf_approx(ggml_context* ctx, const DeviceTensor& x) {
  constexpr float A = 0.147f;
  constexpr float FOUR_OVER_PI = 1.27323949f;
  const DeviceTensor c = ggml::contig(ctx, x);
  ggml::ensure_room(ctx, 18);
  // x^2 (4/pi + a x^2) / (1 + a x^2), with the fraction taken on x^2 capped
  // at 1e20 where it is 1 in f32: inf/inf would give NaN for x = +-inf.
  ggml_tensor* s = ggml_sqr(ctx, c.tensor);
  ggml_tensor* sc = ggml_clamp(ctx, s, 0.0f, 1e20f);
  ggml_tensor* num = ggml_scale_bias(ctx, sc, -A, -FOUR_OVER_PI);
  ggml_tensor* den = ggml_scale_bias(ctx, sc, A, 1.0f);
  ggml_tensor* e = ggml_exp(ctx, ggml_mul(ctx, s, ggml_div(ctx, num, den)));
  ggml_tensor* r = ggml_sqrt(ctx, ggml_scale_bias(ctx, e, -1.0f, 1.0f));
  // r times -1 where x is negative or -0, else 1: -x - 1/x is positive
  // exactly there (1/-0 is -inf), so erf(-0) is -0 (sgn(x) would give +0).
  ggml_tensor* inv = ggml_div(ctx, ggml_fill(ctx, c.tensor, 1.0f), c.tensor);
  ggml_tensor* negative = ggml_step(ctx, ggml_sub(ctx, ggml_neg(ctx, c.tensor), inv));
  return ggml::dev(ggml_mul(ctx, r, ggml_scale_bias(ctx, negative, -2.0f, 1.0f)), x.shape());
}

DeviceTensor where_(Context& cx, const In& cond, const In& x, const In& y) {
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
  const DeviceTensor m = cx.upload(HostTensor::f32(std::move(mask), cs), "where_c");
  const DeviceTensor xt = operand(cx, x);
  const DeviceTensor yt = operand(cx, y);

  return kernels::select(cx.ctx(), m, xt, yt, out);
}

// ---- the emitter ----

std::vector<Value> emit(Context& cx, const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  const UnaryFn fn = unary_fn(op);
  const bool known = fn != nullptr || is_arith(op) || op == "Erf" || op == "Reciprocal" || op == "Softmax" ||
                     op == "LayerNormalization" || op == "ReduceSum" || op == "ReduceMean" || op == "Clip" ||
                     op == "Cast" || op == "Where";
  if (!known) throw Error::unsupported(fmt::format("device op {}", op));
  if (node.outputs.empty() || node.outputs[0].empty())
    throw Error::model(fmt::format("{}: no output to write", node.text()));
  ggml::ensure_room(cx.ctx(), ROOM);

  if (op == "Cast") return {cast_node(cx, node, inputs)};

  DeviceTensor r;
  if (is_arith(op)) {
    r = arith(cx, node, inputs);
  } else if (op == "GeluErf" && cx.on_cpu()) {
    // ggml's GELU calls the C library's erf per element; the kernel takes
    // four lanes at a time.
    r = kernels::gelu_erf(cx.ctx(), operand(cx, need(node, inputs, 0)));
  } else if (fn != nullptr) {
    r = unary(cx, node, inputs, fn);
  } else if (op == "Erf") {
    r = erf_node(cx, node, inputs);
  } else if (op == "Reciprocal") {
    r = reciprocal(cx, node, inputs);
  } else if (op == "Softmax") {
    const In& xi = need(node, inputs, 0);
    const std::size_t axis = host::eval::norm_axis(node.attr_i("axis", -1), std::max<std::size_t>(xi.value.rank(), 1));
    r = norm::softmax(cx.ctx(), operand(cx, xi), axis, !cx.on_cpu());
  } else if (op == "LayerNormalization") {
    r = layer_norm_node(cx, node, inputs);
  } else if (op == "ReduceSum" || op == "ReduceMean") {
    r = reduce_node(cx, node, inputs);
  } else if (op == "Clip") {
    r = clip_node(cx, node, inputs);
  } else {
    need(node, inputs, 0);
    need(node, inputs, 1);
    r = where_(cx, *inputs[0], *inputs[1], need(node, inputs, 2));
  }
  ggml::set_name(r.tensor, node.outputs[0]);
  return {Value::device_of(r)};
}

}  // namespace quorvel::exec::ops_binary
