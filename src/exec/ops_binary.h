// Device emitter for element-wise arithmetic and unary functions, Softmax,
// LayerNormalization, the reductions, Clip, Cast and Where (every device
// operator no other emitter takes), plus the broadcasting Add, Sub, Mul and
// Div that any emitter may use.
//
// Every result is an f32 device tensor of rank at most 4. Anything ggml would
// refuse by stopping the process (empty tensors, operands that do not
// broadcast the way ggml broadcasts, a negative norm epsilon) is checked
// before the ggml operation is built and declines the node instead.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/emit.h"
#include "exec/runtime.h"
#include "exec/value.h"
#include "ir.h"

struct ggml_context;

namespace quorvel::exec::ops_binary {

using host::tensor::Shape;
using value::DeviceTensor;

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

// Input `i`, or the model error "{}: missing input {}".
const runtime::In& need(const ir::Node& node, const runtime::Ins& inputs, std::size_t i);

// The broadcasting Add, Sub, Mul or Div of two f32 device tensors into the
// output shape `out` (which both broadcast into). Add and Mul take the operand
// that already has the output shape first, so that only the other one is
// broadcast (ggml broadcasts the second operand only).
DeviceTensor binary(emit::Context& cx, std::string_view op, const DeviceTensor& a, const DeviceTensor& b,
                    const Shape& out);
// (x, y) ready for a ggml element-wise operation producing `out`: x repeated
// to the output shape unless it has it, y repeated only when ggml cannot
// broadcast it; both with dense rows.
std::pair<DeviceTensor, DeviceTensor> broadcast_pair(emit::Context& cx, const DeviceTensor& x,
                                                     const DeviceTensor& y, const Shape& out);

// erf through sgn(x) sqrt(1 - exp(-x^2 (4/pi + a x^2) / (1 + a x^2))),
// a = 0.147 (absolute error below 2e-4); erf(+-inf) = +-1, erf(+-0) = +-0,
// erf(NaN) = NaN.
// The formulation for backends other than the CPU (kernels::erf there).
DeviceTensor erf_approx(ggml_context* ctx, const DeviceTensor& x);

// Where(condition, X, Y) with the condition a host value: an exact element
// pick (kernels::select: never arithmetic on the branch not chosen, so an
// Inf or NaN there cannot reach the result).
DeviceTensor where_(emit::Context& cx, const runtime::In& cond, const runtime::In& x, const runtime::In& y);

}  // namespace quorvel::exec::ops_binary
