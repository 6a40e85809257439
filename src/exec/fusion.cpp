#include "exec/fusion.h"

namespace quorvel::exec::fusion {

// The fusions are not built yet: every chain stays as it is.
std::size_t fuse_dynamic_quant_matmul(ir::Graph&) { return 0; }
std::size_t fuse_gelu(ir::Graph&) { return 0; }
std::size_t fuse_layer_norm(ir::Graph&) { return 0; }
std::size_t fuse_attention(ir::Graph&) { return 0; }

}  // namespace quorvel::exec::fusion
