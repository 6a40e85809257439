// Device emitter for MatMul, Gemm and the 1-D Conv and ConvTranspose.
//
// Matrix products are exec::matmul's. A Conv is one im2col (the CPU kernel
// of exec::kernels on the CPU backend, ggml's elsewhere) and one product.
// Convolution attributes are validated by the host's ConvAttrs, so host and
// device accept and refuse the same nodes.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "exec/emit.h"
#include "exec/runtime.h"
#include "exec/value.h"
#include "ir.h"

namespace quorvel::exec::ops_nn {

using value::DeviceTensor;

// Adds the node's operations to the call's graph and returns one value per
// output. An unsupported error declines the node (it then runs on the host).
std::vector<value::Value> emit(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

// Input `i`, or the model error "{}: missing input {}".
const runtime::In& need(const ir::Node& node, const runtime::Ins& inputs, std::size_t i);

// y [N, M, L] plus a per-channel bias of M elements broadcast over N and L;
// y itself without a bias. Shape error "conv bias {} vs channels {}".
DeviceTensor add_bias(emit::Context& cx, const DeviceTensor& y, const std::optional<DeviceTensor>& bias);

DeviceTensor matmul(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);
DeviceTensor gemm(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);
DeviceTensor conv(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);
// ConvTranspose of batch one: a matrix product and one strided accumulation
// per kernel tap (the default), ggml's conv_transpose_1d when the option
// conv_transpose_matmul is off (pinned to the CPU backend when
// conv_transpose_cpu is on and a GPU computes the rest), or, for group =
// channels, products and accumulations per tap. Declines a batch above one,
// dilation, other groupings and pads that crop the whole output.
DeviceTensor conv_transpose(emit::Context& cx, const ir::Node& node, const runtime::Ins& inputs);

}  // namespace quorvel::exec::ops_nn
