// Constant pruning: constants that nothing reads any more are dropped.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

#include "exec/passes/constants.h"
#include "host/tensor.h"
#include "logging.h"

namespace quorvel::exec::program {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::program";

}  // namespace

// An initializer stays only if some node reads it as an input or capture, or it is a graph output.
// Being a graph input alone does not keep it.
void prune_constants(ir::Graph& graph) {
  std::unordered_set<std::string> used;
  for (const auto& n : graph.nodes) {
    for (const auto& s : n.inputs) used.insert(s);
    for (auto& s : n.captures()) used.insert(std::move(s));
  }
  for (const auto& o : graph.outputs) used.insert(o.name);
  const std::size_t before = graph.initializers.size();
  for (auto it = graph.initializers.begin(); it != graph.initializers.end();) {
    // erase returns the next entry, so the iterator advances only when the entry is kept;
    // incrementing after an erase would use an invalidated iterator.
    if (used.count(it->first) == 0) it = graph.initializers.erase(it);
    else ++it;
  }
  QV_DEBUG(TARGET, "constants pruned", {"before", before}, {"after", graph.initializers.size()});
}

}  // namespace quorvel::exec::program
