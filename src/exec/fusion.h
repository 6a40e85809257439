// Fusions of operator chains into single nodes: dequantised int8 MatMul,
// erf GELU, layer normalisation and soft-max attention. Each returns the
// number of chains it rewrote and never fails; a chain that does not match
// stays in the graph.
#pragma once

#include <cstddef>

#include "ir.h"

namespace quorvel::exec::fusion {

std::size_t fuse_dynamic_quant_matmul(ir::Graph& graph);
std::size_t fuse_gelu(ir::Graph& graph);
std::size_t fuse_layer_norm(ir::Graph& graph);
std::size_t fuse_attention(ir::Graph& graph);

}  // namespace quorvel::exec::fusion
