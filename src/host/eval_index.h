// Host evaluator family: operators that move or select elements by position
// (Pad, Flatten, TopK, CumSum, GatherElements, ScatterElements, ScatterND).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/eval.h"

namespace quorvel::host::eval_index {

using eval::Inputs;
using eval::Outputs;

// Evaluates one node of this family; throws error::Error.
Outputs eval(const ir::Node& node, Inputs inputs);

// False when the node's attributes alone make this family refuse it: a Pad
// mode other than "constant", "edge" and "reflect", or a ScatterElements or
// ScatterND reduction other than "none". True for every other operator.
bool attrs_supported(const ir::Node& node);

// Pad with the "constant", "edge" and "reflect" modes; returns the padded
// tensor.
tensor::HostTensor pad(const ir::Node& node, Inputs inputs);

// A possibly negative index along a dimension of size `n`: v + n when v < 0,
// else v; outside [0, n) gives the shape error "index out of bounds".
std::size_t index(std::int64_t v, std::size_t n);

// A copy of `data` with update element i written over the element at flat
// position positions[i] (the last write wins). Only the "none" reduction is
// implemented.
tensor::HostTensor scatter(const ir::Node& node, const tensor::HostTensor& data, const tensor::HostTensor& updates,
                           std::span<const std::size_t> positions);

}  // namespace quorvel::host::eval_index
