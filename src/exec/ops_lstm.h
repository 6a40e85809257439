// Device emitter for LSTM.
#pragma once

#include <vector>

#include "exec/emit.h"
#include "exec/runtime.h"
#include "exec/value.h"
#include "ir.h"

namespace quorvel::exec::ops_lstm {

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

}  // namespace quorvel::exec::ops_lstm
