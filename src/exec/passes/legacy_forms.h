// Operator forms the evaluator does not implement directly, rewritten at
// import into the forms it does: parameters that older opsets carried as
// attributes become Constant inputs, Softmax before opset 13 becomes a
// Flatten/Softmax/Reshape chain, and a Constant's typed value attributes
// become its tensor value. Forms that cannot be rewritten are refused, so
// that claiming leaves them to ONNX Runtime.
#pragma once

#include <optional>
#include <vector>

#include "ir.h"

namespace quorvel::exec::passes::legacy_forms {

// The nodes that compute `node`, an ONNX-domain operator whose definition
// dates from opset `since` (ONNX Runtime's since-version of the node), in
// the forms the evaluator implements: the node itself when it needs no
// rewrite, nothing when its form is not implemented. Nodes of other domains
// come back unchanged. Added nodes take names derived from the node's and
// its outputs' names.
std::optional<std::vector<ir::Node>> normalise(const ir::Node& node, int since);

}  // namespace quorvel::exec::passes::legacy_forms
