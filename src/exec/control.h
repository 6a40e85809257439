// The hand-over of control-flow and sequence nodes (If, Loop, the sequence
// operators and identities of sequences) from the run loop to the host
// control-flow evaluator: `Run::run_control` brings every value the node
// reads, captures of its nested graphs included, to the host with at most
// one flush, evaluates it and stores its tensors and sequences back into the
// call. It is a member of `exec::runtime::Run`; this header holds the name
// list it works from.
#pragma once

#include <string>
#include <vector>

#include "ir.h"

namespace quorvel::exec::runtime::control {

// The node's present input names in input order, then the names its nested
// graphs capture from the enclosing graph.
std::vector<std::string> needed_names(const ir::Node& node);

}  // namespace quorvel::exec::runtime::control
