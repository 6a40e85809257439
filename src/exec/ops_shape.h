// Device emitter for the shape operators: Slice, Split, Concat, Gather, Expand, Reshape, Squeeze, Unsqueeze, Transpose and Identity.
// Output shapes come from the host's shape helpers, so both sides accept,
// refuse and shape the same nodes; results are views of the input wherever
// the layout allows. Ranks 5 to 8 go through exec::fold.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "exec/emit.h"
#include "exec/runtime.h"
#include "exec/value.h"
#include "host/tensor.h"
#include "ir.h"

namespace quorvel::exec::ops_shape {

using host::tensor::HostTensor;
using host::tensor::Shape;
using value::DeviceTensor;

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

// Input `i`, or the model error "{}: missing input {}".
const runtime::In& need(const ir::Node& node, const runtime::Ins& inputs, std::size_t i);

// Names a node's single result after its first output, unless the result
// is a tensor the node did not create: an input's own tensor or any leaf (an
// upload, a resident weight, a sticky entry, a graph input), which may be
// shared beyond this node or this call.
void name_result(const ir::Node& node, const runtime::Ins& inputs, const DeviceTensor& r);

// Data dimensions before the axis, the indices' shape, the dimensions after.
Shape gather_shape(const Shape& data, const Shape& indices, std::size_t axis);

// Slices of an f32 device tensor (rank 1 to 8) along a normalised axis at
// host indices (negative ones count from the end): one index is a view, the
// rows of a matrix one row lookup, anything else a row lookup between two
// permuted copies. The result is not named. Shape error "gather index {}
// out of range {}" (the index as given); declines "empty/oversized gather"
// (no index, an axis beyond 32-bit rows, an empty data tensor).
DeviceTensor gather(emit::Context& cx, const DeviceTensor& x, const HostTensor& indices, std::size_t axis);

// The box [starts, starts + counts) of a tensor of rank 5 to 8, narrowing
// only the axes that change (x itself when none does).
DeviceTensor slice_axes(ggml_context* ctx, const DeviceTensor& x, std::span<const std::size_t> starts,
                        std::span<const std::size_t> counts);

// True when any logical dimension of the value is 0 (never for rank 0).
struct ValueExt {
  static bool numel_is_zero(const value::Value& v);
};

}  // namespace quorvel::exec::ops_shape
