// Device emitter for LSTM. The input projections of every step are one
// matrix product per node; the recurrence runs as one custom operation on
// the CPU backend, and is unrolled step by step elsewhere (the node then
// declines when its steps do not fit one graph).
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

// The unrolled lowering whatever the backend: every step of every direction
// its own group of ggml operations (the lowering for backends other than
// the CPU).
std::vector<value::Value> emit_unrolled(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

}  // namespace quorvel::exec::ops_lstm
