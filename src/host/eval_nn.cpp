#include "host/eval_nn.h"

#include "error.h"

namespace quorvel::host::eval_nn {

Outputs eval(const ir::Node& node, Inputs) {
  throw error::Error::unsupported(fmt::format("host op {}", node.op_type));
}

}  // namespace quorvel::host::eval_nn
