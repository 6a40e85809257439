/*
 * Lays device tensors of rank up to 8 onto ggml's four extents, and slices, joins, transposes and
 * reshapes them by their logical shape. Each operation checks the logical shape, copies a strided
 * source to contiguous form with ggml::contig, reshapes it to [inner, axis, outer] around the axis
 * or to folded extents, and then adds one ggml node. settle brings results of rank 4 or less back
 * to the plain reversed extents. Results above rank 4 keep the extents the node left, and trace
 * logs them.
 */
#include "exec/fold.h"

#include <limits>

#include <fmt/format.h>

#include "error.h"
#include "exec/ggml.h"
#include "logging.h"

namespace quorvel::exec::fold {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::fold";

using error::Error;
using host::tensor::shape_text;

// Throws a shape error naming the whole shape before the product would pass size_t's maximum; a
// zero dimension makes the product 0.
std::size_t checked_product(std::span<const std::size_t> dims, std::span<const std::size_t> whole) {
  std::size_t p = 1;
  for (auto d : dims) {
    if (d != 0 && p > std::numeric_limits<std::size_t>::max() / d)
      throw Error::shape(fmt::format("tensor {} is too large", shape_text(whole)));
    p *= d;
  }
  return p;
}

DeviceTensor wrap(ggml_tensor* t, std::span<const std::size_t> shape) { return ggml::dev(t, shape); }

// Results of rank 4 or less follow the plain dimension rule (extents are the
// dimensions reversed), which the other helpers and emitters rely on.
DeviceTensor settle(ggml_context* ctx, const DeviceTensor& t) {
  // Above rank 4 the extents need not follow the logical shape, so nothing is copied.
  if (needs_fold(static_cast<std::size_t>(t.rank))) return t;
  const Shape dims = t.shape();
  const ggml::Ne want = ggml::ne_of(dims);
  // Example: logical [3,2,1] wants [1,2,3,1]; permuted extents [2,3,1,1] differ, so the tensor is
  // copied and reshaped.
  if (ggml::ne(t.tensor) == want) return t;
  const DeviceTensor c = ggml::contig(ctx, t);
  ggml::ensure_room(ctx);
  return wrap(ggml_reshape_4d(ctx, c.tensor, want[0], want[1], want[2], want[3]), dims);
}

}  // namespace

Shape fold4(std::span<const std::size_t> shape) {
  if (shape.size() > 8) throw Error::unsupported(fmt::format("rank {} on device (max {})", shape.size(), 8));
  for (auto d : shape)
    if (d == 0) throw Error::unsupported(fmt::format("empty tensor {} on device", shape_text(shape)));
  Shape kept;
  for (auto d : shape)
    if (d != 1) kept.push_back(d);
  // When every dimension is 1, a scalar stays rank 0 and any other shape becomes [1].
  if (kept.empty()) return shape.empty() ? Shape{} : Shape{1};
  // Example: [2,1,3,4,5,6,7] keeps [2,3,4,5,6,7], then merges to [6,4,5,6,7] and then [24,5,6,7];
  // merging neighbours keeps row-major order.
  while (kept.size() > 4) {
    const std::size_t merged = checked_product(std::span<const std::size_t>(kept.data(), 2), shape);
    kept.erase(kept.begin());
    kept[0] = merged;
  }
  return kept;
}

Groups groups3(std::span<const std::size_t> shape, std::size_t axis) {
  if (axis >= shape.size()) throw Error::shape(fmt::format("axis {} on shape {}", axis, shape_text(shape)));
  for (auto d : shape)
    if (d == 0) throw Error::unsupported(fmt::format("empty tensor {} on device", shape_text(shape)));
  // Example: [2,3,4,5] with axis 1 gives (2, 3, 20).
  return {checked_product(shape.subspan(0, axis), shape), shape[axis], checked_product(shape.subspan(axis + 1), shape)};
}

As3 as3(ggml_context* ctx, const DeviceTensor& t, std::size_t axis) {
  const Shape s = t.shape();
  const Groups g = groups3(s, axis);
  const DeviceTensor c = ggml::contig(ctx, t);
  ggml::ensure_room(ctx);
  ggml_tensor* r = ggml_reshape_3d(ctx, c.tensor, static_cast<std::int64_t>(g.inner), static_cast<std::int64_t>(g.dim),
                                   static_cast<std::int64_t>(g.outer));
  return {r, g.outer, g.dim, g.inner};
}

DeviceTensor view_axis(ggml_context* ctx, const DeviceTensor& t, std::size_t axis, std::size_t start,
                       std::size_t length) {
  Shape s = t.shape();
  const Groups g = groups3(s, axis);
  // start > g.dim is tested first so that g.dim - start cannot wrap; an empty slice is refused.
  if (length == 0 || start > g.dim || length > g.dim - start)
    throw Error::shape(fmt::format("slice {}+{} on axis {} of {}", start, length, axis, shape_text(s)));
  const As3 v = as3(ctx, t, axis);
  ggml::ensure_room(ctx);
  // Example: [2,6,4], axis 1, start 2, length 3: extents [4,6,2] are viewed as [4,3,2] from byte 2
  // * nb[1], with the source's strides.
  ggml_tensor* view = ggml_view_3d(ctx, v.tensor, static_cast<std::int64_t>(v.inner), static_cast<std::int64_t>(length),
                                   static_cast<std::int64_t>(v.outer), v.tensor->nb[1], v.tensor->nb[2],
                                   start * v.tensor->nb[1]);
  s[axis] = length;
  DeviceTensor r = settle(ctx, wrap(view, s));
  trace("view", r);
  return r;
}

void check_concat(const DeviceTensor& a, const DeviceTensor& b, std::size_t axis) {
  const Shape sa = a.shape(), sb = b.shape();
  if (sa.size() != sb.size()) throw Error::shape(fmt::format("concat {} with {}", shape_text(sa), shape_text(sb)));
  for (std::size_t i = 0; i < sa.size(); ++i)
    if (i != axis && sa[i] != sb[i])
      throw Error::shape(fmt::format("concat {} with {} on axis {}", shape_text(sa), shape_text(sb), axis));
  if (a.tensor->type != b.tensor->type)
    throw Error::unsupported(fmt::format("concat of {} and {} tensors", ggml_type_name(a.tensor->type),
                                         ggml_type_name(b.tensor->type)));
}

DeviceTensor concat_axis(ggml_context* ctx, const DeviceTensor& a, const DeviceTensor& b, std::size_t axis) {
  check_concat(a, b, axis);
  const As3 ta = as3(ctx, a, axis);
  const As3 tb = as3(ctx, b, axis);
  ggml::ensure_room(ctx);
  // Equal off-axis dimensions give both operands equal inner and outer extents, so ggml dimension
  // 1 is the ONNX axis.
  ggml_tensor* t = ggml_concat(ctx, ta.tensor, tb.tensor, 1);
  Shape s = a.shape();
  s[axis] = ta.dim + tb.dim;
  DeviceTensor r = settle(ctx, wrap(t, s));
  trace("concat", r);
  return r;
}

DeviceTensor permute_logical(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> perm) {
  const Shape s = t.shape();
  bool ok = perm.size() == s.size();
  std::vector<bool> seen(s.size(), false);
  for (std::size_t i = 0; ok && i < perm.size(); ++i) {
    if (perm[i] >= s.size() || seen[perm[i]]) ok = false;
    else seen[perm[i]] = true;
  }
  if (!ok) throw Error::shape(fmt::format("perm {} for shape {}", shape_text(perm), shape_text(s)));

  std::vector<std::size_t> real;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != 1) real.push_back(i);
  // Only non-unit axes move, so at most four of them may differ from 1 for ggml's permute.
  if (real.size() > 4)
    throw Error::unsupported(
        fmt::format("transpose {} of {}: {} real axes", shape_text(perm), shape_text(s), real.size()));

  Shape out(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i) out[i] = s[perm[i]];
  // With no axis above 1 no element moves, so a reshape suffices.
  if (real.empty()) return reshape_logical(ctx, t, out);

  Shape small, kept;
  for (std::size_t i : real) small.push_back(s[i]);
  // kept gives, in output order, each non-unit axis's index in real. Example: [2,1,3] with perm
  // [2,0,1] gives real [0,2], small [2,3], kept [1,0] and out [3,2,1].
  for (std::size_t p : perm) {
    if (s[p] == 1) continue;
    for (std::size_t k = 0; k < real.size(); ++k)
      if (real[k] == p) kept.push_back(k);
  }
  const DeviceTensor sm = reshape_logical(ctx, t, small);
  const DeviceTensor p = ggml::permute(ctx, sm, kept);
  DeviceTensor r = settle(ctx, wrap(p.tensor, out));
  trace("transpose", r);
  return r;
}

DeviceTensor reshape_logical(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> shape) {
  const std::size_t n = checked_product(shape, shape);
  if (n != t.numel())
    throw Error::shape(fmt::format("reshape {} -> {}", shape_text(t.shape()), shape_text(shape)));
  // A target above rank 4 is folded to at most four extents.
  const Shape list = needs_fold(shape.size()) ? fold4(shape) : Shape(shape.begin(), shape.end());
  const ggml::Ne e = ggml::ne_of(list);
  const DeviceTensor c = ggml::contig(ctx, t);
  // When the extents already match, no node is added and only the logical shape changes.
  if (ggml::ne(c.tensor) == e) return wrap(c.tensor, shape);
  ggml::ensure_room(ctx);
  DeviceTensor r = wrap(ggml_reshape_4d(ctx, c.tensor, e[0], e[1], e[2], e[3]), shape);
  trace("reshape", r);
  return r;
}

void trace(std::string_view op, const DeviceTensor& t) {
  if (!needs_fold(static_cast<std::size_t>(t.rank))) return;
  const ggml::Ne e = ggml::ne(t.tensor);
  QV_TRACE(TARGET, "rank > 4 stays on device", {"op", op}, {"onnx", shape_text(t.shape())},
           {"ne", shape_text(std::span<const std::int64_t>(e.data(), 4))});
}

}  // namespace quorvel::exec::fold
