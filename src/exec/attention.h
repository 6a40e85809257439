// Device emitter for FusedAttention: scaled dot-product attention as two
// matrix products around a masked soft-max, or ggml's flash attention with
// keys and values in f32 or f16 (the backend's attention option). Off the
// CPU backend, f32 requests and long key rows take the matrix products
// (ggml's Vulkan flash kernel computes in f16 and drifts over long rows),
// their scores in blocks of queries that each fit one device buffer.
#pragma once

#include <cstddef>
#include <vector>

#include "host/tensor.h"

#include "exec/emit.h"
#include "exec/runtime.h"
#include "exec/value.h"
#include "ir.h"

namespace quorvel::exec::attention {

// A boolean attention mask broadcast to [batch, heads, rows, cols], where
// batch is 1 or B and heads 1 or H: 1 whenever the mask (or its content) is
// the same for every batch element (or head), so that ggml broadcasts it.
struct Mask {
  std::size_t batch = 1;
  std::size_t heads = 1;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<bool> keep;  // row-major; true = the position takes part
};

// The mask for scores [b, h, t, s]; unsupported "attention mask shape {} for
// [{}, {}, {}, {}]" when it does not broadcast to exactly that shape.
Mask build_mask(const host::tensor::HostTensor& mask, std::size_t b, std::size_t h, std::size_t t, std::size_t s);

// Input `i`, or the model error "{}: missing input {}".
const runtime::In& need(const ir::Node& node, const runtime::Ins& inputs, std::size_t i);

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

}  // namespace quorvel::exec::attention
