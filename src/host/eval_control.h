// Control flow (If, Loop) and ONNX sequences on the host. Values live in an
// environment that maps names to tensors or sequences; nested graphs (If
// branches, Loop bodies) run node by node here, always on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "host/eval_random.h"
#include "host/tensor.h"
#include "ir.h"

namespace quorvel::host::eval_control {

using tensor::HostTensor;
using tensor::TensorPtr;
// An ONNX sequence: a list of shared tensors. A list once built is never
// changed; operators that "change" a sequence build a new list.
using TensorList = std::vector<TensorPtr>;
using SequencePtr = std::shared_ptr<const TensorList>;

// One value of an environment: a shared read-only tensor or a shared
// read-only sequence. Copying a FlowValue shares what it holds.
class FlowValue {
 public:
  struct Tensor {
    TensorPtr value;
  };
  struct Sequence {
    SequencePtr value;
  };

  FlowValue(Tensor t) : v_(std::move(t)) {}      // NOLINT: implicit by design
  FlowValue(Sequence s) : v_(std::move(s)) {}    // NOLINT: implicit by design

  // Takes the tensor over into a new shared tensor value.
  static FlowValue of(HostTensor t);
  // Shares an existing tensor / list.
  static FlowValue shared(TensorPtr t) { return Tensor{std::move(t)}; }
  static FlowValue shared(SequencePtr s) { return Sequence{std::move(s)}; }
  // Takes the list over into a new shared sequence value.
  static FlowValue of_sequence(TensorList list);

  bool is_tensor() const noexcept { return v_.index() == 0; }
  bool is_sequence() const noexcept { return v_.index() == 1; }

  // The tensor, or the model error "expected tensor, got sequence".
  const TensorPtr& tensor() const;
  // The list, or the model error "expected sequence, got tensor".
  const SequencePtr& sequence() const;

 private:
  std::variant<Tensor, Sequence> v_;
};

// Name -> value. The caller's environment is only read; nested graphs work
// on a copy whose values are shared with the caller's.
using Env = std::unordered_map<std::string, FlowValue>;

// Nested graphs deeper than this fail with a model error instead of
// exhausting the stack.
inline constexpr std::size_t MAX_DEPTH = 64;

// Evaluates one If, Loop or sequence node; returns the values of the
// operator's outputs in order. Random nodes of nested graphs advance
// `streams`, which the caller holds under its lock. Throws error::Error.
std::vector<FlowValue> eval(const ir::Node& node, const Env& env, eval_random::Streams& streams);

// Evaluates `graph` in a scope built from `env`, its initializers and
// `inputs` (bound to the graph inputs by position); returns the graph's
// outputs in declared order. Throws error::Error.
std::vector<FlowValue> run_graph(const ir::Graph& graph, const Env& env, std::vector<FlowValue> inputs,
                                 eval_random::Streams& streams);

// The graph held by the node's graph attribute `name`, or the model error
// "{}: missing graph {}".
const ir::Graph& graph(const ir::Node& node, std::string_view name);

// Joins the tensors along `axis`, or stacks them along a new axis when
// `new_axis`; a new tensor of the first element's type. Throws error::Error.
HostTensor concatenate(std::span<const TensorPtr> tensors, std::int64_t axis, bool new_axis);

}  // namespace quorvel::host::eval_control
