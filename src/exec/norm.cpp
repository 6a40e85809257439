#include "exec/norm.h"

#include <fmt/format.h>
#include <ggml.h>

#include "error.h"
#include "exec/ggml.h"

namespace quorvel::exec::norm {

using error::Error;
using host::tensor::Shape;

DeviceTensor softmax(ggml_context* ctx, const DeviceTensor& x, std::size_t axis) {
  const std::size_t r = static_cast<std::size_t>(x.rank);
  ggml::ensure_room(ctx, 4);
  if (r == 0 || axis + 1 == r) {
    const DeviceTensor c = ggml::contig(ctx, x);
    return ggml::dev(ggml_soft_max(ctx, c.tensor), x.shape());
  }
  const Shape p = ggml::swap_to_last(r, axis);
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

}  // namespace quorvel::exec::norm
