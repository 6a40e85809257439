/*
 * Evaluates ONNX shape and data-movement operators on the host: Shape, Reshape, Squeeze,
 * Unsqueeze, Transpose, Concat, Slice, Gather, Split, Range, ConstantOfShape, Expand, Cast, Where,
 * Constant and Identity. `eval` passes each node to `dispatch`, which reads inputs and attributes
 * and calls one public helper per operator. Shape arithmetic is checked for 64-bit overflow, and
 * allocation failures become shape errors, both inside `guard_alloc` and again around the whole
 * dispatch. Slice, Split and Transpose all reduce to a list of flat source indices from
 * `strided_indices`, which `gather_flat` copies into a new tensor.
 */
#include "host/eval_shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "error.h"
#include "host/broadcast.h"

namespace quorvel::host::eval_shape {

namespace {

using error::Error;
using std::int64_t;
using std::size_t;
using std::uint64_t;
using i128 = __int128;

std::string list_text(Ints v) { return tensor::shape_text(v); }

// A Cast target code that does not wrap when narrowed to 32 bits.
bool cast_target_in_range(int64_t to) {
  // Codes from 0 to 2^32 - 1 pass; a negative code or 2^32 fails here rather than being cast to a
  // small valid code.
  return to >= 0 && to <= static_cast<int64_t>(std::numeric_limits<std::uint32_t>::max());
}
std::string list_text(const Shape& s) { return tensor::shape_text(std::span<const size_t>(s)); }

std::vector<int64_t> ints_of(const HostTensor& t) { return t.as_i64().to_vector(); }

// Runs `f`, turning an allocation failure (sizes that come from the model can
// ask for anything) into a shape error naming `what`.
template <typename F>
auto guard_alloc(std::string_view what, F&& f) -> decltype(f()) {
  // Both catches give the same message: bad_alloc when memory runs out, length_error when a vector
  // is asked for more than max_size elements.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw Error::shape(fmt::format("{}: output too large to allocate", what));
  } catch (const std::length_error&) {
    throw Error::shape(fmt::format("{}: output too large to allocate", what));
  }
}

// Product of a shape; `overflow` is set when it does not fit in 64 bits (a
// shape holding a 0 has product 0 whatever its other dimensions).
uint64_t product(const Shape& s, bool& overflow) {
  overflow = false;
  // The zero is looked for before multiplying, so {0, 2^40, 2^40} gives 0 with no overflow, which
  // a left-to-right multiply would have flagged.
  if (std::find(s.begin(), s.end(), size_t{0}) != s.end()) return 0;
  uint64_t p = 1;
  for (size_t d : s) {
    if (__builtin_mul_overflow(p, static_cast<uint64_t>(d), &p)) {
      overflow = true;
      return 0;
    }
  }
  return p;
}

// Flat source indices of a strided walk: output position (i0, ..., ir-1)
// reads base + sum(i_a * step[a]). Steps are two's-complement offsets and
// the sums are taken modulo 2^64, so a backward step needs no signed
// arithmetic and a step past the last position cannot overflow; every
// emitted index is a valid position of the source by construction of the
// callers.
std::vector<size_t> strided_indices(const Shape& out, uint64_t base, const std::vector<uint64_t>& step) {
  std::vector<size_t> idx;
  const size_t n = tensor::numel_of(out);
  // An empty output gives no indices, even when `base` or `step` would point past the source.
  if (n == 0) return idx;
  idx.reserve(n);
  const size_t r = out.size();
  // A rank-0 output holds one element, the one at `base`.
  if (r == 0) {
    idx.push_back(static_cast<size_t>(base));
    return idx;
  }
  // Works like an odometer: the innermost axis is written in one run of `last` indices, then the
  // next outer counter that has not reached its limit moves on by its step. Each counter that
  // wraps back to 0 takes back the `out[a] - 1` steps it had added. With out {3,2}, base 0 and
  // step {1,3} (a 2x3 transpose) this gives 0, 3, 1, 4, 2, 5.
  std::vector<size_t> ctr(r, 0);
  const size_t last = out[r - 1];
  const uint64_t last_step = step[r - 1];
  uint64_t cur = base;
  for (;;) {
    uint64_t p = cur;
    for (size_t i = 0; i < last; ++i, p += last_step) idx.push_back(static_cast<size_t>(p));
    size_t a = r - 1;
    for (;;) {
      // Reaching axis 0 here means every outer counter has wrapped, so the walk is complete.
      if (a == 0) return idx;
      --a;
      if (++ctr[a] < out[a]) {
        cur += step[a];
        break;
      }
      ctr[a] = 0;
      cur -= step[a] * static_cast<uint64_t>(out[a] - 1);
    }
  }
}

// The storage vector of `t`, which must hold variant V.
template <typename V>
const V& same_storage(const HostTensor& t) {
  return std::get<V>(t.data);
}

bool is_float_storage(const HostTensor& t) {
  // Only F32 and F64 storage count as float here; every other storage goes through the integer
  // paths of `range` and `where_`.
  return t.data.index() == tensor::F32 || t.data.index() == tensor::F64;
}

template <typename T>
void check_count(uint64_t count) {
  // Checked before the vector is built, so a huge count gives this message rather than a
  // length_error from the constructor.
  if (count > std::vector<T>().max_size()) throw Error::shape(fmt::format("range count {} is too large", count));
}

}  // namespace

// ---- shape helpers ----

SlicePlan slice_plan(const Shape& shape, Ints starts, Ints ends, std::optional<Ints> axes, std::optional<Ints> steps) {
  const size_t r = shape.size();
  SlicePlan plan;
  // Axes that no start or end names keep their full extent with step 1.
  plan.starts.assign(r, 0);
  plan.counts.assign(shape.begin(), shape.end());
  plan.steps.assign(r, 1);
  // Extra entries in the longer of starts and ends are ignored.
  const size_t n = std::min(starts.size(), ends.size());
  if (axes && axes->size() < n)
    throw Error::shape(fmt::format("slice has {} axes for {} starts and ends", axes->size(), n));
  if (steps && steps->size() < n)
    throw Error::shape(fmt::format("slice has {} steps for {} starts and ends", steps->size(), n));
  if (!axes && n > r) throw Error::shape(fmt::format("slice has {} starts and ends for rank {}", n, r));
  for (size_t i = 0; i < n; ++i) {
    const size_t axis = axes ? eval::norm_axis((*axes)[i], r) : i;
    const int64_t step = steps ? (*steps)[i] : 1;
    if (step == 0) throw Error::shape("slice step 0");
    if (r == 0) throw Error::shape("slice axis 0 names no dimension of a rank-0 tensor");
    const i128 d = static_cast<i128>(shape[axis]);
    i128 s = starts[i];
    i128 e = ends[i];
    // A negative bound counts from the end, once; a bound still outside the axis is clamped below.
    // The 128-bit type keeps `s + d` and `diff + step - 1` from overflowing.
    if (s < 0) s += d;
    if (e < 0) e += d;
    i128 start = 0;
    i128 count = 0;
    if (step > 0) {
      // Forward: for d = 5, start 1, end 100 and step 2, the end clamps to 5, diff is 4 and count
      // is ceil(4 / 2) = 2, taking positions 1 and 3.
      s = std::clamp<i128>(s, 0, d);
      e = std::clamp<i128>(e, 0, d);
      const i128 diff = e - s;
      count = diff > 0 ? (diff + step - 1) / step : 0;
      start = s;
    } else {
      // Backward bounds clamp to [-1, d - 1], where -1 stands for before the first element. For d
      // = 5, start -1, end -10 and step -1: s becomes 4, e becomes -5 and clamps to -1, diff is 5
      // and count is 5, taking 4, 3, 2, 1, 0.
      s = std::clamp<i128>(s, -1, d - 1);
      e = std::clamp<i128>(e, -1, d - 1);
      const i128 diff = s - e;
      const i128 back = -static_cast<i128>(step);
      count = diff > 0 ? (diff + back - 1) / back : 0;
      // With a count of 0 the start is never read, so a start of -1 is raised to 0 only so that it
      // can be stored unsigned.
      start = std::max<i128>(s, 0);
    }
    plan.starts[axis] = static_cast<uint64_t>(start);
    plan.counts[axis] = static_cast<uint64_t>(count);
    // A later entry that names the same axis overwrites the earlier one.
    plan.steps[axis] = step;
  }
  return plan;
}

HostTensor slice(const HostTensor& data, const SlicePlan& plan) {
  const size_t r = data.rank();
  // The plan must have exactly one entry per axis of `data`.
  if (plan.starts.size() != r || plan.counts.size() != r || plan.steps.size() != r)
    throw Error::internal(fmt::format("slice plan of rank {} for shape {}", plan.counts.size(), list_text(data.shape)));
  return guard_alloc("slice", [&] {
    const Shape out(plan.counts.begin(), plan.counts.end());
    const Shape strides = data.strides();
    uint64_t base = 0;
    std::vector<uint64_t> step(r);
    for (size_t a = 0; a < r; ++a) {
      // `base` is the flat offset of the first element taken: the sum over axes of start times
      // row-major stride.
      base += plan.starts[a] * strides[a];
      // Modulo 2^64: a step of up to 2^63 elements times the stride wraps,
      // but only where the axis takes at most one element, and then the
      // step is never used.
      step[a] = static_cast<uint64_t>(plan.steps[a]) * strides[a];
    }
    const std::vector<size_t> idx = strided_indices(out, base, step);
    return data.gather_flat(out, idx);
  });
}

// Entries of -1 are inferred, 0 copies the input dimension (unless allowzero), and all other
// entries are used as given. For input {2,3,4} (24 elements) and target {0,-1}, `out` becomes
// {2,1}, the known product is 2, and the -1 resolves to 12, giving {2,12}.
Shape resolve_reshape(const Shape& input, Ints target, bool allowzero) {
  const uint64_t total = tensor::numel_of(input);
  Shape out;
  out.reserve(target.size());
  std::optional<size_t> infer;
  for (size_t i = 0; i < target.size(); ++i) {
    const int64_t v = target[i];
    if (v == -1) {
      if (infer) throw Error::shape(fmt::format("reshape {} has two -1 dims", list_text(target)));
      infer = i;
      // A placeholder of 1 keeps the -1 slot out of the known product.
      out.push_back(1);
    } else if (v < -1) {
      throw Error::shape(fmt::format("reshape {}: invalid dimension {}", list_text(target), v));
    } else if (v == 0 && !allowzero) {
      if (i >= input.size()) throw Error::shape(fmt::format("reshape {}: 0 beyond input rank", list_text(target)));
      out.push_back(input[i]);
    } else {
      out.push_back(static_cast<size_t>(v));
    }
  }
  bool overflow = false;
  if (infer) {
    const uint64_t known = product(out, overflow);
    // An overflowing product is nonzero and larger than any count, so it
    // divides only an empty input.
    if (overflow ? total != 0 : (known == 0 || total % known != 0))
      throw Error::shape(
          fmt::format("cannot infer -1 reshaping {} to {}", list_text(input), list_text(target)));
    out[*infer] = overflow ? 0 : total / known;
  }
  // The product is taken again because the inferred value or an explicit dimension can still make
  // the count differ from the input's.
  const uint64_t got = product(out, overflow);
  if (overflow || got != total)
    throw Error::shape(fmt::format("reshape {} to {} changes element count", list_text(input), list_text(target)));
  return out;
}

Shape squeeze_shape(const Shape& shape, std::optional<Ints> axes) {
  const size_t r = shape.size();
  Shape out;
  // With no axes given, every dimension of size 1 is dropped; {1,3,1} becomes {3}.
  if (!axes || axes->empty()) {
    for (size_t d : shape)
      if (d != 1) out.push_back(d);
    return out;
  }
  std::vector<size_t> named;
  named.reserve(axes->size());
  for (int64_t a : *axes) named.push_back(eval::norm_axis(a, r));
  std::vector<bool> drop(r, false);
  for (size_t a : named) {
    if (r == 0) throw Error::shape("squeeze axis 0 names no dimension of a rank-0 tensor");
    if (shape[a] != 1) throw Error::shape(fmt::format("squeeze axis {} of {} is not 1", a, list_text(shape)));
    // A repeated axis only sets the same flag twice, so it is accepted.
    drop[a] = true;
  }
  for (size_t i = 0; i < r; ++i)
    if (!drop[i]) out.push_back(shape[i]);
  return out;
}

Shape unsqueeze_shape(const Shape& shape, Ints axes) {
  const size_t r = shape.size();
  // Axes are normalized against the output rank, which is the input rank plus one per inserted
  // axis.
  const size_t n = r + axes.size();
  std::vector<size_t> named;
  named.reserve(axes.size());
  for (int64_t a : axes) named.push_back(eval::norm_axis(a, n));
  std::vector<bool> one(n, false);
  for (size_t a : named) {
    if (one[a]) throw Error::shape("unsqueeze axes overlap");
    one[a] = true;
  }
  Shape out;
  out.reserve(n);
  size_t next = 0;
  // Output slots that were marked get a 1; the others take the input dimensions in order. Shape
  // {3,4} with axes {0,3} gives {1,3,4,1}.
  for (size_t i = 0; i < n; ++i) out.push_back(one[i] ? 1 : shape[next++]);
  return out;
}

HostTensor transpose(const HostTensor& data, Ints perm) {
  const size_t r = data.rank();
  if (perm.size() != r) throw Error::shape(fmt::format("perm {} for rank {}", list_text(perm), r));
  std::vector<size_t> axes;
  axes.reserve(r);
  for (int64_t p : perm) axes.push_back(eval::norm_axis(p, r));
  // `perm` must be a true permutation; a repeated axis is refused before anything is allocated.
  std::vector<bool> seen(r, false);
  for (size_t a : axes) {
    if (seen[a]) throw Error::shape(fmt::format("perm {} repeats an axis", list_text(perm)));
    seen[a] = true;
  }
  return guard_alloc("transpose", [&] {
    const Shape strides = data.strides();
    Shape out(r);
    std::vector<uint64_t> step(r);
    for (size_t j = 0; j < r; ++j) {
      out[j] = data.shape[axes[j]];
      // Output axis j walks the input with the stride of input axis perm[j], so no data moves
      // until `gather_flat`.
      step[j] = strides[axes[j]];
    }
    const std::vector<size_t> idx = strided_indices(out, 0, step);
    return data.gather_flat(out, idx);
  });
}

// ---- operator bodies ----

HostTensor concat(std::span<const HostTensor* const> tensors, size_t axis) {
  if (tensors.empty()) throw Error::shape("concat of no inputs");
  const HostTensor& first = *tensors[0];
  const size_t r = first.rank();
  if (r == 0) throw Error::shape("concat of rank-0 tensors");
  if (axis >= r) throw Error::shape(fmt::format("axis {} out of range for rank {}", axis, r));
  // All inputs must share the first input's rank and every dimension other than `axis`; the output
  // axis length is the sum of theirs, checked for 64-bit overflow.
  Shape out = first.shape;
  uint64_t sum = 0;
  for (const HostTensor* t : tensors) {
    if (t->rank() != r) throw Error::shape("concat ranks differ");
    for (size_t a = 0; a < r; ++a)
      if (a != axis && t->shape[a] != first.shape[a])
        throw Error::shape(fmt::format("concat shapes {} vs {} on axis {}", list_text(t->shape),
                                       list_text(first.shape), axis));
    if (__builtin_add_overflow(sum, static_cast<uint64_t>(t->shape[axis]), &sum))
      throw Error::shape(fmt::format("concat size on axis {} overflows", axis));
  }
  out[axis] = sum;
  return guard_alloc("concat", [&] {
    const size_t total = tensor::numel_of(out);
    // Parts of another element type are converted to the first's.
    const ir::DType dtype = first.dtype();
    // `converted` is reserved to the input count, so the pointers pushed into `parts` stay valid
    // as more tensors are added.
    std::vector<HostTensor> converted;
    std::vector<const HostTensor*> parts;
    converted.reserve(tensors.size());
    for (const HostTensor* t : tensors) {
      if (t->data.index() == first.data.index()) {
        parts.push_back(t);
      } else {
        converted.push_back(t->cast(dtype));
        parts.push_back(&converted.back());
      }
    }
    // The output is `outer` blocks, each made of one contiguous slab per part. Joining {2,3} and
    // {2,1} on axis 1 gives outer 2 and inner 1, so each of the 2 rows is 3 elements from the
    // first part followed by 1 from the second.
    size_t outer = 1;
    for (size_t a = 0; a < axis; ++a) outer *= out[a];
    size_t inner = 1;
    for (size_t a = axis + 1; a < r; ++a) inner *= out[a];
    return std::visit(
        [&](const auto& like) -> HostTensor {
          using V = std::decay_t<decltype(like)>;
          V result;
          result.reserve(total);
          // An empty output copies nothing, so parts with a zero dimension are never indexed.
          if (total != 0) {
            for (size_t o = 0; o < outer; ++o) {
              for (const HostTensor* p : parts) {
                const V& src = same_storage<V>(*p);
                const size_t slab = p->shape[axis] * inner;
                result.insert(result.end(), src.begin() + static_cast<std::ptrdiff_t>(o * slab),
                              src.begin() + static_cast<std::ptrdiff_t>(o * slab + slab));
              }
            }
          }
          return HostTensor(tensor::Data(std::move(result)), out);
        },
        first.data);
  });
}

HostTensor gather(const HostTensor& data, const HostTensor& indices, size_t axis) {
  const size_t r = data.rank();
  if (r == 0) throw Error::shape("gather on a rank-0 tensor");
  if (axis >= r) throw Error::shape(fmt::format("axis {} out of range for rank {}", axis, r));
  const size_t d = data.shape[axis];
  std::vector<size_t> picks;
  {
    const auto view = indices.as_i64();
    picks.reserve(view.size());
    for (int64_t i : view) {
      int64_t k = i;
      // A negative index is shifted once by the axis length: -1 on an axis of 5 becomes 4, and -7
      // becomes -2, which the next check refuses.
      if (k < 0) k = static_cast<int64_t>(static_cast<uint64_t>(k) + d);
      if (k < 0 || static_cast<uint64_t>(k) >= d)
        throw Error::shape(fmt::format("gather index {} out of range {}", i, d));
      picks.push_back(static_cast<size_t>(k));
    }
  }
  // Output shape is data's axes before `axis`, then the indices' shape, then data's axes after
  // `axis`.
  Shape out(data.shape.begin(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis));
  out.insert(out.end(), indices.shape.begin(), indices.shape.end());
  out.insert(out.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape.end());
  return guard_alloc("gather", [&] {
    const size_t total = tensor::numel_of(out);
    std::vector<size_t> idx;
    if (total != 0) {
      size_t outer = 1;
      for (size_t a = 0; a < axis; ++a) outer *= data.shape[a];
      size_t inner = 1;
      for (size_t a = axis + 1; a < r; ++a) inner *= data.shape[a];
      idx.reserve(total);
      for (size_t o = 0; o < outer; ++o)
        for (size_t k : picks) {
          // Element t of output block (o, k) is read from `(o * d + k) * inner + t` in data's flat
          // order.
          const size_t base = (o * d + k) * inner;
          for (size_t t = 0; t < inner; ++t) idx.push_back(base + t);
        }
    }
    return data.gather_flat(out, idx);
  });
}

std::vector<HostTensor> split(const HostTensor& data, size_t axis, std::span<const uint64_t> sizes) {
  const size_t r = data.rank();
  if (r == 0) throw Error::shape("split of a rank-0 tensor");
  if (axis >= r) throw Error::shape(fmt::format("axis {} out of range for rank {}", axis, r));
  const uint64_t d = data.shape[axis];
  uint64_t sum = 0;
  bool overflow = false;
  // Once the sum has overflowed, the short-circuit stops adding, and the overflow is reported as
  // not covering the axis.
  for (uint64_t s : sizes) overflow = overflow || __builtin_add_overflow(sum, s, &sum);
  if (overflow || sum != d)
    throw Error::shape(fmt::format("split sizes {} do not cover {}", tensor::shape_text(sizes), d));
  return guard_alloc("split", [&] {
    std::vector<HostTensor> parts;
    parts.reserve(sizes.size());
    SlicePlan plan;
    plan.starts.assign(r, 0);
    plan.counts.assign(data.shape.begin(), data.shape.end());
    plan.steps.assign(r, 1);
    uint64_t offset = 0;
    // Each part is a unit-step slice starting where the previous part ended; a size of 0 gives an
    // empty part.
    for (uint64_t s : sizes) {
      plan.starts[axis] = offset;
      plan.counts[axis] = s;
      parts.push_back(slice(data, plan));
      offset += s;
    }
    return parts;
  });
}

HostTensor range(const HostTensor& start, const HostTensor& limit, const HostTensor& delta) {
  if (is_float_storage(start)) {
    const double s = start.scalar_f64();
    const double l = limit.scalar_f64();
    const double d = delta.scalar_f64();
    if (d == 0.0) throw Error::shape("range delta 0");
    // The element count is ceil((limit - start) / delta). Start 0, limit 1 and delta 0.3 give
    // ceil(3.33) = 4 elements: 0, 0.3, 0.6, 0.9.
    const double c = std::ceil((l - s) / d);
    // A NaN or infinite bound or delta leaves no finite length; a negative
    // count gives an empty range, the rest saturates.
    if (!std::isfinite(c))
      throw Error::shape(fmt::format("range from {} to {} by {} has no finite length", s, l, d));
    uint64_t count = 0;
    // The constant is 2^64; counts at or above it saturate to the largest uint64, which
    // `check_count` then refuses as too large.
    if (c >= 18446744073709551616.0) count = std::numeric_limits<uint64_t>::max();
    else if (c > 0) count = static_cast<uint64_t>(c);
    // Elements are computed in double; an f64 start keeps them in f64.
    const auto fill = [&]<typename T>(T) {
      check_count<T>(count);
      return guard_alloc("range", [&] {
        std::vector<T> v(count);
        for (uint64_t i = 0; i < count; ++i) v[i] = static_cast<T>(s + static_cast<double>(i) * d);
        return HostTensor(tensor::Data(std::move(v)), {count});
      });
    };
    // F64 storage gives an f64 result, and every other float start gives f32.
    return start.data.index() == tensor::F64 ? fill(0.0) : fill(0.0f);
  }
  const int64_t s = start.scalar_i64();
  const int64_t l = limit.scalar_i64();
  const int64_t d = delta.scalar_i64();
  if (d == 0) throw Error::shape("range delta 0");
  // The difference is taken in 128 bits because limit - start can exceed the int64 range. Start
  // 10, limit 0 and delta -3 give diff -10 and count (10 + 3 - 1) / 3 = 4, producing 10, 7, 4, 1.
  const i128 diff = static_cast<i128>(l) - s;
  i128 c = 0;
  // When delta and diff have opposite signs, neither branch runs and the range is empty.
  if (d > 0 && diff > 0) c = (diff + d - 1) / d;
  if (d < 0 && diff < 0) c = (-diff + (-static_cast<i128>(d)) - 1) / (-static_cast<i128>(d));
  // |diff| < 2^64 and |d| >= 1, so the count fits in 64 bits.
  const uint64_t count = static_cast<uint64_t>(c);
  check_count<int64_t>(count);
  return guard_alloc("range", [&] {
    std::vector<int64_t> v(count);
    // The running value advances in unsigned arithmetic, so the step past the last element may
    // wrap without signed overflow; the wrapped value is never stored.
    uint64_t x = static_cast<uint64_t>(s);
    for (uint64_t i = 0; i < count; ++i, x += static_cast<uint64_t>(d)) v[i] = static_cast<int64_t>(x);
    return HostTensor::i64(std::move(v), {count});
  });
}

HostTensor where_(const HostTensor& cond, const HostTensor& x, const HostTensor& y) {
  // The output shape broadcasts all three operands together: cond with x first, then that result
  // with y.
  const Shape out = broadcast::broadcast_shapes(broadcast::broadcast_shapes(cond.shape, x.shape), y.shape);
  return guard_alloc("where", [&] {
    const size_t total = tensor::numel_of(out);
    ir::DType dtype = x.dtype();
    // When x and y differ in element type, both are cast to F32 if either is float, and to I64
    // otherwise; when they match, their type is kept.
    if (x.dtype() != y.dtype()) dtype = (is_float_storage(x) || is_float_storage(y)) ? ir::DType::F32 : ir::DType::I64;
    std::optional<HostTensor> xc;
    std::optional<HostTensor> yc;
    if (x.dtype() != dtype) xc = x.cast(dtype);
    if (y.dtype() != dtype) yc = y.cast(dtype);
    const HostTensor& xs = xc ? *xc : x;
    const HostTensor& ys = yc ? *yc : y;
    const auto c = cond.as_bool();
    // Each index vector maps an output position to its operand's flat position, so broadcast
    // operands repeat their elements.
    const std::vector<size_t> ic = broadcast::broadcast_index(cond.shape, out);
    const std::vector<size_t> ix = broadcast::broadcast_index(xs.shape, out);
    const std::vector<size_t> iy = broadcast::broadcast_index(ys.shape, out);
    return std::visit(
        [&](const auto& xv) -> HostTensor {
          using V = std::decay_t<decltype(xv)>;
          const V& yv = same_storage<V>(ys);
          V result(total);
          // `c` is read through cond's own index map, so a scalar condition picks one branch for
          // every element.
          for (size_t k = 0; k < total; ++k) result[k] = c[ic[k]] ? xv[ix[k]] : yv[iy[k]];
          return HostTensor(tensor::Data(std::move(result)), out);
        },
        xs.data);
  });
}

HostTensor shape_of(const ir::Node& node, const Shape& dims) {
  const auto r = static_cast<int64_t>(dims.size());
  // Negative start and end count from the rank, then both are clamped to [0, rank], and the end is
  // never taken below the start. For rank 4 and start -1, the default end of 4 yields just the
  // last dimension; an end below the start gives an empty tensor.
  int64_t s = node.attr_i("start", 0);
  if (s < 0) s += r;
  const int64_t start = std::clamp<int64_t>(s, 0, r);
  int64_t e = node.attr_i("end", r);
  if (e < 0) e += r;
  const int64_t end = std::max(std::clamp<int64_t>(e, 0, r), start);
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) out.push_back(static_cast<int64_t>(dims[static_cast<size_t>(i)]));
  const size_t n = out.size();
  return HostTensor::i64(std::move(out), {n});
}

std::vector<int64_t> split_sizes(const ir::Node& node, const Shape& shape, size_t axis,
                                 std::optional<std::vector<int64_t>> given) {
  const size_t outputs = node.outputs.size();
  // Sizes that are given explicitly are returned unchecked except for their count; the caller
  // validates them against the axis.
  if (given && !given->empty()) {
    if (given->size() != outputs)
      throw Error::model(fmt::format("{}: {} split sizes for {} outputs", node.text(), given->size(), outputs));
    return std::move(*given);
  }
  const uint64_t d = shape.at(axis);
  const bool counted = node.attr("num_outputs") != nullptr;
  // Without "num_outputs", the number of parts is the number of the node's outputs.
  const int64_t n = node.attr_i("num_outputs", static_cast<int64_t>(outputs));
  if (n <= 0) throw Error::model(fmt::format("{}: cannot split into {} parts", node.text(), n));
  const uint64_t parts = static_cast<uint64_t>(n);
  // Uneven parts come with "num_outputs" only (as ONNX Runtime has it).
  if (!counted && d % parts != 0)
    throw Error::model(fmt::format("{}: axis {} of {} does not split evenly into {} outputs", node.text(), axis,
                                   list_text(shape), parts));
  // `chunk` is ceil(d / parts). With "num_outputs" 3 on an axis of 5, the chunk is 2 and the sizes
  // are 2, 2, 1; without it, an axis of 6 split into 3 outputs gives 2, 2, 2.
  const uint64_t chunk = d / parts + (d % parts != 0 ? 1 : 0);
  // Parts of ceil(d / n) with a shorter last one must leave that one
  // something: 4 parts of 5 (2, 2, 1, 0) or of 2 cannot be had.
  if (counted && (parts - 1) * chunk >= d)
    throw Error::model(fmt::format("{}: axis {} of {} cannot give {} parts", node.text(), axis, list_text(shape), parts));
  std::vector<int64_t> sizes;
  sizes.reserve(parts);
  for (uint64_t i = 0; i < parts; ++i) {
    uint64_t begin = 0;
    const bool past = __builtin_mul_overflow(i, chunk, &begin) || begin >= d;
    sizes.push_back(past ? 0 : static_cast<int64_t>(std::min(d - begin, chunk)));
  }
  return sizes;
}

std::vector<int64_t> axes_of(const ir::Node& node, Inputs inputs) {
  // The axes input (opset 13 and later) takes precedence over the "axes" attribute.
  if (const HostTensor* t = eval::opt(inputs, 1)) return ints_of(*t);
  if (auto a = node.attr_ints("axes")) return std::move(*a);
  throw Error::model(fmt::format("{}: no axes", node.text()));
}

// ---- the entry ----

namespace {

using eval::need;
using eval::norm_axis;

Outputs one(HostTensor t) {
  Outputs out;
  out.push_back(std::move(t));
  return out;
}

Outputs op_split(const ir::Node& node, Inputs inputs) {
  const HostTensor& data = need(node, inputs, 0);
  const size_t axis = norm_axis(node.attr_i("axis", 0), data.rank());
  // Rank 0 is refused before `shape[axis]` is read.
  if (data.rank() == 0) throw Error::shape("split of a rank-0 tensor");
  const uint64_t d = data.shape[axis];
  std::optional<std::vector<int64_t>> given;
  if (const HostTensor* t = eval::opt(inputs, 1)) given = ints_of(*t);
  // The opsets before 13 give the sizes as the "split" attribute.
  else given = node.attr_ints("split");
  const std::vector<int64_t> raw = split_sizes(node, data.shape, axis, std::move(given));
  // A negative part size is no size at all; refuse it before it wraps.
  for (int64_t v : raw)
    if (v < 0) throw Error::shape(fmt::format("split sizes {} do not cover {}", list_text(raw), d));
  const std::vector<uint64_t> sizes(raw.begin(), raw.end());
  return split(data, axis, sizes);
}

HostTensor op_constant_of_shape(const ir::Node& node, const HostTensor& shape_in) {
  Shape shape;
  // Negative requested dimensions become 0, which gives an empty tensor rather than an error.
  for (int64_t v : shape_in.as_i64()) shape.push_back(v < 0 ? 0 : static_cast<size_t>(v));
  const size_t n = tensor::numel_of(shape);
  const HostTensor* value = node.attr_tensor("value");
  // Without a "value" attribute, the fill is float zeros.
  if (value == nullptr) return HostTensor::f32(std::vector<float>(n, 0.0f), shape);
  if (value->numel() == 0) throw Error::model("ConstantOfShape value is empty");
  if (value->numel() != 1)
    throw Error::model(fmt::format("ConstantOfShape value holds {} elements, not one", value->numel()));
  return std::visit(
      [&](const auto& v) -> HostTensor {
        using V = std::decay_t<decltype(v)>;
        // The single value is repeated n times in the value's own storage type, so the output
        // takes the value's element type.
        return HostTensor(tensor::Data(V(n, v[0])), shape);
      },
      value->data);
}

HostTensor op_expand(const HostTensor& data, const HostTensor& target_in) {
  const std::vector<int64_t> target = ints_of(target_in);
  Shape t;
  t.reserve(target.size());
  // Negative dimensions are refused before broadcasting because the unsigned shape cannot hold
  // them.
  for (int64_t v : target) {
    if (v < 0) throw Error::shape(fmt::format("expand target {} has a negative dimension", list_text(target)));
    t.push_back(static_cast<size_t>(v));
  }
  const Shape out = broadcast::broadcast_shapes(data.shape, t);
  tensor::numel_of(out);
  // Each output position reads the data element that broadcasting maps it to; no arithmetic is
  // done.
  const std::vector<size_t> idx = broadcast::broadcast_index(data.shape, out);
  return data.gather_flat(out, idx);
}

HostTensor op_cast(const ir::Node& node, const HostTensor& data) {
  // A missing "to" attribute defaults to code 1.
  const int64_t to = node.attr_i("to", 1);
  // Out-of-range numbers must not wrap onto a valid element type.
  if (!cast_target_in_range(to)) throw Error::unsupported(fmt::format("tensor element type {}", to));
  return data.cast(ir::DType::from_onnx(static_cast<std::uint32_t>(to)));
}

Outputs dispatch(const ir::Node& node, Inputs inputs) {
  const std::string& op = node.op_type;
  if (op == "Shape") return one(shape_of(node, need(node, inputs, 0).shape));
  if (op == "Reshape") {
    const HostTensor& data = need(node, inputs, 0);
    const std::vector<int64_t> target = ints_of(need(node, inputs, 1));
    const bool allowzero = node.attr_i("allowzero", 0) != 0;
    return one(data.reshaped(resolve_reshape(data.shape, target, allowzero)));
  }
  if (op == "Unsqueeze") {
    const HostTensor& data = need(node, inputs, 0);
    const std::vector<int64_t> axes = axes_of(node, inputs);
    return one(data.reshaped(unsqueeze_shape(data.shape, axes)));
  }
  if (op == "Squeeze") {
    const HostTensor& data = need(node, inputs, 0);
    std::optional<std::vector<int64_t>> axes;
    if (const HostTensor* t = eval::opt(inputs, 1)) axes = ints_of(*t);
    else axes = node.attr_ints("axes");
    const Shape shape = axes ? squeeze_shape(data.shape, Ints(*axes)) : squeeze_shape(data.shape);
    return one(data.reshaped(shape));
  }
  if (op == "Transpose") {
    const HostTensor& data = need(node, inputs, 0);
    std::vector<int64_t> perm;
    if (auto p = node.attr_ints("perm")) {
      perm = std::move(*p);
    } else {
      // Without "perm", the axes are reversed: rank 3 gives {2, 1, 0}.
      for (size_t i = data.rank(); i > 0; --i) perm.push_back(static_cast<int64_t>(i - 1));
    }
    return one(transpose(data, perm));
  }
  if (op == "Concat") {
    std::vector<const HostTensor*> present;
    // Absent optional inputs are skipped; the axis is normalized against the rank of the first
    // input present.
    for (const HostTensor* t : inputs)
      if (t != nullptr) present.push_back(t);
    if (present.empty()) throw Error::shape(fmt::format("{}: concat of no inputs", node.text()));
    const size_t axis = norm_axis(node.attr_i("axis", 0), present[0]->rank());
    return one(concat(present, axis));
  }
  if (op == "Slice") {
    const HostTensor& data = need(node, inputs, 0);
    const std::vector<int64_t> starts = ints_of(need(node, inputs, 1));
    const std::vector<int64_t> ends = ints_of(need(node, inputs, 2));
    std::optional<std::vector<int64_t>> axes;
    std::optional<std::vector<int64_t>> steps;
    // Axes and steps are optional inputs 3 and 4; when absent, slice_plan walks the axes in order
    // with step 1.
    if (const HostTensor* t = eval::opt(inputs, 3)) axes = ints_of(*t);
    if (const HostTensor* t = eval::opt(inputs, 4)) steps = ints_of(*t);
    std::optional<Ints> a;
    std::optional<Ints> s;
    if (axes) a = Ints(*axes);
    if (steps) s = Ints(*steps);
    return one(slice(data, slice_plan(data.shape, starts, ends, a, s)));
  }
  if (op == "Gather") {
    const HostTensor& data = need(node, inputs, 0);
    const HostTensor& indices = need(node, inputs, 1);
    const size_t axis = norm_axis(node.attr_i("axis", 0), data.rank());
    return one(gather(data, indices, axis));
  }
  if (op == "Split") return op_split(node, inputs);
  if (op == "Range") {
    const HostTensor& start = need(node, inputs, 0);
    const HostTensor& limit = need(node, inputs, 1);
    const HostTensor& delta = need(node, inputs, 2);
    return one(range(start, limit, delta));
  }
  if (op == "ConstantOfShape") return one(op_constant_of_shape(node, need(node, inputs, 0)));
  if (op == "Expand") {
    const HostTensor& data = need(node, inputs, 0);
    return one(op_expand(data, need(node, inputs, 1)));
  }
  if (op == "Cast") return one(op_cast(node, need(node, inputs, 0)));
  if (op == "Where") {
    const HostTensor& c = need(node, inputs, 0);
    const HostTensor& x = need(node, inputs, 1);
    const HostTensor& y = need(node, inputs, 2);
    return one(where_(c, x, y));
  }
  if (op == "Constant") {
    const HostTensor* value = node.attr_tensor("value");
    if (value == nullptr) throw Error::model(fmt::format("{}: Constant without a tensor value", node.text()));
    // The attribute tensor is copied into the output, so the node's own value is left untouched.
    return one(*value);
  }
  if (op == "Identity") return one(need(node, inputs, 0));
  throw Error::unsupported(fmt::format("host shape op {}", op));
}

}  // namespace

Outputs eval(const ir::Node& node, Inputs inputs) {
  // This catch covers allocations that run outside `guard_alloc`, such as those in Expand and
  // ConstantOfShape, and reports them under the node's text.
  try {
    return dispatch(node, inputs);
  } catch (const std::bad_alloc&) {
    throw Error::shape(fmt::format("{}: output too large to allocate", node.text()));
  } catch (const std::length_error&) {
    throw Error::shape(fmt::format("{}: output too large to allocate", node.text()));
  }
}

bool attrs_supported(const ir::Node& node) {
  // Only Cast has attributes that can be refused here; every other op is accepted.
  if (node.op_type != "Cast") return true;
  const int64_t to = node.attr_i("to", 1);
  if (!cast_target_in_range(to)) return false;
  try {
    // The code is converted only to see whether it maps to a known element type; an Error from the
    // conversion means it does not.
    ir::DType::from_onnx(static_cast<std::uint32_t>(to));
  } catch (const Error&) {
    return false;
  }
  return true;
}

}  // namespace quorvel::host::eval_shape
