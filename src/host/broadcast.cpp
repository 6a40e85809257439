/*
 * Computes numpy-style broadcast shapes and index maps. Shapes are aligned at their last
 * dimension, and a shorter shape counts as padded with leading 1s. broadcasts_into checks only one
 * direction, while broadcast_index gives the flat source offset that each output element reads.
 */
#include "host/broadcast.h"

#include <algorithm>

#include "error.h"

namespace quorvel::host::broadcast {

using error::Error;
using tensor::shape_text;

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A dimension missing from the shorter shape counts as 1. For a={3,1} and b={4,1,5}, n=3 and
    // the pairs are (1,4), (3,1) and (1,5), which gives {4,3,5}.
    const std::size_t x = i + a.size() >= n ? a[i + a.size() - n] : 1;
    const std::size_t y = i + b.size() >= n ? b[i + b.size() - n] : 1;
    if (x == y || y == 1) {
      out[i] = x;
    } else if (x == 1) {
      out[i] = y;
    } else {
      throw Error::shape(fmt::format("cannot broadcast {} with {}", shape_text(a), shape_text(b)));
    }
  }
  return out;
}

Shape broadcast_all(std::span<const Shape> shapes) {
  Shape acc;
  // The empty starting shape is a scalar, which broadcasts with any shape.
  for (const Shape& s : shapes) acc = broadcast_shapes(acc, s);
  return acc;
}

bool broadcasts_into(const Shape& a, const Shape& b) {
  if (a.size() > b.size()) return false;
  const std::size_t off = b.size() - a.size();
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k] != 1 && a[k] != b[off + k]) return false;
  return true;
}

std::vector<std::size_t> broadcast_index(const Shape& src, const Shape& out) {
  const std::size_t r = src.size();
  const std::size_t n = out.size();
  if (r > n)
    throw Error::internal(fmt::format("broadcast_index: source {} has a higher rank than output {}",
                                      shape_text(src), shape_text(out)));
  const std::size_t off = n - r;
  for (std::size_t k = 0; k < r; ++k)
    if (src[k] != 1 && src[k] != out[off + k])
      throw Error::internal(
          fmt::format("broadcast_index: source {} does not broadcast to {}", shape_text(src), shape_text(out)));

  const Shape src_strides = tensor::strides_of(src);
  std::vector<std::size_t> step(n, 0);
  // A zero step makes size-1 dimensions and added leading dimensions reread the same source
  // element.
  for (std::size_t k = 0; k < r; ++k) step[off + k] = src[k] == 1 ? 0 : src_strides[k];

  const std::size_t total = tensor::numel_of(out);
  std::vector<std::size_t> result(total);
  if (total == 0) return result;
  std::vector<std::size_t> digit(n, 0);
  std::size_t pos = 0;
  for (std::size_t e = 0; e < total; ++e) {
    result[e] = pos;
    // Advance the counter, last position fastest, keeping `pos` in step.
    for (std::size_t i = n; i-- > 0;) {
      if (++digit[i] < out[i]) {
        pos += step[i];
        break;
      }
      // On wrap, digit[i] equals out[i], so this undoes the out[i]-1 steps taken along i before
      // carrying to the next position. For src {3,1} and out {3,2}, step is {stride0, 0}; with
      // stride0 equal to 1 the result is 0,0,1,1,2,2.
      pos -= step[i] * (digit[i] - 1);
      digit[i] = 0;
    }
  }
  return result;
}

}  // namespace quorvel::host::broadcast
