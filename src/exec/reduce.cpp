#include "exec/reduce.h"

#include <algorithm>
#include <cstddef>

#include <ggml.h>

#include "exec/ggml.h"

namespace quorvel::exec::reduce {

using host::tensor::Shape;

DeviceTensor reduce_last(ggml_context* ctx, std::string_view op, const DeviceTensor& x, std::size_t axis,
                         bool keepdims) {
  const std::size_t r = std::max<std::size_t>(static_cast<std::size_t>(x.rank), 1);
  const Shape full = x.rank == 0 ? Shape{1} : x.shape();
  const DeviceTensor xf = x.rank == 0 ? ggml::dev(x.tensor, full) : x;
  const Shape p = ggml::swap_to_last(r, axis);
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

}  // namespace quorvel::exec::reduce
