// Fusions of operator chains into single nodes: dequantised int8 MatMul,
// erf GELU, layer normalisation and soft-max attention, and what they share:
// the tolerance test for constants, one-element constants, the axis of a
// ReduceMean, the replacement of matched nodes by one node, the removal of
// nodes nobody reads, and the sweep loop (match at the first anchor, rewrite,
// start again on the changed graph). Each fusion returns the number of
// chains it rewrote and never fails; a chain that does not match stays in
// the graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ir.h"

namespace quorvel::exec::fusion {

// |value - target| < 1e-4 * max(1, |target|); NaN is never near.
bool near(double value, double target) noexcept;

// The value of a one-element initializer (shape [], [1], [1, 1], ...) as f64;
// nothing for any other name.
std::optional<double> const_scalar(const ir::Graph& graph, std::string_view name);

// What the graph tells of a value's dimensions: one entry per axis, each a
// size or unknown.
using Dims = std::vector<std::optional<std::int64_t>>;

// True when a constant of shape `c`, combined element-wise with a value of
// dimensions `with`, leaves that value's shape as it is: its rank is no
// higher than the value's (0 when the value's rank is unknown) and each
// of its dimensions is 1 or the value's dimension there, known to be equal.
bool keeps_shape(const std::vector<std::size_t>& c, const std::optional<Dims>& with);

// `const_scalar` of a constant that keeps the shape of the value of
// dimensions `with` it is combined with (`keeps_shape`); nothing otherwise.
std::optional<double> const_scalar(const ir::Graph& graph, std::string_view name, const std::optional<Dims>& with);

// The single axis, as written, of a ReduceMean that keeps its dimensions
// (attribute "axes" or a constant input 1); nothing otherwise.
std::optional<std::int64_t> mean_axis(const ir::Graph& graph, const ir::Node& node);

// Remove the nodes at `indices` and put `node` where the first (`splice`) or
// the last (`splice_at_last`) of them stood; the others keep their order.
// Empty or out-of-range indices are an internal error, the list unchanged.
void splice(ir::Graph& graph, const std::vector<std::size_t>& indices, ir::Node node);
void splice_at_last(ir::Graph& graph, const std::vector<std::size_t>& indices, ir::Node node);

// Removes, repeatedly, the nodes none of whose outputs is read (by a node, a
// nested graph or a graph output). Returns how many went.
std::size_t prune_dead_nodes(ir::Graph& graph);

// True when `name` holds very negative numbers only (every element of an
// initializer, or the value of a ConstantOfShape, at most -1e30).
bool is_neg_inf_fill(const ir::Graph& graph, std::string_view name);

// The passes, in the order Program::compile runs them.
std::size_t fuse_dynamic_quant_matmul(ir::Graph& graph);
std::size_t fuse_gelu(ir::Graph& graph);
std::size_t fuse_layer_norm(ir::Graph& graph);
std::size_t fuse_attention(ir::Graph& graph);

// The positions of the MatMulInteger and DynamicQuantizeLinear nodes that
// fuse_dynamic_quant_matmul would rewrite in `graph` (tried on a copy, with
// no log events): the nodes a provider can take.
std::vector<std::size_t> dynamic_quant_rewritten(const ir::Graph& graph);

// ---- shared by the fusions ----

// What the graph tells of a value without running it: its element type and
// its dimensions, where known (graph inputs with declared dimensions,
// initializers, and what the common operators make of them), and the values
// of a short integer vector (a shape) where they are known.
struct Known {
  std::optional<ir::DType> dtype;
  std::optional<Dims> dims;  // nothing: not even the rank is known
  std::optional<std::vector<std::int64_t>> ints;
};

// What is known of every value of `graph`, in one pass over its nodes.
std::unordered_map<std::string, Known> known_values(const ir::Graph& graph);

// The producer map and consumer counts of the graph as one sweep began.
class Sweep {
 public:
  explicit Sweep(const ir::Graph& graph);

  const ir::Graph& graph() const noexcept { return graph_; }
  // Readers of `name` (0 for a name nothing reads).
  std::size_t consumers(std::string_view name) const;
  bool one_consumer(std::string_view name) const { return consumers(name) == 1; }
  // The index of the node writing `name`.
  std::optional<std::size_t> producer(std::string_view name) const;
  // The first node in the list of type `op` that has `value` among its
  // inputs (any slot when `slot` is nothing).
  std::optional<std::size_t> first_reader(std::string_view op, std::string_view value,
                                          std::optional<std::size_t> slot = std::nullopt) const;
  // True when `name` is an initializer.
  bool constant(std::string_view name) const;
  // What is known of `name` (`known_values`, computed on first use).
  const Known& known(std::string_view name) const;

 private:
  const ir::Graph& graph_;
  std::unordered_map<std::string_view, std::size_t> producers_;
  std::unordered_map<std::string, std::size_t> counts_;
  mutable std::optional<std::unordered_map<std::string, Known>> known_;
};

// The other operand of a two-input node that reads `v`: input 1 when input 0
// is `v`, else input 0; nothing when that slot is absent or empty.
std::optional<std::string> other_operand(const ir::Node& node, std::string_view v);

// The output at `pos` when present and non-empty.
std::optional<std::string> output(const ir::Node& node, std::size_t pos);

// Runs sweeps until one matches nothing. `try_anchor(graph, sweep, i)` tests
// the pattern at node i and, when it matches, rewrites the graph and returns
// true (the sweep must not be used after that). Returns the rewrite count.
template <typename F>
std::size_t sweeps(ir::Graph& graph, F&& try_anchor) {
  std::size_t count = 0;
  for (;;) {
    bool rewrote = false;
    {
      const Sweep sweep(graph);
      for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (try_anchor(graph, sweep, i)) {
          rewrote = true;
          break;
        }
      }
    }
    if (!rewrote) return count;
    ++count;
  }
}

}  // namespace quorvel::exec::fusion
