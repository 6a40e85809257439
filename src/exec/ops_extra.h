// Device emitter for Pad, Pow, Resize, CumSum, Flatten, LeakyRelu and InstanceNormalization.
// Pow with small integer exponents is squarings and products; Pad in
// reflect or edge mode, Resize and the reversal of CumSum are index gathers
// (exec::ops_shape::gather) along one axis at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "exec/emit.h"
#include "exec/runtime.h"
#include "exec/value.h"
#include "ir.h"

namespace quorvel::exec::ops_extra {

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

// Input `i`, or the model error "{}: missing input {}".
const runtime::In& need(const ir::Node& node, const runtime::Ins& inputs, std::size_t i);

// A Pad node over x, the f32 device form of its data: zero constant padding
// is one ggml padding, reflect and edge one gather per padded axis. Declines
// a nonzero constant, cropping in constant mode, an axes input, and what a
// mode cannot map.
value::DeviceTensor pad(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs,
                        const value::DeviceTensor& x);

}  // namespace quorvel::exec::ops_extra
