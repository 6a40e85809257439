// Device emitter for element-wise arithmetic and unary functions, Softmax, LayerNormalization, the reductions, Clip, Cast and Where (every device operator no other emitter takes).
#pragma once

#include <vector>

#include "exec/runtime.h"
#include "exec/value.h"
#include "ir.h"

namespace quorvel::exec::ops_binary {

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(runtime::Run& run, const ir::Node& node, const runtime::Ins& inputs);

}  // namespace quorvel::exec::ops_binary
