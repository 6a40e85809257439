/*
 * Shared machinery for the fusion passes: a tolerance test for constants, lookups of one-element
 * initializers with a shape check, the single axis of a ReduceMean, replacing matched nodes by one
 * node, and repeated removal of unread nodes. A Sweep snapshots the producer map and consumer
 * counts when it is built and holds a reference to the graph, so every index and count it gives
 * refers to that node list. Any splice shifts node positions and changes counts, so `sweeps`
 * builds a fresh Sweep after each rewrite.
 */
#include "exec/passes/fusion.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "error.h"
#include "host/tensor.h"
#include "logging.h"

namespace quorvel::exec::fusion {

namespace {

constexpr const char* kTarget = "quorvel::exec::fusion";

// Runs before anything is moved, so on error the node list is left exactly as it was.
void check_indices(const ir::Graph& graph, const std::vector<std::size_t>& indices) {
  if (indices.empty()) throw error::Error::internal("fusion splice without nodes");
  for (std::size_t i : indices)
    if (i >= graph.nodes.size())
      throw error::Error::internal(fmt::format("fusion splice index {} beyond {} nodes", i, graph.nodes.size()));
}

// Builds a new node list in one pass. Example: nodes 0..5 and indices {2, 4} give 0, 1, N, 3, 5,
// or 0, 1, 3, N, 5 with at_last. Nodes after the removed ones shift down, so earlier indices go
// stale.
void splice_at(ir::Graph& graph, const std::vector<std::size_t>& indices, ir::Node node, bool at_last) {
  check_indices(graph, indices);
  const std::unordered_set<std::size_t> gone(indices.begin(), indices.end());
  const std::size_t pos = at_last ? *std::max_element(indices.begin(), indices.end())
                                  : *std::min_element(indices.begin(), indices.end());
  std::vector<ir::Node> out;
  // Duplicate indices count once here because they are already folded into the set.
  out.reserve(graph.nodes.size() - gone.size() + 1);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    if (!at_last && i == pos) out.push_back(std::move(node));
    if (!gone.contains(i)) out.push_back(std::move(graph.nodes[i]));
    if (at_last && i == pos) out.push_back(std::move(node));
  }
  graph.nodes = std::move(out);
}

}  // namespace

bool near(double value, double target) noexcept {
  if (std::isnan(value)) return false;
  // Relative for |target| above 1, absolute below it. Example: a target of 2.0 allows differences
  // under 2e-4, so 2.0001 is near.
  return std::fabs(value - target) < 1e-4 * std::max(1.0, std::fabs(target));
}

std::optional<double> const_scalar(const ir::Graph& graph, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto it = graph.initializers.find(std::string(name));
  if (it == graph.initializers.end() || it->second == nullptr) return std::nullopt;
  const host::tensor::HostTensor& t = *it->second;
  std::size_t n = 1;
  // The product of an empty shape is 1, so a rank-0 scalar counts, as do [1] and [1, 1].
  for (std::size_t d : t.shape) n *= d;
  if (n != 1 || t.numel() != 1) return std::nullopt;
  return t.as_f64()[0];
}

bool keeps_shape(const std::vector<std::size_t>& c, const std::optional<Dims>& with) {
  // Against a value of unknown rank, which may be a scalar, only a scalar
  // keeps the shape: [1] would make a scalar [1].
  if (!with) return c.empty();
  if (c.size() > with->size()) return false;
  const std::size_t pad = with->size() - c.size();
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::optional<std::int64_t>& w = (*with)[pad + i];
    // Example: c = [1, 768] against [?, ?, 768] pads by 1 and passes. If that last size were
    // unknown it would fail, because equality cannot be shown.
    if (c[i] != 1 && !(w && *w == static_cast<std::int64_t>(c[i]))) return false;
  }
  return true;
}

std::optional<double> const_scalar(const ir::Graph& graph, std::string_view name, const std::optional<Dims>& with) {
  const auto v = const_scalar(graph, name);
  // `at` finds the entry here because the one-argument lookup only succeeds for an existing
  // initializer.
  if (!v || !keeps_shape(graph.initializers.at(std::string(name))->shape, with)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> mean_axis(const ir::Graph& graph, const ir::Node& node) {
  if (node.op_type != "ReduceMean") return std::nullopt;
  // Only the form that keeps the reduced dimension is accepted.
  if (node.attr_i("keepdims", 1) == 0) return std::nullopt;
  if (node.attr_i("noop_with_empty_axes", 0) != 0) return std::nullopt;
  std::vector<std::int64_t> axes;
  // The axes come from the attribute when present, otherwise from a constant input 1. An axis is
  // returned as written and may be negative.
  if (node.attr("axes") != nullptr) {
    auto a = node.attr_ints("axes");
    if (!a) return std::nullopt;
    axes = std::move(*a);
  } else {
    const auto in = node.input(1);
    if (!in) return std::nullopt;
    const auto it = graph.initializers.find(std::string(*in));
    if (it == graph.initializers.end() || it->second == nullptr) return std::nullopt;
    axes = it->second->as_i64().to_vector();
  }
  // An empty list, which reduces over every axis, is refused along with lists of two or more.
  if (axes.size() != 1) return std::nullopt;
  return axes[0];
}

void splice(ir::Graph& graph, const std::vector<std::size_t>& indices, ir::Node node) {
  splice_at(graph, indices, std::move(node), false);
}

void splice_at_last(ir::Graph& graph, const std::vector<std::size_t>& indices, ir::Node node) {
  splice_at(graph, indices, std::move(node), true);
}

std::size_t prune_dead_nodes(ir::Graph& graph) {
  std::size_t total = 0;
  // Removing a node can leave its producers unread, so passes repeat until one removes nothing,
  // recounting consumers each time.
  for (;;) {
    const auto counts = graph.consumer_counts();
    auto dead = [&](const ir::Node& n) {
      for (const std::string& o : n.outputs) {
        // A node whose outputs are all empty, or that has no outputs, counts as dead.
        if (o.empty()) continue;
        const auto it = counts.find(o);
        if (it != counts.end() && it->second > 0) return false;
      }
      return true;
    };
    const std::size_t before = graph.nodes.size();
    std::erase_if(graph.nodes, dead);
    const std::size_t removed = before - graph.nodes.size();
    if (removed == 0) break;
    total += removed;
  }
  if (total > 0) QV_DEBUG(kTarget, "dead nodes pruned", {"removed", total});
  return total;
}

bool is_neg_inf_fill(const ir::Graph& graph, std::string_view name) {
  if (name.empty()) return false;
  const auto it = graph.initializers.find(std::string(name));
  if (it != graph.initializers.end()) {
    if (it->second == nullptr) return false;
    const auto v = it->second->as_f64();
    if (v.empty()) return false;
    return std::all_of(v.begin(), v.end(), [](double x) { return x <= -1e30; });
  }
  // The producer: the last node writing the name.
  const ir::Node* producer = nullptr;
  for (const ir::Node& n : graph.nodes)
    if (std::find(n.outputs.begin(), n.outputs.end(), name) != n.outputs.end()) producer = &n;
  if (producer == nullptr) return false;
  const ir::Node& n = *producer;
  if (n.op_type != "ConstantOfShape") return false;
  const host::tensor::HostTensor* t = n.attr_tensor("value");
  if (t == nullptr) return false;
  const auto v = t->as_f64();
  // For ConstantOfShape only the first element of the fill value is tested.
  return !v.empty() && v[0] <= -1e30;
}

// ---- shared by the fusions ----

Sweep::Sweep(const ir::Graph& graph)
    : graph_(graph), producers_(graph.producers()), counts_(graph.consumer_counts()) {}

std::size_t Sweep::consumers(std::string_view name) const {
  const auto it = counts_.find(std::string(name));
  return it == counts_.end() ? 0 : it->second;
}

std::optional<std::size_t> Sweep::producer(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  // The keys view names held by the graph, so they stay valid only while the node list is
  // unchanged.
  const auto it = producers_.find(name);
  if (it == producers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> Sweep::first_reader(std::string_view op, std::string_view value,
                                               std::optional<std::size_t> slot) const {
  if (value.empty()) return std::nullopt;
  // A linear scan in list order. An empty `op` matches any type, and with `slot` only that input
  // position is compared.
  for (std::size_t i = 0; i < graph_.nodes.size(); ++i) {
    const ir::Node& n = graph_.nodes[i];
    if (!op.empty() && n.op_type != op) continue;
    if (slot) {
      if (n.input(*slot) == value) return i;
    } else if (std::find(n.inputs.begin(), n.inputs.end(), value) != n.inputs.end()) {
      return i;
    }
  }
  return std::nullopt;
}

bool Sweep::constant(std::string_view name) const {
  return !name.empty() && graph_.initializers.contains(std::string(name));
}

const Known& Sweep::known(std::string_view name) const {
  static const Known unknown;
  // Computed once per Sweep. Names that have no entry get the shared all-empty Known.
  if (!known_) known_ = known_values(graph_);
  const auto it = known_->find(std::string(name));
  return it == known_->end() ? unknown : it->second;
}

std::optional<std::string> other_operand(const ir::Node& node, std::string_view v) {
  // For a node reading `v` in both slots, such as x * x, this returns input 1, which is `v`
  // itself.
  const std::size_t slot = node.input(0) == v ? 1 : 0;
  const auto in = node.input(slot);
  if (!in) return std::nullopt;
  return std::string(*in);
}

std::optional<std::string> output(const ir::Node& node, std::size_t pos) {
  if (pos >= node.outputs.size() || node.outputs[pos].empty()) return std::nullopt;
  return node.outputs[pos];
}

}  // namespace quorvel::exec::fusion
