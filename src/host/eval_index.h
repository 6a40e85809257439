// Host evaluator family: see eval_index.cpp.
#pragma once

#include "host/eval.h"

namespace quorvel::host::eval_index {

using eval::Inputs;
using eval::Outputs;

// Evaluates one node of this family; throws error::Error.
Outputs eval(const ir::Node& node, Inputs inputs);

}  // namespace quorvel::host::eval_index
