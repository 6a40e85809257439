#include "exec/norm.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <ggml.h>

#include "error.h"
#include "exec/ggml.h"
#include "exec/reduce.h"

namespace quorvel::exec::norm {

using error::Error;
using host::tensor::Shape;

namespace {

// Soft-max over ggml dimension 0 of a contiguous f32 tensor as
// exp(x - max) / sum(exp(x - max)), off the CPU backend (the maximum and the
// sum of a long row taken chunk by chunk).
ggml_tensor* softmax_by_max(ggml_context* ctx, ggml_tensor* x) {
  ggml::ensure_room(ctx, 8);
  const std::int64_t n = x->ne[0], rows = ggml_nrows(x);
  ggml_tensor* flat = ggml_reshape_2d(ctx, x, n, rows);
  ggml_tensor* top = ggml_reshape_2d(ctx, reduce::max_rows(ctx, flat, true), 1, rows);
  ggml::ensure_room(ctx, 4);
  ggml_tensor* e = ggml_exp(ctx, ggml_sub(ctx, flat, top));
  ggml_tensor* s = reduce::sum_rows(ctx, e, true);
  ggml::ensure_room(ctx, 2);
  ggml_tensor* y = ggml_div(ctx, e, s);
  return ggml_reshape_4d(ctx, y, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* softmax_rows(ggml_context* ctx, ggml_tensor* x, bool exact_rows) {
  if (exact_rows && static_cast<std::size_t>(x->ne[0]) > reduce::DEVICE_ROW_CHUNK) return softmax_by_max(ctx, x);
  ggml::ensure_room(ctx);
  return ggml_soft_max(ctx, x);
}

}  // namespace

DeviceTensor softmax(ggml_context* ctx, const DeviceTensor& x, std::size_t axis, bool exact_rows) {
  const std::size_t r = static_cast<std::size_t>(x.rank);
  ggml::ensure_room(ctx, 4);
  if (r == 0 || axis + 1 == r) {
    const DeviceTensor c = ggml::contig(ctx, x);
    return ggml::dev(softmax_rows(ctx, c.tensor, exact_rows), x.shape());
  }
  const Shape p = ggml::swap_to_last(r, axis);
  const DeviceTensor y = ggml::contig(ctx, ggml::permute(ctx, x, p));
  const DeviceTensor s = ggml::dev(softmax_rows(ctx, y.tensor, exact_rows), y.shape());
  return ggml::permute(ctx, s, p);
}

ggml_tensor* softmax_ext(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, float scale, bool exact_rows) {
  if (!exact_rows || static_cast<std::size_t>(x->ne[0]) <= reduce::DEVICE_ROW_CHUNK) {
    ggml::ensure_room(ctx);
    return ggml_soft_max_ext(ctx, x, mask, scale, 0.0f);
  }
  ggml::ensure_room(ctx, 2);
  ggml_tensor* v = scale == 1.0f ? x : ggml_scale(ctx, x, scale);
  if (mask != nullptr) v = ggml_add(ctx, v, mask);
  return softmax_by_max(ctx, v);
}

ggml_tensor* norm_rows(ggml_context* ctx, ggml_tensor* x, float epsilon, bool exact_rows) {
  if (!exact_rows) {
    ggml::ensure_room(ctx);
    return ggml_norm(ctx, x, epsilon);
  }
  // Means as sums of x / n, which stay in range where the sum of x would
  // not. The second centring removes what the first mean's rounding left
  // (against a small spread that is most of it); the variance is the mean
  // of the squares of the centred values over sqrt(n), so that it becomes
  // infinite only where the variance itself is beyond range, and then the
  // row is 0 as on the CPU (ggml's Vulkan norm gives NaN there).
  ggml::ensure_room(ctx, 12);
  const float n = static_cast<float>(x->ne[0]);
  // Rows reach here off the CPU backend only: long ones are summed in chunks.
  const auto mean = [&](ggml_tensor* t) { return reduce::sum_rows(ctx, ggml_scale(ctx, t, 1.0f / n), true); };
  ggml_tensor* c = ggml_sub(ctx, x, mean(x));
  ggml::ensure_room(ctx, 4);
  c = ggml_sub(ctx, c, mean(c));
  ggml::ensure_room(ctx, 4);
  ggml_tensor* var = reduce::sum_rows(ctx, ggml_sqr(ctx, ggml_scale(ctx, c, 1.0f / std::sqrt(n))), true);
  ggml::ensure_room(ctx, 4);
  return ggml_div(ctx, c, ggml_sqrt(ctx, ggml_scale_bias(ctx, var, 1.0f, epsilon)));
}

DeviceTensor layer_norm(ggml_context* ctx, const DeviceTensor& x, const DeviceTensor& scale,
                        const std::optional<DeviceTensor>& bias, std::size_t axis, float epsilon, bool exact_rows) {
  const Shape xs = x.shape();
  std::size_t d = 1, outer = 1;
  for (std::size_t i = 0; i < xs.size(); ++i) (i >= axis ? d : outer) *= xs[i];
  const bool last = xs.empty() || axis + 1 == xs.size();
  // ggml's norm stops the process for a negative (or NaN) epsilon.
  if (!(epsilon >= 0.0f)) throw Error::unsupported(fmt::format("LayerNormalization epsilon {}", epsilon));
  if (scale.numel() != d) throw Error::shape("layernorm scale size");
  ggml::ensure_room(ctx, 8);
  const DeviceTensor n = last ? ggml::contig(ctx, x) : ggml::reshape(ctx, x, Shape{outer, d});
  ggml_tensor* m = norm_rows(ctx, n.tensor, epsilon, exact_rows);
  const DeviceTensor s = ggml::reshape(ctx, scale, Shape{d});
  ggml::ensure_room(ctx, 2);
  m = ggml_mul(ctx, m, s.tensor);
  if (bias) {
    const DeviceTensor b = ggml::reshape(ctx, *bias, Shape{d});
    ggml::ensure_room(ctx);
    m = ggml_add(ctx, m, b.tensor);
  }
  if (last) return ggml::dev(m, xs);
  return ggml::reshape(ctx, ggml::dev(m, Shape{outer, d}), xs);
}

}  // namespace quorvel::exec::norm
