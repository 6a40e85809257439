/*
 * Lowers Pad, Pow, Resize, CumSum, Flatten, LeakyRelu and InstanceNormalization nodes onto ggml
 * operations in the call's graph. emit rejects other op types, checks that the first input is
 * within ggml's extent and is floating-point, turns it into an f32 device tensor and hands it to
 * one per-op lowering, then names the result. Pad in its gather modes, Resize and reversed CumSum
 * handle one axis at a time, each as a gather over an i64 host index list. Whatever ggml cannot
 * express throws an unsupported error, which returns the node to the host. Lowerings call
 * cx.reserve before adding tensors so the graph has room for them.
 */
#include "exec/ops_extra.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/ggml.h"
#include "exec/kernels.h"
#include "exec/norm.h"
#include "exec/ops_binary.h"
#include "exec/ops_shape.h"
#include "host/eval.h"
#include "host/eval_resize.h"

namespace quorvel::exec::ops_extra {

namespace {

using emit::Context;
using error::Error;
using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::shape_text;
using runtime::In;
using runtime::Ins;
using value::DeviceTensor;
using value::Value;

// Tensor headers one lowering adds at most (Resize asks for more per axis).
constexpr std::size_t ROOM = 64;

// The size is read before the move because the order in which arguments are evaluated is
// unspecified, and a moved-from vector could report size 0.
HostTensor index_list(std::vector<std::int64_t> idx) {
  const std::size_t n = idx.size();
  return HostTensor::i64(std::move(idx), {n});
}

// Indices n-1 down to 0. For n = 3 this gives {2, 1, 0}, and a gather with them flips an axis.
std::vector<std::int64_t> reversed(std::size_t n) {
  std::vector<std::int64_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::int64_t>(n - 1 - i);
  return idx;
}

// ---- Pow ----

DeviceTensor pow_node(Context& cx, const ir::Node& node, const Ins& inputs, const DeviceTensor& x) {
  const host::tensor::TensorPtr e_in = cx.host_param(need(node, inputs, 1), "Pow exponent");
  // A scalar exponent whose rank does not exceed x's, so broadcasting it cannot enlarge the output
  // beyond x's shape.
  if (e_in->numel() != 1 || e_in->rank() > x.rank)
    throw Error::unsupported("device Pow requires a scalar exponent without rank expansion");
  const double e = e_in->scalar_f64();
  // Only whole exponents in [-16, 16] are accepted. For example, 2.5, 17 and Inf are declined.
  if (!std::isfinite(e) || std::fabs(e) > 16.0 || std::trunc(e) != e)
    throw Error::unsupported("device Pow supports small integer scalar exponents");
  const Shape xs = x.shape();
  auto n = static_cast<unsigned>(std::fabs(e));
  ggml_context* ctx = cx.ctx();
  // x^0 is a repeated 1 whatever x holds, so NaN^0 and 0^0 both give 1.
  if (n == 0) {
    const DeviceTensor one = cx.upload(HostTensor::f32({1.0f}, {}), "pow_one");
    return ggml::repeat_to(ctx, one, xs);
  }
  // Square-and-multiply over the bits of n. For n = 5 (binary 101): acc = x, then base becomes x^2
  // and x^4, and acc = x * x^4. Because n > 0, acc is set before the loop ends.
  std::optional<DeviceTensor> acc;
  DeviceTensor base = x;
  while (true) {
    if ((n & 1U) != 0) acc = acc ? ops_binary::binary(cx, "Mul", *acc, base, xs) : base;
    n >>= 1U;
    if (n == 0) break;
    // ggml_sqr gets a conformed, contiguous operand.
    const DeviceTensor c = ggml::contig(ctx, ggml::conform(ctx, base));
    ggml::ensure_room(ctx);
    base = ggml::dev(ggml_sqr(ctx, c.tensor), xs);
  }
  DeviceTensor r = *acc;
  // A negative exponent takes the reciprocal of the positive power. For example, x^-3 = 1 / (x *
  // x^2).
  if (e < 0) {
    const DeviceTensor one = cx.upload(HostTensor::f32({1.0f}, {}), "pow_one");
    r = ops_binary::binary(cx, "Div", one, r, xs);
  }
  return r;
}

// ---- Flatten, LeakyRelu, InstanceNormalization ----

DeviceTensor flatten_node(Context& cx, const ir::Node& node, const DeviceTensor& x) {
  const auto rank = static_cast<std::int64_t>(x.rank);
  std::int64_t a = node.attr_i("axis", 1);
  // Axis is in [-rank, rank]; a negative value counts from the end.
  if (a < 0) a += rank;
  if (a < 0 || a > rank) throw Error::shape("Flatten axis");
  std::size_t outer = 1, inner = 1;
  // Dims before the axis multiply into outer, the rest into inner. [2,3,4] gives [2,12] with axis
  // 1, [1,24] with axis 0 and [24,1] with axis 3.
  for (std::int64_t i = 0; i < rank; ++i) (i < a ? outer : inner) *= static_cast<std::size_t>(x.dims[i]);
  return ggml::reshape(cx.ctx(), x, Shape{outer, inner});
}

// x >= 0 ? x : alpha * x, as the host computes it: NaN stays NaN, -0 stays
// -0 (ggml's leaky relu, max(x, 0) + alpha * min(x, 0), turns both into 0).
// Off the CPU: x * (step(x) + alpha * step(-x)), a factor of exactly 1 or
// alpha for nonzero x and 0 for zeros and NaN, which keep their sign and
// stay NaN.
DeviceTensor leaky_relu_node(Context& cx, const ir::Node& node, const DeviceTensor& x) {
  const float alpha = node.attr_f("alpha", 0.01f);
  if (!std::isfinite(alpha)) throw Error::unsupported(fmt::format("LeakyRelu alpha {}", alpha));
  const DeviceTensor c = ggml::contig(cx.ctx(), ggml::conform(cx.ctx(), x));
  // The CPU kernel computes the host's definition directly.
  if (cx.on_cpu()) return kernels::leaky_relu(cx.ctx(), c, alpha);
  ggml_context* ctx = cx.ctx();
  // Six tensors: neg, step, scale, step, add, mul.
  ggml::ensure_room(ctx, 6);
  // For x = -2 and alpha = 0.01: step(2) * 0.01 = 0.01, step(-2) = 0, factor 0.01, result -0.02.
  ggml_tensor* below = ggml_scale(ctx, ggml_step(ctx, ggml_neg(ctx, c.tensor)), alpha);
  ggml_tensor* factor = ggml_add(ctx, ggml_step(ctx, c.tensor), below);
  return ggml::dev(ggml_mul(ctx, c.tensor, factor), x.shape());
}

DeviceTensor instance_norm_node(Context& cx, const ir::Node& node, const Ins& inputs, const DeviceTensor& x) {
  // Needs at least batch, channel and one spatial axis.
  if (x.rank < 3) throw Error::shape("InstanceNormalization rank");
  const DeviceTensor scale = cx.dev_f32(need(node, inputs, 1));
  const DeviceTensor bias = cx.dev_f32(need(node, inputs, 2));
  const Shape xs = x.shape();
  const std::size_t n = xs[0], c = xs[1];
  std::size_t s = 1;
  // s is the product of the spatial dims. [2,3,4,5] gives s = 20 and the working shape {2,3,20}.
  for (std::size_t i = 2; i < xs.size(); ++i) s *= xs[i];
  if (scale.shape() != Shape{c} || bias.shape() != Shape{c}) throw Error::shape("InstanceNormalization scale/bias");
  if (s == 0) throw Error::unsupported("InstanceNormalization over an empty spatial extent");
  const float eps = node.attr_f("epsilon", 1e-5f);
  // ggml's norm requires a non-negative epsilon (NaN included).
  if (!(eps >= 0.0f)) throw Error::unsupported(fmt::format("InstanceNormalization epsilon {}", eps));
  if (scale.tensor->type != GGML_TYPE_F32 || bias.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported("InstanceNormalization scale/bias not f32 on device");
  ggml_context* ctx = cx.ctx();
  const Shape nsc{n, c, s};
  // Each row of s values is one (batch, channel) instance, and norm_rows normalizes along it.
  const DeviceTensor xr = ggml::reshape(ctx, ggml::contig(ctx, ggml::conform(ctx, x)), nsc);
  ggml::ensure_room(ctx);
  const DeviceTensor normed = ggml::dev(norm::norm_rows(ctx, xr.tensor, eps, !cx.on_cpu()), nsc);
  // Scale and bias become {1,c,1} so they broadcast over batch and spatial positions. The
  // normalized tensor goes first, so only they are repeated.
  const Shape per{1, c, 1};
  const DeviceTensor sc = ggml::reshape(ctx, scale, per);
  const DeviceTensor bi = ggml::reshape(ctx, bias, per);
  const DeviceTensor y = ops_binary::binary(cx, "Mul", normed, sc, nsc);
  const DeviceTensor z = ops_binary::binary(cx, "Add", y, bi, nsc);
  return ggml::reshape(ctx, z, xs);
}

// ---- Resize and CumSum ----

DeviceTensor resize_node(Context& cx, const ir::Node& node, const Ins& inputs, const DeviceTensor& x) {
  // Absent or device-resident scales and sizes are passed as null, so the plan sees only host
  // values.
  const auto host_input = [&](std::size_t i) -> host::tensor::TensorPtr {
    if (!emit::present(inputs, i) || inputs[i]->value.is_device()) return nullptr;
    return inputs[i]->value.host();
  };
  const host::tensor::TensorPtr scales = host_input(2);
  const host::tensor::TensorPtr sizes = host_input(3);
  const Shape xs = x.shape();
  // The plan comes from the host Resize evaluator, so device and host agree on the output shape
  // and source coordinates.
  const auto plan = host::eval_resize::Resize::make(node, xs, scales.get(), sizes.get());
  ggml::check_extent(plan.out_shape);
  DeviceTensor cur = x;
  for (std::size_t a = 0; a < xs.size(); ++a) {
    const std::size_t in_dim = static_cast<std::size_t>(cur.dims[a]);
    // Axes whose size and scale are both unchanged are skipped.
    if (in_dim == plan.out_shape[a] && plan.scales[a] == 1.0) continue;
    cx.reserve(ROOM);
    // For each output position along axis a: a low and a high source index and the weight of the
    // high one.
    const auto co = plan.coordinates(node, a, in_dim);
    const std::size_t m = co.low.size();
    std::vector<std::int64_t> low(co.low.begin(), co.low.end());
    const DeviceTensor g_low = ops_shape::gather(cx, cur, index_list(std::move(low)), a);
    // Without linear interpolation, the low gather is the axis's result.
    if (!plan.linear) {
      cur = g_low;
      continue;
    }
    std::vector<std::int64_t> high(co.high.begin(), co.high.end());
    const DeviceTensor g_high = ops_shape::gather(cx, cur, index_list(std::move(high)), a);
    const Shape s = g_low.shape();
    // Weights have extent m on axis a and 1 elsewhere, so they broadcast across the other axes.
    Shape ws(xs.size(), 1);
    ws[a] = m;
    // out = low * (1 - w) + high * w. With w = 0.25, low 2 and high 6: 1.5 + 1.5 = 3.
    std::vector<float> w(co.weight.begin(), co.weight.end()), inv(m);
    for (std::size_t k = 0; k < m; ++k) inv[k] = 1.0f - w[k];
    const DeviceTensor wt = cx.upload(HostTensor::f32(std::move(w), ws), "resize_weight");
    const DeviceTensor iw = cx.upload(HostTensor::f32(std::move(inv), ws), "resize_inverse_weight");
    const DeviceTensor lo = ops_binary::binary(cx, "Mul", g_low, iw, s);
    const DeviceTensor hi = ops_binary::binary(cx, "Mul", g_high, wt, s);
    cur = ops_binary::binary(cx, "Add", lo, hi, s);
  }
  return cur;
}

DeviceTensor cumsum_node(Context& cx, const ir::Node& node, const Ins& inputs, const DeviceTensor& x) {
  const std::int64_t axis = cx.host_param(need(node, inputs, 1), "CumSum axis")->scalar_i64();
  const std::size_t rank = static_cast<std::size_t>(x.rank);
  const std::size_t a = host::eval::norm_axis(axis, rank);
  if (rank == 0) throw Error::unsupported("CumSum of a rank-0 tensor on device");
  ggml_context* ctx = cx.ctx();
  // A permutation swapping axis a with the last; it is its own inverse, so it also restores the
  // order afterwards.
  const Shape perm = ggml::swap_to_last(rank, a);
  const std::size_t n = static_cast<std::size_t>(x.dims[a]);
  const bool reverse = node.attr_i("reverse", 0) != 0;
  const bool exclusive = node.attr_i("exclusive", 0) != 0;
  if (cx.on_cpu() && !reverse && !exclusive && a + 1 < rank) {
    // Along an outer axis the CPU adds whole slices in order, without
    // moving the axis innermost and back.
    const DeviceTensor c = ggml::contig(ctx, ggml::conform(ctx, x));
    if (c.tensor->type == GGML_TYPE_F32 && ggml::is_contiguous(c.tensor)) {
      // For [2,5,3] with a = 1: outer 2, n 5, inner 3, so the result is viewed as {2,5,3}.
      std::size_t inner = 1, outer = 1;
      for (std::size_t i = a + 1; i < rank; ++i) inner *= static_cast<std::size_t>(x.dims[i]);
      for (std::size_t i = 0; i < a; ++i) outer *= static_cast<std::size_t>(x.dims[i]);
      ggml::ensure_room(ctx, 4);
      ggml_tensor* s = kernels::cumsum_middle(ctx, c.tensor, static_cast<std::int64_t>(inner),
                                              static_cast<std::int64_t>(n), static_cast<std::int64_t>(outer));
      return ggml::reshape(ctx, ggml::dev(s, Shape{outer, n, inner}), c.shape());
    }
  }
  // A reverse sum flips the axis, sums, and flips back. [1,2,3] becomes [3,2,1], sums to [3,5,6],
  // and flips to [6,5,3].
  DeviceTensor cur = reverse ? ops_shape::gather(cx, x, index_list(reversed(n)), a) : x;
  // ggml_cumsum sums along rows, so the axis is moved innermost first.
  const DeviceTensor c = ggml::contig(ctx, ggml::permute(ctx, ggml::conform(ctx, cur), perm));
  // ggml_cumsum: f32 with dense rows.
  if (c.tensor->type != GGML_TYPE_F32 || !ggml::rows_dense(c.tensor))
    throw Error::unsupported("CumSum operand on device");
  ggml::ensure_room(ctx, 4);
  DeviceTensor s = ggml::dev(ggml_cumsum(ctx, c.tensor), c.shape());
  // The exclusive form pads one zero at the front of each row and keeps the first n values:
  // [1,3,6] becomes [0,1,3,6] and then [0,1,3].
  if (exclusive) {
    Shape ps = c.shape();
    ps.back() += 1;
    const DeviceTensor p = ggml::dev(ggml_pad_ext(ctx, s.tensor, 1, 0, 0, 0, 0, 0, 0, 0), ps);
    const Shape starts(rank, 0);
    s = ggml::view_slice(ctx, p, starts, c.shape());
  }
  DeviceTensor y = ggml::permute(ctx, s, perm);
  if (reverse) y = ops_shape::gather(cx, y, index_list(reversed(n)), a);
  return y;
}

}  // namespace

const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) { return emit::need(node, inputs, i); }

DeviceTensor pad(Context& cx, const ir::Node& node, const Ins& inputs, const DeviceTensor& x) {
  // With an axes input the pads are listed per named axis, in that order,
  // not per axis of x; the host refuses it as well.
  if (emit::present(inputs, 3)) throw Error::unsupported("device Pad with an axes input");
  // The first rank entries are the begin pads of each axis and the last rank entries are the end
  // pads.
  const std::vector<std::int64_t> pads = cx.host_param(need(node, inputs, 1), "Pad pads")->as_i64().to_vector();
  const std::size_t rank = static_cast<std::size_t>(x.rank);
  if (pads.size() != 2 * rank) throw Error::shape("Pad rank");
  std::string mode = "constant";
  if (const auto m = node.attr_str("mode")) mode = *m;
  double value = 0.0;
  if (emit::present(inputs, 2)) value = cx.host_param(*inputs[2], "Pad value")->scalar_f64();
  ggml_context* ctx = cx.ctx();

  if (mode == "constant") {
    const auto narrowed = static_cast<float>(value);
    // The value is compared after narrowing to f32; a NaN counts as nonzero.
    const bool nonzero = narrowed != 0.0f || std::isnan(narrowed);
    bool fits = true;
    // Negative pads (cropping) and pads beyond int32 are declined, since ggml_pad_ext takes int.
    for (const std::int64_t p : pads) fits = fits && p >= 0 && p <= std::numeric_limits<std::int32_t>::max();
    if (nonzero || !fits) throw Error::unsupported("device Pad constant value/cropping");
    std::array<int, 8> lr{};  // lp0, rp0, ..., lp3, rp3
    Shape out = x.shape();
    // ggml orders axes innermost first, so axis d maps to ggml axis rank-1-d. For rank 2 with pads
    // [1,2,3,4]: lr becomes {2,4,1,3}, and the output grows by 4 on axis 0 and by 6 on axis 1.
    for (std::size_t d = 0; d < rank; ++d) {
      const std::size_t k = rank - 1 - d;
      lr[2 * k] = static_cast<int>(pads[d]);
      lr[2 * k + 1] = static_cast<int>(pads[rank + d]);
      out[d] += static_cast<std::size_t>(pads[d]) + static_cast<std::size_t>(pads[rank + d]);
    }
    ggml::check_extent(out);
    const DeviceTensor c = ggml::contig(ctx, ggml::conform(ctx, x));
    ggml::ensure_room(ctx);
    return ggml::dev(ggml_pad_ext(ctx, c.tensor, lr[0], lr[1], lr[2], lr[3], lr[4], lr[5], lr[6], lr[7]), out);
  }

  // The remaining modes gather along each padded axis. Negative pads crop here, since every index
  // then falls inside the data.
  DeviceTensor cur = x;
  for (std::size_t d = 0; d < rank; ++d) {
    const std::int64_t b = pads[d], e = pads[rank + d];
    if (b == 0 && e == 0) continue;
    const auto n = static_cast<std::int64_t>(cur.dims[d]);
    std::int64_t len = 0;
    // The new length must neither overflow nor be empty.
    if (__builtin_add_overflow(n, b, &len) || __builtin_add_overflow(len, e, &len) || len <= 0)
      throw Error::unsupported("device Pad empty dimension");
    if (static_cast<std::uint64_t>(len) > ggml::MAX_ELEMENTS) throw Error::unsupported("device Pad mode");
    std::vector<std::int64_t> idx(static_cast<std::size_t>(len));
    for (std::int64_t j = 0; j < len; ++j) {
      const std::int64_t i = j - b;
      std::int64_t src = 0;
      if (i >= 0 && i < n) {
        src = i;
      } else if (mode == "reflect" && n >= 2) {
        // Reflection has period 2n-2. For n = 3 (p = 4): i = -1 and i = 3 both map to 1, and i = 4
        // maps to 0.
        const std::int64_t p = 2 * n - 2;
        std::int64_t r = i % p;
        if (r < 0) r += p;
        src = r < n ? r : p - r;
      } else if (mode == "edge" && n >= 1) {
        src = i < 0 ? 0 : n - 1;
      } else {
        // Reached by an unknown mode, or by an axis too short to reflect (n < 2) or to repeat at
        // the edges (n = 0).
        throw Error::unsupported("device Pad mode");
      }
      idx[static_cast<std::size_t>(j)] = src;
    }
    cx.reserve(ROOM);
    cur = ops_shape::gather(cx, cur, index_list(std::move(idx)), d);
  }
  return cur;
}

std::vector<Value> emit(Context& cx, const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  // These op types are declined with their own error messages before the general check of known
  // types.
  if (op == "If" || op == "Loop" || op == "SequenceAt" || op == "SequenceEmpty" || op == "SequenceInsert" ||
      op == "SequenceLength" || op == "SplitToSequence" || op == "ConcatFromSequence")
    throw Error::unsupported("control flow and sequence bookkeeping execute in the provider's host interpreter");
  if (op == "ScatterElements" || op == "GatherElements" || op == "ScatterND" || op == "TopK" || op == "Atan" ||
      op == "IsNaN" || op == "Round" || op == "RandomNormalLike" || op == "RandomUniformLike")
    throw Error::unsupported(fmt::format("{} has no ggml emitter", op));
  const bool known = op == "Pad" || op == "Pow" || op == "Resize" || op == "CumSum" || op == "Flatten" ||
                     op == "LeakyRelu" || op == "InstanceNormalization";
  if (!known) throw Error::unsupported(op);
  // A node with no outputs is a model error, not a decline.
  if (node.outputs.empty()) throw Error::model(fmt::format("{}: no output to write", node.text()));
  cx.reserve(ROOM);

  const In& xi = need(node, inputs, 0);
  // Empty or oversized data stays on the host; so does integer data (the
  // device holds f32, exact only below 2^24).
  ggml::check_extent(xi.value.shape());
  // Only host data is checked by dtype; device data is checked by its ggml type once converted.
  if (!xi.value.is_device()) {
    const ir::DType t = xi.value.dtype();
    if (t != ir::DType::F32 && t != ir::DType::F64 && t != ir::DType::F16)
      throw Error::unsupported(fmt::format("{} data '{}' stays on the host", t, xi.name));
  }
  const DeviceTensor x = cx.dev_f32(xi);
  if (x.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(x.tensor->type), xi.name));

  DeviceTensor r;
  if (op == "Pad") r = pad(cx, node, inputs, x);
  else if (op == "Pow") r = pow_node(cx, node, inputs, x);
  else if (op == "Resize") r = resize_node(cx, node, inputs, x);
  else if (op == "CumSum") r = cumsum_node(cx, node, inputs, x);
  else if (op == "Flatten") r = flatten_node(cx, node, x);
  else if (op == "LeakyRelu") r = leaky_relu_node(cx, node, x);
  else r = instance_norm_node(cx, node, inputs, x);
  // The result is named before it is returned as the node's only output.
  ops_shape::name_result(node, inputs, r);
  return {Value::device_of(r)};
}

}  // namespace quorvel::exec::ops_extra
