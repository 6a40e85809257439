#include "host/eval_shape.h"

#include "error.h"

namespace quorvel::host::eval_shape {

Outputs eval(const ir::Node& node, Inputs) {
  throw error::Error::unsupported(fmt::format("host op {}", node.op_type));
}

}  // namespace quorvel::host::eval_shape
