#include "host/eval_extra.h"

#include "error.h"

namespace quorvel::host::eval_extra {

Outputs eval(const ir::Node& node, Inputs) {
  throw error::Error::unsupported(fmt::format("host op {}", node.op_type));
}

}  // namespace quorvel::host::eval_extra
