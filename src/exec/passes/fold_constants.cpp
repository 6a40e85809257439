// Constant folding: every node whose inputs are all constants is evaluated
// once on the host and replaced by its results.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "exec/passes/constants.h"
#include "host/eval.h"
#include "host/tensor.h"
#include "logging.h"

namespace quorvel::exec::program {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::program";

using error::Error;
using host::tensor::HostTensor;
using host::tensor::TensorPtr;

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > SATURATED / a) return SATURATED;
  return a * b;
}

// Bytes of one stored element of `t`.
std::uint64_t element_bytes(const HostTensor& t) noexcept {
  return std::visit([](const auto& v) -> std::uint64_t { return sizeof(typename std::decay_t<decltype(v)>::value_type); },
                    t.data);
}

// The constant integer values of a shape-like input (nothing when absent or
// negative).
std::optional<std::vector<std::uint64_t>> dims_of(const HostTensor* t) {
  if (t == nullptr || t->rank() > 1) return std::nullopt;
  if (t->dtype() != ir::DType::I64 && t->dtype() != ir::DType::I32) return std::nullopt;
  std::vector<std::uint64_t> dims;
  for (const std::int64_t d : t->as_i64()) {
    if (d < 0) return std::nullopt;
    dims.push_back(static_cast<std::uint64_t>(d));
  }
  return dims;
}

// The bytes of the result of the operators that build a large tensor from a
// small one, told from the constant inputs before anything is evaluated
// (saturating); nothing for other operators or inputs the operator would
// refuse anyway.
std::optional<std::uint64_t> predicted_bytes(const ir::Node& node, const std::vector<const HostTensor*>& inputs) {
  const auto in = [&](std::size_t i) { return i < inputs.size() ? inputs[i] : nullptr; };
  if (node.op_type == "ConstantOfShape") {
    const auto dims = dims_of(in(0));
    if (!dims) return std::nullopt;
    std::uint64_t n = 1;
    for (const auto d : *dims) n = mul_sat(n, d);
    const HostTensor* value = node.attr_tensor("value");
    return mul_sat(n, value != nullptr ? element_bytes(*value) : sizeof(float));
  }
  if (node.op_type == "Expand") {
    const HostTensor* x = in(0);
    const auto dims = dims_of(in(1));
    if (x == nullptr || !dims) return std::nullopt;
    // Right-aligned broadcast of the input's shape with the requested one.
    std::uint64_t n = 1;
    const std::size_t rank = std::max(dims->size(), x->rank());
    for (std::size_t i = 0; i < rank; ++i) {
      const std::uint64_t a = i < x->rank() ? x->shape[x->rank() - 1 - i] : 1;
      const std::uint64_t b = i < dims->size() ? (*dims)[dims->size() - 1 - i] : 1;
      n = mul_sat(n, a == 1 ? b : a);
    }
    return mul_sat(n, element_bytes(*x));
  }
  return std::nullopt;
}

}  // namespace

std::size_t fold_constants(ir::Graph& graph) {
  std::unordered_set<std::string> graph_outputs;
  for (const auto& o : graph.outputs) graph_outputs.insert(o.name);

  std::vector<ir::Node> nodes = std::move(graph.nodes);
  graph.nodes.clear();
  std::vector<ir::Node> kept;
  kept.reserve(nodes.size());
  std::size_t folded = 0;

  const auto too_large = [](std::uint64_t bytes) {
    return fmt::format("results of {} bytes exceed the folding limit of {} bytes", bytes, FOLD_MAX_BYTES);
  };

  for (ir::Node& node : nodes) {
    bool foldable = true;
    for (const auto& in : node.inputs)
      if (!in.empty() && graph.initializers.count(in) == 0) foldable = false;
    foldable = foldable && host::eval::supported(node.op_type) && node.op_type != "RandomNormalLike" &&
               node.op_type != "RandomUniformLike";
    for (const auto& out : node.outputs)
      if (graph_outputs.count(out) != 0) foldable = false;
    if (!foldable) {
      kept.push_back(std::move(node));
      continue;
    }

    // Hold the constants while evaluating: a folded output may replace one.
    std::vector<TensorPtr> held;
    std::vector<const HostTensor*> inputs;
    for (const auto& in : node.inputs) {
      if (in.empty()) {
        inputs.push_back(nullptr);
      } else {
        held.push_back(graph.initializers.at(in));
        inputs.push_back(held.back().get());
      }
    }

    // A result known to be too large is not even built.
    if (const auto bytes = predicted_bytes(node, inputs); bytes && *bytes > FOLD_MAX_BYTES) {
      QV_DEBUG(TARGET, "not folded", {"node", node.text()}, {"err", too_large(*bytes)});
      kept.push_back(std::move(node));
      continue;
    }

    host::eval::Outputs results;
    try {
      results = host::eval::eval(node, inputs);
    } catch (const Error& e) {
      QV_DEBUG(TARGET, "not folded", {"node", node.text()}, {"err", e.text()});
      kept.push_back(std::move(node));
      continue;
    } catch (const std::exception& e) {
      QV_DEBUG(TARGET, "not folded", {"node", node.text()}, {"err", e.what()});
      kept.push_back(std::move(node));
      continue;
    }
    const std::size_t n = std::min(results.size(), node.outputs.size());

    // Any other result over the limit is dropped: the node computes it at
    // run time instead of keeping it resident as a constant.
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!node.outputs[i].empty()) bytes += results[i].nbytes();
    if (bytes > FOLD_MAX_BYTES) {
      QV_DEBUG(TARGET, "not folded", {"node", node.text()}, {"err", too_large(bytes)});
      kept.push_back(std::move(node));
      continue;
    }

    for (std::size_t i = 0; i < n; ++i) {
      const std::string& out = node.outputs[i];
      if (out.empty()) continue;
      QV_TRACE(TARGET, "folded", {"node", node.text()}, {"value", out}, {"result", results[i].brief()});
      graph.initializers[out] = std::make_shared<const HostTensor>(std::move(results[i]));
    }
    ++folded;
  }

  graph.nodes = std::move(kept);
  QV_INFO(TARGET, "constant folding", {"folded", folded}, {"remaining", graph.nodes.size()});
  return folded;
}

}  // namespace quorvel::exec::program
