/*
 * Emits device graph operations for the shape operators Identity, Reshape, Squeeze, Unsqueeze,
 * Transpose, Concat, Split, Slice, Gather and Expand. `emit` checks the operator, reserves tensor
 * headers and dispatches to one function per operator. Each resolves the output shape on the host
 * with the host shape evaluators, reading shapes, axes, sizes and indices as host parameters, and
 * only then turns the data input into an f32 device tensor through `data`. The result is built
 * from views, reshapes, permutes, concats or a row lookup, through the fold helpers when
 * `fold::needs_fold` holds for the rank and through ggml directly otherwise. `name_result` gives a
 * single result the node's first output name unless the tensor is a leaf or one of the inputs.
 */
#include "exec/ops_shape.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/fold.h"
#include "exec/ggml.h"
#include "host/broadcast.h"
#include "host/eval.h"
#include "host/eval_shape.h"

namespace quorvel::exec::ops_shape {

namespace {

using emit::Context;
using error::Error;
using host::tensor::shape_text;
using runtime::In;
using runtime::Ins;
using value::Value;

// Tensor headers one shape operator adds at most (a Concat of many inputs
// asks for more itself).
constexpr std::size_t ROOM = 64;

// Rows ggml's row lookup addresses with its 32-bit indices.
constexpr std::uint64_t MAX_ROWS = 2147483647;

// True only for the three floating types; `data` consults it for host values alone.
bool float_dtype(ir::DType t) noexcept { return t == ir::DType::F32 || t == ir::DType::F64 || t == ir::DType::F16; }

// A data input as an f32 device tensor. Integer and boolean host data stays
// on the host: the device holds values as f32, exact only below 2^24. An
// input with a zero dimension declines before anything is uploaded.
DeviceTensor data(Context& cx, const In& in) {
  // Only host values are refused by dtype here; a device value of any dtype passes on to the type
  // check after `dev_f32`.
  if (!in.value.is_device() && !float_dtype(in.value.dtype()))
    throw Error::unsupported(fmt::format("{} data '{}' stays on the host", in.value.dtype(), in.name));
  // Checked before `dev_f32`, so an empty input declines without uploading anything.
  if (ValueExt::numel_is_zero(in.value))
    throw Error::unsupported(fmt::format("empty tensor {} on device", shape_text(in.value.shape())));
  const DeviceTensor t = cx.dev_f32(in);
  // `dev_f32` can still hand back a non-f32 tensor, which this emitter declines rather than
  // converts.
  if (t.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(t.tensor->type), in.name));
  return t;
}

// `what` labels the parameter for `host_param`; the values come back as int64 whatever their
// stored integer type.
std::vector<std::int64_t> ints(Context& cx, const In& in, std::string_view what) {
  return cx.host_param(in, what)->as_i64().to_vector();
}

// Copies a present input into the optional; an absent one gives nullopt, so callers can fall back
// to an attribute.
std::optional<In> opt(const Ins& inputs, std::size_t i) {
  if (emit::present(inputs, i)) return inputs[i];
  return std::nullopt;
}

// The box [starts, starts + counts) of x as a view (narrowing axis by axis
// for ranks 5 to 8).
DeviceTensor view_box(ggml_context* ctx, const DeviceTensor& x, std::span<const std::size_t> starts,
                      std::span<const std::size_t> counts) {
  // Folded ranks narrow one axis at a time through `slice_axes`; lower ranks take one `view_slice`
  // of the conformed tensor.
  if (fold::needs_fold(static_cast<std::size_t>(x.rank))) return slice_axes(ctx, x, starts, counts);
  return ggml::view_slice(ctx, ggml::conform(ctx, x), starts, counts);
}

// ---- operators ----

DeviceTensor reshape_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  // The target shape is read and resolved before `data`, so a bad shape is reported as a shape
  // error without an upload.
  const std::vector<std::int64_t> target = ints(cx, need(node, inputs, 1), "reshape shape");
  const bool allowzero = node.attr_i("allowzero", 0) != 0;
  // `allowzero` is passed through unchanged; how a zero in the target is read is left to
  // `resolve_reshape`.
  const Shape shape = host::eval_shape::resolve_reshape(xi.value.shape(), target, allowzero);
  const DeviceTensor x = data(cx, xi);
  return fold::reshape_logical(cx.ctx(), x, shape);
}

DeviceTensor squeeze_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  std::optional<std::vector<std::int64_t>> axes;
  // The axes input wins over the `axes` attribute; with neither, `squeeze_shape` chooses the axes
  // from the shape alone.
  if (const auto a = opt(inputs, 1)) axes = ints(cx, *a, "squeeze axes");
  else if (auto attr = node.attr_ints("axes")) axes = std::move(*attr);
  const Shape shape = axes ? host::eval_shape::squeeze_shape(xi.value.shape(), host::eval_shape::Ints(*axes))
                           : host::eval_shape::squeeze_shape(xi.value.shape());
  return fold::reshape_logical(cx.ctx(), data(cx, xi), shape);
}

DeviceTensor unsqueeze_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  std::vector<std::int64_t> axes;
  if (const auto a = opt(inputs, 1)) axes = ints(cx, *a, "unsqueeze axes");
  else if (auto attr = node.attr_ints("axes")) axes = std::move(*attr);
  else throw Error::model("Unsqueeze without axes");
  const Shape shape = host::eval_shape::unsqueeze_shape(xi.value.shape(), axes);
  return fold::reshape_logical(cx.ctx(), data(cx, xi), shape);
}

DeviceTensor transpose_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  const std::size_t rank = xi.value.rank();
  std::vector<std::int64_t> raw;
  if (auto p = node.attr_ints("perm")) {
    raw = std::move(*p);
  } else {
    // The default permutation reverses the axes, e.g. rank 3 gives [2, 1, 0].
    for (std::size_t i = rank; i > 0; --i) raw.push_back(static_cast<std::int64_t>(i - 1));
  }
  Shape perm;
  // Negative entries are normalised against the rank before the duplicate and length checks.
  for (const std::int64_t p : raw) perm.push_back(host::eval::norm_axis(p, rank));
  Shape sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  // A repeated axis shows up as two equal neighbours once sorted, e.g. perm [0, 0] for rank 2.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    throw Error::shape(fmt::format("perm {} for rank {}", shape_text(perm), rank));
  if (perm.size() != rank) throw Error::shape(fmt::format("perm {} for rank {}", shape_text(perm), rank));
  const DeviceTensor x = data(cx, xi);
  bool identity = true;
  for (std::size_t i = 0; i < perm.size(); ++i) identity = identity && perm[i] == i;
  // An identity permutation returns the input tensor itself, so `name_result` sees a reused tensor
  // and leaves its name alone.
  if (identity) return x;
  if (fold::needs_fold(rank)) return fold::permute_logical(cx.ctx(), x, perm);
  return ggml::permute(cx.ctx(), ggml::conform(cx.ctx(), x), perm);
}

// a and b joined along the axis; both f32 with dense rows.
DeviceTensor join(ggml_context* ctx, const DeviceTensor& a, const DeviceTensor& b, std::size_t axis) {
  const std::size_t rank = static_cast<std::size_t>(a.rank);
  // Folded ranks concatenate through `fold::concat_axis`, which does its own checks.
  if (fold::needs_fold(rank)) return fold::concat_axis(ctx, a, b, axis);
  fold::check_concat(a, b, axis);
  const Shape sa = a.shape(), sb = b.shape();
  const DeviceTensor ca = ggml::conform(ctx, a);
  const DeviceTensor cb = ggml::conform(ctx, b);
  const ggml::Ne na = ggml::ne(ca.tensor), nb = ggml::ne(cb.tensor);
  // ggml counts dimensions from the innermost, so logical axis 0 of a rank-3 tensor is ggml
  // dimension 2.
  const std::size_t dim = rank - 1 - axis;
  // Every ggml dimension other than the joined one must match after conforming, else the pair is
  // declined.
  for (std::size_t d = 0; d < 4; ++d)
    if (d != dim && na[d] != nb[d])
      throw Error::unsupported(fmt::format("concat {} with {} on device", shape_text(sa), shape_text(sb)));
  ggml::ensure_room(ctx);
  Shape s = sa;
  // The result keeps a's shape except along the axis, where the two extents add, e.g. [2, 3] and
  // [2, 4] on axis 1 give [2, 7].
  s[axis] += sb[axis];
  return ggml::dev(ggml_concat(ctx, ca.tensor, cb.tensor, static_cast<int>(dim)), s);
}

DeviceTensor concat_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  std::vector<const In*> present;
  // Absent optional inputs are skipped; the rank and every later check use only the present ones.
  for (const auto& in : inputs)
    if (in) present.push_back(&*in);
  if (present.empty()) throw Error::model("Concat without inputs");
  const std::size_t rank = present[0]->value.rank();
  const std::size_t axis = host::eval::norm_axis(node.attr_i("axis", 0), rank);
  if (rank == 0) throw Error::unsupported("concat of rank-0 tensors");
  for (const In* in : present)
    if (in->value.rank() != rank)
      throw Error::unsupported(fmt::format("concat of ranks {} and {}", rank, in->value.rank()));
  std::vector<DeviceTensor> parts;
  for (const In* in : present) {
    // Empty inputs contribute nothing and are dropped here, since `data` would decline them.
    if (ValueExt::numel_is_zero(in->value)) continue;
    // `dense_rows` gives each part the dense rows `join` expects.
    parts.push_back(ggml::dense_rows(cx.ctx(), data(cx, *in)));
  }
  if (parts.empty()) throw Error::unsupported("concat of only empty tensors");
  // A balanced tree of joins: every element is copied about log2(n) times,
  // where joining left to right would copy the growing front n-1 times.
  cx.reserve(ROOM + 8 * parts.size());
  while (parts.size() > 1) {
    std::vector<DeviceTensor> next;
    next.reserve((parts.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(join(cx.ctx(), parts[i], parts[i + 1], axis));
    // An odd part out is carried to the next round unchanged, e.g. five parts go 5, 3, 2, 1.
    if (parts.size() % 2 == 1) next.push_back(parts.back());
    parts = std::move(next);
  }
  return parts[0];
}

std::vector<Value> split_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  const Shape xs = xi.value.shape();
  const std::size_t rank = xs.size();
  const std::size_t axis = host::eval::norm_axis(node.attr_i("axis", 0), rank);
  if (rank == 0) throw Error::unsupported("split of a rank-0 tensor");
  // The extent being split; explicit sizes must add up to exactly this.
  const std::uint64_t dim = xs[axis];

  std::optional<std::vector<std::int64_t>> given;
  if (const auto s = opt(inputs, 1)) given = ints(cx, *s, "split sizes");
  // The opsets before 13 give the sizes as an attribute.
  else given = node.attr_ints("split");
  const bool equal = !given || given->empty();
  if (equal) {
    // Equal parts need at least one: the host evaluator refuses the node.
    const std::int64_t n = node.attr_i("num_outputs", static_cast<std::int64_t>(node.outputs.size()));
    if (n <= 0) throw Error::unsupported(fmt::format("split into {} parts", n));
  }
  const std::vector<std::int64_t> raw = host::eval_shape::split_sizes(node, xs, axis, std::move(given));
  std::vector<std::uint64_t> sizes;
  if (equal) {
    sizes.assign(raw.begin(), raw.end());
  } else {
    std::uint64_t sum = 0;
    bool ok = true;
    for (const std::int64_t v : raw) {
      // A negative size or a sum that overflows 64 bits marks the sizes bad; the negative entry is
      // still pushed as 0 so `sizes` stays aligned with `raw`.
      if (v < 0 || __builtin_add_overflow(sum, static_cast<std::uint64_t>(v), &sum)) ok = false;
      sizes.push_back(v < 0 ? 0 : static_cast<std::uint64_t>(v));
    }
    // E.g. sizes [2, 3] along an axis of 5 pass, while [2, 2] or [6, -1] raise a shape error.
    if (!ok || sum != dim) throw Error::shape(fmt::format("split sizes {} vs {}", shape_text(raw), dim));
  }

  // Sizes beyond the outputs, or outputs beyond the sizes, produce no value.
  const std::size_t n = std::min(sizes.size(), node.outputs.size());
  const DeviceTensor x = data(cx, xi);
  cx.reserve(ROOM + 4 * n);
  std::vector<Value> out;
  // Only the axis entries of `starts` and `counts` change per piece; `offset` walks along the
  // axis, e.g. sizes [2, 3] give starts 0 and 2.
  Shape starts(rank, 0), counts = xs;
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t s = sizes[k];
    counts[axis] = static_cast<std::size_t>(s);
    starts[axis] = static_cast<std::size_t>(offset);
    offset += s;
    if (s == 0) {
      // An empty piece needs no device: an empty host value of its shape.
      out.push_back(Value::host_of(HostTensor::f32({}, counts)));
      continue;
    }
    // Each piece is a view into x, not a copy.
    const DeviceTensor piece = fold::needs_fold(rank)
                                   ? fold::view_axis(cx.ctx(), x, axis, starts[axis], counts[axis])
                                   : ggml::view_slice(cx.ctx(), ggml::conform(cx.ctx(), x), starts, counts);
    // Pieces whose output name is empty stay unnamed.
    if (!node.outputs[k].empty()) ggml::set_name(piece.tensor, node.outputs[k]);
    out.push_back(Value::device_of(piece));
  }
  return out;
}

DeviceTensor slice_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  const std::vector<std::int64_t> starts = ints(cx, need(node, inputs, 1), "slice starts");
  const std::vector<std::int64_t> ends = ints(cx, need(node, inputs, 2), "slice ends");
  std::optional<std::vector<std::int64_t>> axes, steps;
  if (const auto a = opt(inputs, 3)) axes = ints(cx, *a, "slice axes");
  if (const auto s = opt(inputs, 4)) steps = ints(cx, *s, "slice steps");
  // `slice_plan` turns starts, ends and the optional axes and steps into a start and count per
  // axis of x.
  const auto plan = host::eval_shape::slice_plan(
      xi.value.shape(), starts, ends, axes ? std::optional<host::eval_shape::Ints>(*axes) : std::nullopt,
      steps ? std::optional<host::eval_shape::Ints>(*steps) : std::nullopt);
  // Only unit steps map onto a view, so any other step declines the node.
  for (const std::int64_t s : plan.steps)
    if (s != 1) throw Error::unsupported("slice with step != 1");
  // A zero count on any axis declines, since a view of zero elements is not emitted.
  for (const std::uint64_t c : plan.counts)
    if (c == 0) throw Error::unsupported("empty slice");
  const DeviceTensor x = data(cx, xi);
  const Shape st(plan.starts.begin(), plan.starts.end());
  const Shape ct(plan.counts.begin(), plan.counts.end());
  return view_box(cx.ctx(), x, st, ct);
}

DeviceTensor gather_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  // Indices are read on the host, where `gather` checks their range before anything reaches the
  // device.
  const host::tensor::TensorPtr indices = cx.host_param(need(node, inputs, 1), "gather indices");
  const std::size_t rank = xi.value.rank();
  const std::size_t axis = host::eval::norm_axis(node.attr_i("axis", 0), rank);
  if (rank == 0) throw Error::unsupported("gather from a rank-0 tensor");
  const Shape out = gather_shape(xi.value.shape(), indices->shape, axis);
  // The output extent is checked before the data input is uploaded.
  ggml::check_extent(out);
  const DeviceTensor x = data(cx, xi);
  return gather(cx, x, *indices, axis);
}

DeviceTensor expand_node(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& xi = need(node, inputs, 0);
  const std::vector<std::int64_t> raw = ints(cx, need(node, inputs, 1), "expand shape");
  const Shape xs = xi.value.shape();
  Shape shape;
  for (const std::int64_t v : raw) {
    // A negative target extent is reported as a broadcast shape error rather than cast to a huge
    // size.
    if (v < 0) throw Error::shape(fmt::format("cannot broadcast {} with {}", shape_text(xs), shape_text(raw)));
    shape.push_back(static_cast<std::size_t>(v));
  }
  const Shape out = host::broadcast::broadcast_shapes(xs, shape);
  const DeviceTensor x = data(cx, xi);
  // When broadcasting changes nothing, the input tensor is returned as is.
  if (out == xs) return x;
  ggml::check_extent(out);
  // E.g. x [3, 1] expanded to [2, 1, 4] repeats the contiguous x up to [2, 3, 4].
  return ggml::repeat_to(cx.ctx(), ggml::contig(cx.ctx(), ggml::conform(cx.ctx(), x)), out);
}

}  // namespace

// Forwards to `emit::need`, so every operator reports missing inputs the same way.
const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) { return emit::need(node, inputs, i); }

void name_result(const ir::Node& node, const Ins& inputs, const DeviceTensor& r) {
  // A leaf tensor (no operation and no view source) or any input's own tensor counts as reused, so
  // naming never renames a constant or an upstream value.
  bool reused = r.tensor->op == GGML_OP_NONE && r.tensor->view_src == nullptr;
  for (const auto& in : inputs)
    if (in)
      if (const auto d = in->value.device(); d && d->tensor == r.tensor) reused = true;
  if (!reused && !node.outputs.empty() && !node.outputs[0].empty()) ggml::set_name(r.tensor, node.outputs[0]);
}

bool ValueExt::numel_is_zero(const Value& v) {
  // A rank-0 shape has no dimensions and so counts as non-empty, one element.
  const Shape s = v.shape();
  return std::find(s.begin(), s.end(), std::size_t{0}) != s.end();
}

// data[:axis], then the index shape, then data[axis+1:]; e.g. data [4, 5, 6], indices [2, 3], axis
// 1 give [4, 2, 3, 6], and scalar indices drop the axis.
Shape gather_shape(const Shape& data, const Shape& indices, std::size_t axis) {
  Shape out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(axis, data.size())));
  out.insert(out.end(), indices.begin(), indices.end());
  if (axis + 1 <= data.size()) out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(axis + 1), data.end());
  return out;
}

DeviceTensor slice_axes(ggml_context* ctx, const DeviceTensor& x, std::span<const std::size_t> starts,
                        std::span<const std::size_t> counts) {
  DeviceTensor cur = x;
  for (std::size_t a = 0; a < static_cast<std::size_t>(x.rank); ++a) {
    // Axes taken whole are skipped, so only narrowed axes add a view.
    if (starts[a] == 0 && counts[a] == cur.dims[a]) continue;
    cur = fold::view_axis(ctx, cur, a, starts[a], counts[a]);
  }
  return cur;
}

DeviceTensor gather(Context& cx, const DeviceTensor& x, const HostTensor& indices, std::size_t axis) {
  ggml_context* ctx = cx.ctx();
  const Shape xs = x.shape();
  const std::size_t rank = xs.size();
  // Callers are expected to pass a normalised axis within the rank; anything else is an internal
  // error.
  if (rank == 0 || axis >= rank) throw Error::internal(fmt::format("gather along axis {} of rank {}", axis, rank));
  const std::uint64_t dim = xs[axis];
  const Shape out = gather_shape(xs, indices.shape, axis);
  const auto idx = indices.as_i64();
  const std::size_t n = idx.size();
  cx.reserve(ROOM);
  if (x.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("gather of a {} tensor", ggml_type_name(x.tensor->type)));

  // A single index becomes a one-wide view reshaped to the output, dropping the axis for scalar
  // indices and keeping it at 1 for shape [1].
  if (n == 1) {
    std::int64_t i = idx[0];
    // Negative indices count from the end, e.g. -1 along an extent of 5 selects 4.
    if (i < 0) i += static_cast<std::int64_t>(dim);
    if (i < 0 || static_cast<std::uint64_t>(i) >= dim)
      throw Error::shape(fmt::format("gather index {} out of range {}", idx[0], dim));
    Shape starts(rank, 0), counts = xs;
    starts[axis] = static_cast<std::size_t>(i);
    counts[axis] = 1;
    const DeviceTensor v = view_box(ctx, x, starts, counts);
    return fold::reshape_logical(ctx, v, out);
  }

  // Everything else is a row lookup: checked on the host, 32-bit rows.
  if (dim > MAX_ROWS || n == 0) throw Error::unsupported("empty/oversized gather");
  ggml::check_extent(xs);
  ggml::check_extent(out);
  std::vector<std::int32_t> rows(n);
  // Every index is wrapped, range-checked and narrowed to int32 on the host before upload.
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t i = idx[k];
    if (i < 0) i += static_cast<std::int64_t>(dim);
    if (i < 0 || static_cast<std::uint64_t>(i) >= dim)
      throw Error::shape(fmt::format("gather index {} out of range {}", idx[k], dim));
    rows[k] = static_cast<std::int32_t>(i);
  }

  // The extents before and after the axis; e.g. x [2, 5, 3] on axis 1 gives outer 2, inner 3, dim
  // 5.
  std::size_t outer = 1, inner = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= xs[a];
  for (std::size_t a = axis + 1; a < rank; ++a) inner *= xs[a];

  // The gathered axis as the row axis of a matrix [dim, outer * inner].
  DeviceTensor m;
  // With nothing before the axis, a reshape alone makes the axis the row axis.
  if (outer == 1) {
    m = fold::reshape_logical(ctx, x, Shape{static_cast<std::size_t>(dim), inner});
  } else {
    // Otherwise [outer, dim, inner] is permuted to [dim, outer, inner] and copied dense before
    // flattening, so each row holds outer * inner values.
    const DeviceTensor a = fold::reshape_logical(ctx, x, Shape{outer, static_cast<std::size_t>(dim), inner});
    const Shape swap{1, 0, 2};
    const DeviceTensor b = ggml::contig(ctx, ggml::permute(ctx, a, swap));
    m = ggml::reshape(ctx, b, Shape{static_cast<std::size_t>(dim), outer * inner});
  }
  // Rows must be contiguous for the row lookup.
  m = ggml::contig(ctx, m);
  const DeviceTensor ix = cx.upload(HostTensor::i32(std::move(rows), {n}), "gather_idx");
  // ggml_get_rows' own preconditions, checked rather than asserted.
  if (ix.tensor->type != GGML_TYPE_I32 || m.tensor->ne[2] != ix.tensor->ne[1] || m.tensor->ne[3] != ix.tensor->ne[2] ||
      ix.tensor->ne[3] != 1 || static_cast<std::uint64_t>(m.tensor->ne[1]) != dim)
    throw Error::unsupported(fmt::format("gather rows of {} on device", shape_text(xs)));
  ggml::ensure_room(ctx, 2);
  // Logical shape [n, outer * inner]: one gathered row per index.
  const DeviceTensor g = ggml::dev(ggml_get_rows(ctx, m.tensor, ix.tensor), Shape{n, outer * inner});
  if (outer == 1) return fold::reshape_logical(ctx, g, out);
  // The swap is undone: [n, outer, inner] becomes [outer, n, inner], e.g. x [2, 5, 3] with indices
  // [4] gives [4, 6], then [2, 4, 3], the output.
  const DeviceTensor g3 = ggml::reshape(ctx, g, Shape{n, outer, inner});
  const Shape swap{1, 0, 2};
  const DeviceTensor h = ggml::contig(ctx, ggml::permute(ctx, g3, swap));
  return fold::reshape_logical(ctx, h, out);
}

std::vector<Value> emit(Context& cx, const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  // Identity returns the input value itself, so a host value stays on the host and a device value
  // keeps its tensor and name.
  if (op == "Identity") {
    // The value itself: a host value stays on the host, a device value
    // keeps its tensor (and its name).
    return {need(node, inputs, 0).value};
  }
  const bool known = op == "Reshape" || op == "Squeeze" || op == "Unsqueeze" || op == "Transpose" || op == "Concat" ||
                     op == "Split" || op == "Slice" || op == "Gather" || op == "Expand";
  // Unknown operators decline before the output check, so they fall back to the host rather than
  // raising a model error.
  if (!known) throw Error::unsupported(fmt::format("device shape op {}", op));
  if (node.outputs.empty()) throw Error::model(fmt::format("{}: no output to write", node.text()));
  cx.reserve(ROOM);

  // Split returns its own list of values, naming each piece itself.
  if (op == "Split") return split_node(cx, node, inputs);
  DeviceTensor r;
  if (op == "Reshape") r = reshape_node(cx, node, inputs);
  else if (op == "Squeeze") r = squeeze_node(cx, node, inputs);
  else if (op == "Unsqueeze") r = unsqueeze_node(cx, node, inputs);
  else if (op == "Transpose") r = transpose_node(cx, node, inputs);
  else if (op == "Concat") r = concat_node(cx, node, inputs);
  else if (op == "Slice") r = slice_node(cx, node, inputs);
  else if (op == "Gather") r = gather_node(cx, node, inputs);
  else r = expand_node(cx, node, inputs);
  // The remaining operators each yield one tensor, named here after the node's first output.
  name_result(node, inputs, r);
  return {Value::device_of(r)};
}

}  // namespace quorvel::exec::ops_shape
