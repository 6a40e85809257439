// Host evaluator family for the operators that move, select, re-type or
// create data without arithmetic (Shape, Reshape, Unsqueeze, Squeeze,
// Transpose, Concat, Slice, Gather, Split, Range, ConstantOfShape, Expand,
// Cast, Where, Constant, Identity), plus the shape helpers that the device
// lowering shares so that both sides shape and refuse nodes alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/eval.h"
#include "host/tensor.h"

namespace quorvel::host::eval_shape {

using eval::Inputs;
using eval::Outputs;
using tensor::HostTensor;
using tensor::Shape;

// Signed 64-bit integers read from the model (axes, starts, targets, perms).
using Ints = std::span<const std::int64_t>;

// Evaluates one node of this family; throws error::Error.
Outputs eval(const ir::Node& node, Inputs inputs);

// False for a Cast whose `to` names no element type of the system (Cast
// refuses it with "tensor element type {to}"); true for every other operator.
bool attrs_supported(const ir::Node& node);

// ---- shape helpers (pure; failures are shape errors) ----

// A resolved Slice: one entry per axis of the data. Output element
// (i0, i1, ...) is data element (starts[0] + i0 * steps[0], ...).
struct SlicePlan {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> counts;  // also the output shape
  std::vector<std::int64_t> steps;
};

// ONNX Slice semantics: negative starts/ends count from the end, values are
// clamped per step direction, a step of 0 is "slice step 0", a later entry
// for the same axis replaces an earlier one.
SlicePlan slice_plan(const Shape& shape, Ints starts, Ints ends, std::optional<Ints> axes = std::nullopt,
                     std::optional<Ints> steps = std::nullopt);

// Applies a plan built for `data`'s shape.
HostTensor slice(const HostTensor& data, const SlicePlan& plan);

// Output shape of Reshape (0 copies the input dimension unless allowzero,
// one -1 is inferred).
Shape resolve_reshape(const Shape& input, Ints target, bool allowzero);

// Removes the named dimensions (each must be 1), or every 1 without axes or
// with an empty list of them.
Shape squeeze_shape(const Shape& shape, std::optional<Ints> axes = std::nullopt);

// Inserts dimensions of 1 at the given positions of the output.
Shape unsqueeze_shape(const Shape& shape, Ints axes);

// Permutes the axes of a tensor; "perm {} for rank {}" when the length is
// wrong.
HostTensor transpose(const HostTensor& data, Ints perm);

// ---- operator bodies reused elsewhere ----

// Shape of data with dimensions `dims`: the dimensions from the node's
// "start" to its "end" (default 0 and the rank; negative values count from
// the end, both are clamped to [0, rank], and an end before the start gives
// none) as a 1-D i64 tensor.
HostTensor shape_of(const ir::Node& node, const Shape& dims);

// The part sizes of a Split node cutting axis `axis` of `shape`. `given` (the
// sizes input, or the "split" attribute of the older opsets) must hold one
// size per node output and is returned as it is, for the caller to check
// against the axis; absent or empty, the parts are equal chunks of
// ceil(length / n) (the last one shorter, not empty) for n = "num_outputs",
// and without that attribute n is the node's output count, which must then
// divide the length evenly. Model errors "{}: {} split sizes for {} outputs",
// "{}: axis {} of {} does not split evenly into {} outputs", "{}: axis {} of
// {} cannot give {} parts" (n parts of ceil(length / n) leave the last one
// empty) and "{}: cannot split into {} parts" (n below 1).
std::vector<std::int64_t> split_sizes(const ir::Node& node, const Shape& shape, std::size_t axis,
                                      std::optional<std::vector<std::int64_t>> given);

// Joins a non-empty list of tensors along an already normalised axis; other
// element types are converted to the first tensor's.
HostTensor concat(std::span<const HostTensor* const> tensors, std::size_t axis);

// Gathers slices along an already normalised axis; negative indices count
// from the end.
HostTensor gather(const HostTensor& data, const HostTensor& indices, std::size_t axis);

// Cuts the data along an already normalised axis into parts of the given
// sizes, which must add up to the axis dimension.
std::vector<HostTensor> split(const HostTensor& data, std::size_t axis, std::span<const std::uint64_t> sizes);

// ONNX Range over three scalar tensors: i64 output for integer starts, f64
// for an f64 start, f32 for an f32 start. Float bounds or a delta that leave
// no finite length (NaN, infinity) are refused.
HostTensor range(const HostTensor& start, const HostTensor& limit, const HostTensor& delta);

// Element-wise selection with broadcasting.
HostTensor where_(const HostTensor& cond, const HostTensor& x, const HostTensor& y);

// Unsqueeze axes: input 1 when present, else the "axes" attribute, else the
// model error "{}: no axes".
std::vector<std::int64_t> axes_of(const ir::Node& node, Inputs inputs);

}  // namespace quorvel::host::eval_shape
