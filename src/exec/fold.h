// Device tensors of rank 5 to 8: their ggml tensor holds the elements folded
// into at most four extents (ggml order, ne0 fastest, equals the logical
// row-major order). The layout operations here work on a contiguous
// three-dimensional view around the axis in question.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <ggml.h>

#include "exec/value.h"

namespace quorvel::exec::fold {

using value::DeviceTensor;
using host::tensor::Shape;

inline bool needs_fold(std::size_t rank) noexcept { return rank > 4; }

// At most four extents, outermost first, holding a shape of any rank up to 8:
// unit dimensions dropped, then the two outermost merged while more than four
// remain. Unsupported errors "rank {} on device (max {})", "empty tensor {}
// on device".
Shape fold4(std::span<const std::size_t> shape);

struct Groups {
  std::size_t outer, dim, inner;
};
// (product before the axis, the axis, product after it). Shape error "axis {}
// on shape {}"; unsupported "empty tensor {} on device".
Groups groups3(std::span<const std::size_t> shape, std::size_t axis);

struct As3 {
  ggml_tensor* tensor;  // contiguous, extents [inner, dim, outer]
  std::size_t outer, dim, inner;
};
As3 as3(ggml_context* ctx, const DeviceTensor& t, std::size_t axis);

DeviceTensor view_axis(ggml_context* ctx, const DeviceTensor& t, std::size_t axis, std::size_t start,
                       std::size_t length);
// ggml_concat's preconditions for a and b joined along the ONNX axis: equal
// ranks, equal extents off the axis (shape errors) and equal element types
// (an unsupported error, which declines the node).
void check_concat(const DeviceTensor& a, const DeviceTensor& b, std::size_t axis);
DeviceTensor concat_axis(ggml_context* ctx, const DeviceTensor& a, const DeviceTensor& b, std::size_t axis);
DeviceTensor permute_logical(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> perm);
DeviceTensor reshape_logical(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> shape);

// Trace event "rank > 4 stays on device" for results above rank 4.
void trace(std::string_view op, const DeviceTensor& t);

}  // namespace quorvel::exec::fold
