#include "exec/ops_nn.h"

#include <fmt/format.h>

#include "error.h"

namespace quorvel::exec::ops_nn {

std::vector<value::Value> emit(runtime::Run&, const ir::Node& node, const runtime::Ins&) {
  // No lowering yet: every node declines and runs on the host.
  throw error::Error::unsupported(fmt::format("device nn op {}", node.op_type));
}

}  // namespace quorvel::exec::ops_nn
