#include "exec/attention.h"

#include <fmt/format.h>

#include "error.h"

namespace quorvel::exec::attention {

std::vector<value::Value> emit(emit::Context&, const ir::Node& node, const runtime::Ins&) {
  // No lowering yet: every node declines and runs on the host.
  throw error::Error::unsupported(fmt::format("device op {}", node.op_type));
}

}  // namespace quorvel::exec::attention
