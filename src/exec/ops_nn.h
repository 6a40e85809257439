// Device emitter for MatMul, Gemm and the 1-D Conv and ConvTranspose.
//
// Matrix products go through one batched ggml product at f32 accumulation
// precision; a weight kept resident in f16 or Q8_0 (the pre-transposed
// second operand) is its left operand, used as stored. A Conv is one im2col
// and one product. Convolution attributes are validated by the host's
// ConvAttrs, so host and device accept and refuse the same nodes.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "exec/runtime.h"
#include "exec/value.h"
#include "ir.h"

struct ggml_context;

namespace quorvel::exec::ops_nn {

using value::DeviceTensor;

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(runtime::Run& run, const ir::Node& node, const runtime::Ins& inputs);

// Input `i`, or the model error "{}: missing input {}".
const runtime::In& need(const ir::Node& node, const runtime::Ins& inputs, std::size_t i);

// For a = [batch_a..., P, K] and b = [batch_b..., Q, K] (ranks 2 to 4): the
// [batch..., Q, P] tensor with element [..., q, p] = sum over k of
// b[..., q, k] a[..., p, k], batch being the broadcast of both batches.
// Shape errors "matmul inner dims {} vs {}" and "cannot broadcast {} with {}".
DeviceTensor mul_mat(ggml_context* ctx, const DeviceTensor& a, const DeviceTensor& b);
// A view with the last two axes exchanged (rank 2 or more).
DeviceTensor transpose_last2(ggml_context* ctx, const DeviceTensor& t);
// y [N, M, L] plus a per-channel bias of M elements broadcast over N and L;
// y itself without a bias. Shape error "conv bias {} vs channels {}".
DeviceTensor add_bias(runtime::Run& run, const DeviceTensor& y, const std::optional<DeviceTensor>& bias);

DeviceTensor matmul(runtime::Run& run, const ir::Node& node, const runtime::Ins& inputs);
DeviceTensor gemm(runtime::Run& run, const ir::Node& node, const runtime::Ins& inputs);
DeviceTensor conv(runtime::Run& run, const ir::Node& node, const runtime::Ins& inputs);

}  // namespace quorvel::exec::ops_nn
