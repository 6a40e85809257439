#include "host/eval_random.h"

#include <fmt/format.h>

#include "error.h"

namespace quorvel::host::eval_random {

Outputs Streams::eval(const ir::Node& node, Inputs) {
  throw error::Error::unsupported(node.op_type);
}

std::string stream_key(const ir::Node& node) {
  return fmt::format("{}:{}", node.name, fmt::join(node.outputs, ","));
}

double next_uniform(std::uint64_t& state) noexcept {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace quorvel::host::eval_random
