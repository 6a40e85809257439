// Multidirectional (numpy-style) broadcasting of shapes.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "host/tensor.h"

namespace quorvel::host::broadcast {

using tensor::Shape;

// Right-aligned broadcast of two shapes; "cannot broadcast {} with {}".
Shape broadcast_shapes(const Shape& a, const Shape& b);
// Broadcast of a list of shapes (the empty list gives a scalar shape).
Shape broadcast_all(std::span<const Shape> shapes);
// True when `a` broadcasts to exactly `b`.
bool broadcasts_into(const Shape& a, const Shape& b);
// For every element of `out` in row-major order, the flat index of the
// element of `src` it reads.
std::vector<std::size_t> broadcast_index(const Shape& src, const Shape& out);

}  // namespace quorvel::host::broadcast
