/*
 * Builds ggml reductions over ggml dimension 0 that stay correct on backends whose row reductions
 * stop early on long rows. With `split_rows`, a row longer than DEVICE_ROW_CHUNK is padded to
 * whole chunks and reshaped so that each chunk is its own row. The chunk results are reduced
 * again, recursing while they are still too long. reduce_last moves the chosen axis last, makes
 * the tensor contiguous, sums or averages it, then moves and reshapes the result back. Each
 * builder reserves context room with ggml::ensure_room before it adds tensors.
 */
#include "exec/reduce.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <ggml.h>

#include "exec/ggml.h"

namespace quorvel::exec::reduce {

using host::tensor::Shape;

namespace {

// Splitting happens only when it is asked for and the row is longer than one chunk, so a row of
// exactly 16384 elements is still reduced in one pass.
bool splits(std::size_t n, bool split_rows) { return split_rows && n > DEVICE_ROW_CHUNK; }

bool splits(const ggml_tensor* x, bool split_rows) { return splits(static_cast<std::size_t>(x->ne[0]), split_rows); }

// Chunks of DEVICE_ROW_CHUNK per row: ceil(n / DEVICE_ROW_CHUNK).
std::size_t chunks(std::size_t n) { return (n + DEVICE_ROW_CHUNK - 1) / DEVICE_ROW_CHUNK; }

std::int64_t chunks(const ggml_tensor* x) {
  return static_cast<std::int64_t>(chunks(static_cast<std::size_t>(x->ne[0])));
}

// [1, m * rows] chunk results back to [m, ne1, ne2, ne3].
ggml_tensor* per_row(ggml_context* ctx, ggml_tensor* part, const ggml_tensor* x, std::int64_t m) {
  // `part` holds the m chunk results of each original row next to each other, so this reshape puts
  // them in dimension 0. For example, ne0 = 40000 over 3 rows gives m = 3, and `part` [1, 9]
  // becomes [3, ne1, ne2, ne3].
  return ggml_reshape_4d(ctx, part, m, x->ne[1], x->ne[2], x->ne[3]);
}

}  // namespace

// For example, n = 40000 with splitting gives 3 chunks, so 49152; n = 16384 is not split and stays
// 16384.
std::size_t split_length(std::size_t n, bool split_rows) noexcept {
  return splits(n, split_rows) ? chunks(n) * DEVICE_ROW_CHUNK : n;
}

ggml_tensor* sum_rows(ggml_context* ctx, ggml_tensor* x, bool split_rows) {
  if (!splits(x, split_rows)) {
    ggml::ensure_room(ctx);
    return ggml_sum_rows(ctx, x);
  }
  const auto c = static_cast<std::int64_t>(DEVICE_ROW_CHUNK);
  const std::int64_t m = chunks(x), rows = ggml_nrows(x);
  ggml::ensure_room(ctx, 4);
  // Zeros after the row's end leave its sum unchanged.
  ggml_tensor* p = m * c == x->ne[0] ? x : ggml_pad(ctx, x, static_cast<int>(m * c - x->ne[0]), 0, 0, 0);
  // Each chunk becomes a row of c elements, so ggml_sum_rows never loops over more than c; the
  // result holds m * rows chunk sums.
  ggml_tensor* part = ggml_sum_rows(ctx, ggml_reshape_2d(ctx, p, c, m * rows));
  // The recursion splits again only when m itself is longer than a chunk; otherwise it ends in one
  // plain sum_rows over m elements.
  return sum_rows(ctx, per_row(ctx, part, x, m), split_rows);
}

ggml_tensor* max_rows(ggml_context* ctx, ggml_tensor* x, bool split_rows) {
  if (!splits(x, split_rows)) {
    ggml::ensure_room(ctx, 6);
    const std::int64_t n = x->ne[0], rows = ggml_nrows(x);
    // The maximum is read at the argmax position rather than taken from a dedicated max reduction.
    ggml_tensor* flat = ggml_reshape_2d(ctx, x, n, rows);
    ggml_tensor* at = ggml_argmax(ctx, flat);  // i32 [rows]
    // Each row as n one-element rows, so that get_rows picks one element.
    ggml_tensor* top = ggml_get_rows(ctx, ggml_reshape_3d(ctx, flat, 1, n, rows), ggml_reshape_2d(ctx, at, 1, rows));
    return ggml_reshape_4d(ctx, top, 1, x->ne[1], x->ne[2], x->ne[3]);
  }
  const auto c = static_cast<std::int64_t>(DEVICE_ROW_CHUNK);
  const std::int64_t m = chunks(x), rows = ggml_nrows(x);
  ggml::ensure_room(ctx, 6);
  ggml_tensor* p = x;
  if (m * c != x->ne[0]) {
    // Copies of the row's first element after its end leave its maximum
    // unchanged.
    ggml_tensor* first = ggml_cont(ctx, ggml_view_4d(ctx, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                                                     x->nb[3], 0));
    ggml_tensor* fill = ggml_repeat_4d(ctx, first, m * c - x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
    // Concatenating along dimension 0 makes every row exactly m * c long, so the reshape below
    // cuts it into whole chunks.
    p = ggml_concat(ctx, x, fill, 0);
  }
  // The chunk rows are c long, so this inner call needs no split.
  ggml_tensor* part = max_rows(ctx, ggml_reshape_2d(ctx, p, c, m * rows), false);
  return max_rows(ctx, per_row(ctx, part, x, m), split_rows);
}

DeviceTensor reduce_last(ggml_context* ctx, std::string_view op, const DeviceTensor& x, std::size_t axis,
                         bool keepdims, bool split_rows) {
  // A rank-0 tensor is treated as shape {1}, so its reduction over axis 0 yields one element.
  const std::size_t r = std::max<std::size_t>(static_cast<std::size_t>(x.rank), 1);
  const Shape full = x.rank == 0 ? Shape{1} : x.shape();
  const DeviceTensor xf = x.rank == 0 ? ggml::dev(x.tensor, full) : x;
  // `p` swaps `axis` with the last dimension; contig copies the swapped view so that the row
  // reductions see a contiguous tensor.
  const Shape p = ggml::swap_to_last(r, axis);
  const bool last = axis + 1 == r;
  ggml::ensure_room(ctx, 6);
  const DeviceTensor y = ggml::contig(ctx, last ? xf : ggml::permute(ctx, xf, p));
  ggml_tensor* t = nullptr;
  if (op != "ReduceMean") {
    t = sum_rows(ctx, y.tensor, split_rows);
  } else if (splits(y.tensor, split_rows)) {
    const float n = static_cast<float>(y.tensor->ne[0]);
    t = sum_rows(ctx, y.tensor, split_rows);
    ggml::ensure_room(ctx);
    t = ggml_scale(ctx, t, 1.0f / n);
  } else {
    t = ggml_mean(ctx, y.tensor);
  }
  Shape ts = y.shape();
  ts.back() = 1;
  DeviceTensor red = ggml::dev(t, ts);
  // The same swap applied again moves the reduced axis back to its place, since a swap undoes
  // itself.
  if (!last) red = ggml::permute(ctx, red, p);
  Shape out = full;
  out[axis] = 1;
  // For example, full {2, 3, 5} reduced over axis 1 gives {2, 1, 5}, or {2, 5} without keepdims.
  if (!keepdims) out.erase(out.begin() + static_cast<std::ptrdiff_t>(axis));
  return ggml::reshape(ctx, red, out);
}

}  // namespace quorvel::exec::reduce
