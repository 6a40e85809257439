// Pad, Flatten, TopK, CumSum, GatherElements, ScatterElements and ScatterND.
// Positions are row-major flat indices; an axis splits a shape into the view
// [outer, dim, inner].
#include "host/eval_index.h"

#include <algorithm>
#include <type_traits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.h"

namespace quorvel::host::eval_index {

namespace {

using error::Error;
using eval::need;
using eval::opt;
using ir::DType;
using tensor::HostTensor;
using tensor::Shape;

using i128 = __int128;

// Uses the compiler overflow builtin, so a wrapped product is reported as nothing instead of being
// returned.
std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Product of shape[begin, end), or nothing when it does not fit in 64 bits.
std::optional<std::size_t> product(const Shape& shape, std::size_t begin, std::size_t end) {
  // Starting at 1 makes an empty range give 1, for example the inner part after the last axis.
  std::size_t p = 1;
  for (std::size_t d = begin; d < end; ++d) {
    const auto next = checked_mul(p, shape[d]);
    if (!next) return std::nullopt;
    p = *next;
  }
  return p;
}

// The [outer, dim, inner] view of a shape around an axis. A rank-0 tensor is
// treated as a single axis of length 1.
struct AxisView {
  std::size_t outer = 1;
  std::size_t dim = 1;
  std::size_t inner = 1;
};

// Example: shape {2, 3, 4} around axis 1 gives outer 2, dim 3, inner 4. The axis must be below the
// rank, because shape[axis] is read unchecked.
AxisView axis_view(const Shape& shape, std::size_t axis) {
  AxisView v;
  if (shape.empty()) return v;
  // The whole product fits (the tensor exists), so both parts fit unless a
  // zero dimension makes the whole product 0.
  const auto outer = product(shape, 0, axis);
  const auto inner = product(shape, axis + 1, shape.size());
  // This can only be reached with a zero dimension after the overflowing part. For example, {2^40,
  // 2^40, 0} around axis 2 has outer 2^80, although the whole product is 0.
  if (!outer || !inner) throw Error::shape(fmt::format("shape {} is too large", tensor::shape_text(shape)));
  v.outer = *outer;
  v.dim = shape[axis];
  v.inner = *inner;
  return v;
}

// Advances a row-major coordinate counter over `shape`.
void advance(std::vector<std::size_t>& coord, const Shape& shape) {
  // The last dimension moves fastest and carries into earlier ones. Over {2, 3}, {0, 2} becomes
  // {1, 0}. The last coordinate wraps back to all zeros, and a rank-0 counter is left unchanged.
  for (std::size_t d = coord.size(); d-- > 0;) {
    if (++coord[d] < shape[d]) return;
    coord[d] = 0;
  }
}

// ---- Pad ----

enum class PadMode { Constant, Edge, Reflect, Other };

// A missing mode means "constant". Any unknown mode becomes Other: attrs_supported refuses it, and
// pad throws pad_mode_error once an output element falls outside the input.
PadMode pad_mode(const ir::Node& node) {
  const auto mode = node.attr_str("mode");
  if (!mode || *mode == "constant") return PadMode::Constant;
  if (*mode == "edge") return PadMode::Edge;
  if (*mode == "reflect") return PadMode::Reflect;
  return PadMode::Other;
}

// The one reduction scatter implements.
bool reduction_supported(const ir::Node& node) {
  // A missing attribute counts as "none".
  const auto reduction = node.attr_str("reduction");
  return !reduction || *reduction == "none";
}

Error pad_mode_error() { return Error::unsupported("Pad mode or empty dimension"); }

// ---- Flatten ----

HostTensor flatten(const ir::Node& node, const HostTensor& x) {
  // The axis may equal the rank. Example: {2, 3, 4} with axis 1 gives {2, 12}, axis 0 gives {1,
  // 24} and axis 3 gives {24, 1}.
  const auto rank = static_cast<std::int64_t>(x.rank());
  std::int64_t axis = node.attr_i("axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis > rank) throw Error::shape("Flatten axis");
  const auto a = static_cast<std::size_t>(axis);
  const auto outer = product(x.shape, 0, a);
  const auto inner = product(x.shape, a, x.rank());
  if (!outer || !inner) throw Error::shape(fmt::format("shape {} is too large", tensor::shape_text(x.shape)));
  return x.reshaped({*outer, *inner});
}

// ---- TopK ----

template <typename K>
void topk_positions(const std::vector<K>& keys, const AxisView& v, std::size_t k, bool largest,
                    std::vector<std::size_t>& flat, std::vector<std::int64_t>& pos_out) {
  // The order buffer is reset for each slice. Each slice is the run of dim elements sharing one
  // (outer, inner) pair.
  std::vector<std::size_t> order(v.dim);
  for (std::size_t o = 0; o < v.outer; ++o) {
    for (std::size_t i = 0; i < v.inner; ++i) {
      // Element p of the slice lies at base + p * inner. For shape {2, 3, 4} on axis 1 with o = 1
      // and i = 2, base is 14 and the elements are 14, 18 and 22.
      const std::size_t base = o * v.dim * v.inner + i;
      auto key = [&](std::size_t p) { return keys[base + p * v.inner]; };
      for (std::size_t p = 0; p < v.dim; ++p) order[p] = p;
      // NaN ranks above every number (as in ONNX Runtime); equal keys, NaN
      // among them, keep their order, so the result equals that of a stable
      // sort by key.
      const auto above = [](K a, K b) {
        // Two NaNs are never above one another, so they compare as equal keys.
        if constexpr (std::is_floating_point_v<K>) {
          if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && !std::isnan(b);
        }
        return a > b;
      };
      if (largest) {
        // Ties fall back to the lower position first, which gives a strict weak ordering. This
        // lets partial_sort reproduce a stable sort even though partial_sort itself is not stable.
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                          [&](std::size_t p, std::size_t q) {
                            const K a = key(p), b = key(q);
                            return above(a, b) || (!above(b, a) && p < q);
                          });
      } else {
        // For smallest, a key comes first when the other key is above it. Because NaN ranks above
        // everything, NaNs are placed last here.
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                          [&](std::size_t p, std::size_t q) {
                            const K a = key(p), b = key(q);
                            return above(b, a) || (!above(a, b) && p < q);
                          });
      }
      // The outputs use the view [outer, k, inner]. flat receives the source element's flat
      // position for gather_flat, and pos receives its index along the axis.
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t out = (o * k + j) * v.inner + i;
        flat[out] = base + order[j] * v.inner;
        pos_out[out] = static_cast<std::int64_t>(order[j]);
      }
    }
  }
}

// k comes from the scalar in input 1 and the axis from the attribute, which may be negative.
Outputs topk(const ir::Node& node, Inputs inputs, const HostTensor& x) {
  const std::int64_t k = need(node, inputs, 1).scalar_i64();
  const std::int64_t axis_attr = node.attr_i("axis", -1);
  const std::size_t axis = eval::norm_axis(axis_attr, x.rank());
  if (x.rank() == 0) {
    // A scalar has no axis to select along.
    throw Error::shape(fmt::format("axis {} out of range for rank {}", axis_attr, 0));
  }
  const AxisView v = axis_view(x.shape, axis);
  // k must lie in [0, dim]. With k = 0 the outputs are empty and no sorting runs.
  if (k < 0 || static_cast<std::uint64_t>(k) > v.dim) throw Error::shape("TopK k");
  const auto ku = static_cast<std::size_t>(k);
  const bool largest = node.attr_i("largest", 1) != 0;

  Shape out_shape = x.shape;
  out_shape[axis] = ku;
  // Since k <= dim, this count never exceeds the input's element count.
  const std::size_t out_n = v.outer * ku * v.inner;
  std::vector<std::size_t> flat(out_n);
  std::vector<std::int64_t> pos(out_n);
  if (out_n > 0) {
    const DType t = x.dtype();
    // These integer types are ranked through i64 keys, and every other type through f64 keys.
    if (t == DType::I64 || t == DType::I32 || t == DType::I8 || t == DType::U8) {
      topk_positions(x.as_i64().to_vector(), v, ku, largest, flat, pos);
    } else {
      topk_positions(x.as_f64().to_vector(), v, ku, largest, flat, pos);
    }
  }
  Outputs out;
  out.push_back(x.gather_flat(out_shape, flat));
  out.push_back(HostTensor::i64(std::move(pos), out_shape));
  return out;
}

// ---- CumSum ----

// Acc is the type the running sum is kept in (unsigned for wrapping integer
// adds), T the storage element type.
template <typename T, typename Acc>
HostTensor cumsum_typed(const std::vector<T>& in, const Shape& shape, const AxisView& v, bool exclusive,
                        bool reverse) {
  // Conversion to the unsigned Acc makes overflowing integer sums wrap instead of overflowing a
  // signed type. Example for {1, 2, 3}: inclusive gives {1, 3, 6}, exclusive {0, 1, 3}, reverse
  // {6, 5, 3}, and reverse exclusive {5, 3, 0}.
  std::vector<T> out(in.size(), T{});
  for (std::size_t o = 0; o < v.outer; ++o) {
    for (std::size_t i = 0; i < v.inner; ++i) {
      Acc acc{};
      for (std::size_t j = 0; j < v.dim; ++j) {
        const std::size_t jj = reverse ? v.dim - 1 - j : j;
        const std::size_t p = (o * v.dim + jj) * v.inner + i;
        // Exclusive mode stores the sum before adding the current element, so the first element
        // visited gets 0.
        if (exclusive) {
          out[p] = static_cast<T>(acc);
          acc = static_cast<Acc>(acc + static_cast<Acc>(in[p]));
        } else {
          acc = static_cast<Acc>(acc + static_cast<Acc>(in[p]));
          out[p] = static_cast<T>(acc);
        }
      }
    }
  }
  return HostTensor(tensor::Data(std::move(out)), shape);
}

HostTensor cumsum(const ir::Node& node, Inputs inputs, const HostTensor& x) {
  // The axis is the scalar in input 1 and may be negative.
  const std::int64_t a = need(node, inputs, 1).scalar_i64();
  const std::size_t axis = eval::norm_axis(a, x.rank());
  const AxisView v = axis_view(x.shape, axis);
  const bool exclusive = node.attr_i("exclusive", 0) != 0;
  const bool reverse = node.attr_i("reverse", 0) != 0;
  // Float sums are kept in the storage type rather than widened. Only f32, f64, i64 and i32 are
  // accepted.
  if (const auto* d = x.get_if<float>()) return cumsum_typed<float, float>(*d, x.shape, v, exclusive, reverse);
  if (const auto* d = x.get_if<double>()) return cumsum_typed<double, double>(*d, x.shape, v, exclusive, reverse);
  if (const auto* d = x.get_if<std::int64_t>()) {
    return cumsum_typed<std::int64_t, std::uint64_t>(*d, x.shape, v, exclusive, reverse);
  }
  if (const auto* d = x.get_if<std::int32_t>()) {
    return cumsum_typed<std::int32_t, std::uint32_t>(*d, x.shape, v, exclusive, reverse);
  }
  throw Error::unsupported("CumSum element type");
}

// ---- GatherElements / ScatterElements / ScatterND ----

// Flat data positions addressed by the index tensor of GatherElements and
// ScatterElements, one per index element in row-major order.
std::vector<std::size_t> element_positions(const ir::Node& node, const HostTensor& data, const HostTensor& indices) {
  // Each index element takes its own coordinate in the index tensor and replaces the axis
  // coordinate with the index value. Example: data {3, 4}, axis 0, indices {{2, -1}} give
  // positions 2*4+0 = 8 and 2*4+1 = 9.
  const std::size_t r = data.rank();
  const std::size_t axis = eval::norm_axis(node.attr_i("axis", 0), r);
  if (indices.rank() != r) throw Error::shape("index rank");
  const auto iv = indices.as_i64();
  std::vector<std::size_t> positions(iv.size());
  if (r == 0) {
    // A scalar is one element: the only valid indices are 0 and -1.
    positions[0] = index(iv[0], 1);
    return positions;
  }
  const Shape strides = tensor::strides_of(data.shape);
  std::vector<std::size_t> coord(r, 0);
  for (std::size_t p = 0; p < iv.size(); ++p) {
    std::size_t flat = 0;
    for (std::size_t d = 0; d < r; ++d) {
      std::size_t c;
      if (d == axis) {
        c = index(iv[p], data.shape[d]);
      } else {
        c = coord[d];
        // Away from the axis, the index tensor may be smaller than the data but never larger.
        if (c >= data.shape[d]) throw Error::shape("index shape exceeds data");
      }
      flat += c * strides[d];
    }
    positions[p] = flat;
    // The counter moves after each use, so coord always holds the coordinate of element p.
    advance(coord, indices.shape);
  }
  return positions;
}

// The last index dimension t is the tuple length. Each tuple selects the slice spanned by the
// trailing data dimensions from t on. Example: data {4, 5, 6} and indices {2, 2} give two tuples
// with slices of 6. The tuple (1, -1) gives base 1*30 + 4*6 = 54, which yields positions 54 to 59.
HostTensor scatter_nd(const ir::Node& node, Inputs inputs, const HostTensor& data) {
  const HostTensor& indices = need(node, inputs, 1);
  if (indices.rank() == 0) throw Error::shape("ScatterND indices rank");
  const std::size_t r = data.rank();
  const std::size_t t = indices.shape.back();
  if (t < 1 || t > r) throw Error::shape("ScatterND tuple rank");
  // May only overflow when the data is empty, where every tuple fails below.
  const auto slice = product(data.shape, t, r);

  const auto iv = indices.as_i64();
  const std::size_t tuples = iv.size() / t;
  const Shape strides = tensor::strides_of(data.shape);
  std::vector<std::size_t> bases(tuples);
  for (std::size_t j = 0; j < tuples; ++j) {
    std::size_t base = 0;
    // index throws for any tuple into a zero-length dimension, so empty data with a tuple fails
    // here.
    for (std::size_t d = 0; d < t; ++d) base += index(iv[j * t + d], data.shape[d]) * strides[d];
    bases[j] = base;
  }

  const HostTensor& updates = need(node, inputs, 2);
  // Check the count before building the position list, so that the list is
  // never larger than the updates tensor.
  const auto count = tuples == 0 ? std::optional<std::size_t>(0) : slice ? checked_mul(tuples, *slice) : std::nullopt;
  if (!count || *count != updates.numel() || updates.dtype() != data.dtype()) {
    throw Error::shape("scatter updates");
  }
  std::vector<std::size_t> positions;
  positions.reserve(*count);
  for (const std::size_t base : bases) {
    // The slice is made of trailing dimensions, so in row-major order its positions are contiguous
    // from the base.
    for (std::size_t s = 0; s < *slice; ++s) positions.push_back(base + s);
  }
  // scatter checks the count and types again and writes the updates. When tuples repeat, the later
  // tuple's values win.
  return scatter(node, data, updates, positions);
}

// TopK returns its two outputs directly, and every other operator gives one output. Pad reads its
// own input 0 rather than x.
Outputs evaluate(const ir::Node& node, Inputs inputs, const HostTensor& x) {
  const std::string_view op = node.op_type;
  Outputs out;
  if (op == "Pad") {
    out.push_back(pad(node, inputs));
  } else if (op == "Flatten") {
    out.push_back(flatten(node, x));
  } else if (op == "TopK") {
    return topk(node, inputs, x);
  } else if (op == "CumSum") {
    out.push_back(cumsum(node, inputs, x));
  } else if (op == "GatherElements") {
    const HostTensor& indices = need(node, inputs, 1);
    const auto positions = element_positions(node, x, indices);
    out.push_back(x.gather_flat(indices.shape, positions));
  } else if (op == "ScatterElements") {
    const HostTensor& indices = need(node, inputs, 1);
    const auto positions = element_positions(node, x, indices);
    out.push_back(scatter(node, x, need(node, inputs, 2), positions));
  } else if (op == "ScatterND") {
    out.push_back(scatter_nd(node, inputs, x));
  } else {
    throw Error::unsupported(op);
  }
  return out;
}

}  // namespace

// The arithmetic is done in 128 bits, so v + n cannot overflow for any int64 v. Example: index(-1,
// 3) is 2 and index(3, 3) throws. With n = 0 every value throws.
std::size_t index(std::int64_t v, std::size_t n) {
  const i128 r = v < 0 ? static_cast<i128>(v) + static_cast<i128>(n) : static_cast<i128>(v);
  if (r < 0 || r >= static_cast<i128>(n)) throw Error::shape("index out of bounds");
  return static_cast<std::size_t>(r);
}

bool attrs_supported(const ir::Node& node) {
  // Pad's axes input (opset 18) is not implemented.
  if (node.op_type == "Pad") return pad_mode(node) != PadMode::Other && !node.input(3);
  if (node.op_type == "ScatterElements" || node.op_type == "ScatterND") return reduction_supported(node);
  return true;
}

HostTensor pad(const ir::Node& node, Inputs inputs) {
  const HostTensor& x = need(node, inputs, 0);
  if (opt(inputs, 3) != nullptr) throw Error::unsupported("Pad axes input");
  const auto pads = need(node, inputs, 1).as_i64();
  const std::size_t r = x.rank();
  // pads holds r begin amounts followed by r end amounts. Either may be negative, which removes
  // elements.
  if (pads.size() != 2 * r) throw Error::shape("Pad pads rank");

  Shape out_shape(r);
  for (std::size_t d = 0; d < r; ++d) {
    // The 128-bit sum cannot overflow for int64 pads. Example: a dimension of 3 with pads 2 and 1
    // becomes 6.
    const i128 dim = static_cast<i128>(x.shape[d]) + pads[d] + pads[d + r];
    if (dim < 0) throw Error::shape("Pad negative dimension");
    if (dim > std::numeric_limits<std::int64_t>::max()) throw Error::shape("Pad output dimension too large");
    out_shape[d] = static_cast<std::size_t>(dim);
  }
  const DType dt = x.dtype();
  const std::size_t esize = dt.size();
  const auto out_n = product(out_shape, 0, r);
  // Both the element count and the byte size must fit. The byte size is also capped at ptrdiff_t's
  // maximum before the buffer is reserved.
  const auto out_bytes = out_n ? checked_mul(*out_n, esize) : std::nullopt;
  if (!out_bytes || *out_bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw Error::shape(fmt::format("Pad output {} is too large", tensor::shape_text(out_shape)));
  }

  const PadMode mode = pad_mode(node);
  // The constant's first element in x's encoding; empty when input 2 holds no
  // element (refused only if an output element needs it).
  std::vector<std::uint8_t> constant(esize, 0);
  if (const HostTensor* c = opt(inputs, 2)) {
    constant.clear();
    if (c->numel() > 0) {
      const std::size_t first = 0;
      constant = c->gather_flat({}, std::span<const std::size_t>(&first, 1)).to_bytes(dt);
    }
  }
  const std::vector<std::uint8_t> src = x.to_bytes(dt);
  const Shape strides = tensor::strides_of(x.shape);

  std::vector<std::uint8_t> out;
  error::allocating(*out_bytes, [&] { out.reserve(*out_bytes); });
  std::vector<std::size_t> coord(r, 0);
  // Output elements are produced in row-major order. In each dimension, s = coord - begin pad is
  // the source coordinate, and it is out of range when the element is padding.
  for (std::size_t e = 0; e < *out_n; ++e) {
    bool use_constant = false;
    std::size_t from = 0;
    for (std::size_t d = 0; d < r; ++d) {
      const i128 dim = static_cast<i128>(x.shape[d]);
      i128 s = static_cast<i128>(coord[d]) - pads[d];
      if (s < 0 || s >= dim) {
        // A single out-of-range dimension makes the whole element the constant.
        if (mode == PadMode::Constant) {
          use_constant = true;
          break;
        }
        if (mode == PadMode::Edge) {
          // Edge clamps to the first or last element, and a zero-length dimension has neither.
          if (dim < 1) throw pad_mode_error();
          s = s < 0 ? 0 : dim - 1;
        } else if (mode == PadMode::Reflect) {
          // Reflect mirrors without repeating the edge. For dim 4 the period is 6: s = -1 maps to
          // 1, -2 to 2, 4 to 2, 5 to 1 and 6 to 0. A dim below 2 would make the period 0 or less,
          // so it is refused first.
          if (dim < 2) throw pad_mode_error();
          const i128 period = 2 * dim - 2;
          i128 m = s % period;
          if (m < 0) m += period;
          s = m < dim ? m : period - m;
        } else {
          throw pad_mode_error();
        }
      }
      from += static_cast<std::size_t>(s) * strides[d];
    }
    if (use_constant) {
      // An empty constant only fails when some output element actually needs it.
      if (constant.empty()) throw Error::shape("Pad constant value holds no element");
      out.insert(out.end(), constant.begin(), constant.end());
    } else {
      const auto* p = src.data() + from * esize;
      out.insert(out.end(), p, p + esize);
    }
    advance(coord, out_shape);
  }
  return HostTensor::from_bytes(dt, std::move(out_shape), out);
}

// Writes happen in the order of positions, which makes the later update win for a repeated
// position.
HostTensor scatter(const ir::Node& node, const HostTensor& data, const HostTensor& updates,
                   std::span<const std::size_t> positions) {
  if (updates.numel() != positions.size() || updates.dtype() != data.dtype()) throw Error::shape("scatter updates");
  if (!reduction_supported(node)) throw Error::unsupported("scatter reduction");

  const DType dt = data.dtype();
  const std::size_t esize = dt.size();
  const std::size_t n = data.numel();
  std::vector<std::uint8_t> bytes = data.to_bytes(dt);
  const std::vector<std::uint8_t> upd = updates.to_bytes(dt);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Every position is checked against the data's element count before its bytes are copied.
    if (positions[i] >= n) {
      throw Error::internal(fmt::format("scatter position {} outside {} elements", positions[i], n));
    }
    std::memcpy(bytes.data() + positions[i] * esize, upd.data() + i * esize, esize);
  }
  return HostTensor::from_bytes(dt, data.shape, bytes);
}

// Allocation failures anywhere in this family become an internal error naming the node and its
// first input.
Outputs eval(const ir::Node& node, Inputs inputs) {
  const HostTensor& x = need(node, inputs, 0);
  try {
    return evaluate(node, inputs, x);
  } catch (const std::bad_alloc&) {
    throw Error::internal(fmt::format("{}: out of memory for input {}", node.text(), x.brief()));
  } catch (const std::length_error&) {
    throw Error::internal(fmt::format("{}: out of memory for input {}", node.text(), x.brief()));
  }
}

}  // namespace quorvel::host::eval_index
