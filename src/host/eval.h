// The single door of the host evaluator: dispatches a node to the operator
// family the operator table names and answers which operator types the host
// implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/tensor.h"
#include "ir.h"

namespace quorvel::host::eval {

using tensor::HostTensor;
// One entry per input position; nullptr marks an absent input. Positions
// beyond the end count as absent.
using Inputs = std::span<const HostTensor* const>;
using Outputs = std::vector<HostTensor>;

// Evaluates one node; throws error::Error.
Outputs eval(const ir::Node& node, Inputs inputs);

// True for exactly the operator types the host evaluator implements (the
// operator table's entries with a host family).
bool supported(std::string_view op_type) noexcept;

// False when the host evaluator refuses the node for its attributes alone,
// whatever its inputs: Conv/ConvTranspose (not 1-D, auto_pad, output_shape),
// Resize (antialias/axes/exclude_outside, aspect ratio policy, interpolation
// mode, coordinate transformation, nearest mode), LSTM (custom activations),
// Pad (mode, the axes input), ScatterElements/ScatterND (reduction), Cast
// (`to`) and the
// random operators (`dtype`). True for every other node, operator types the
// host lacks included. Refusals that depend on input values or shapes are
// left to evaluation.
bool attrs_supported(const ir::Node& node) noexcept;

// The input at `pos`, or the model error "{}: missing input {}".
const HostTensor& need(const ir::Node& node, Inputs inputs, std::size_t pos);

// The input at `pos`, or nullptr when absent.
inline const HostTensor* opt(Inputs inputs, std::size_t pos) noexcept {
  return pos < inputs.size() ? inputs[pos] : nullptr;
}

// Negative axes add the rank; the result must lie in [0, max(rank, 1)),
// else "axis {} out of range for rank {}".
std::size_t norm_axis(std::int64_t axis, std::size_t rank);

}  // namespace quorvel::host::eval
