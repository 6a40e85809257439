#include "host/eval.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "error.h"
#include "host/eval_extra.h"
#include "host/eval_index.h"
#include "host/eval_lstm.h"
#include "host/eval_math.h"
#include "host/eval_nn.h"
#include "host/eval_random.h"
#include "host/eval_resize.h"
#include "host/eval_shape.h"
#include "logging.h"

namespace quorvel::host::eval {

namespace {

constexpr std::string_view TARGET = "quorvel::host::eval";

enum class Family { Shape, Math, Nn, Index, Extra, Lstm, Resize, Random };

struct Entry {
  std::string_view op;
  Family family;
};

// Every operator type the host evaluator implements, matched exactly.
constexpr std::array<Entry, 76> TABLE{{
    {"Shape", Family::Shape},
    {"Reshape", Family::Shape},
    {"Unsqueeze", Family::Shape},
    {"Squeeze", Family::Shape},
    {"Transpose", Family::Shape},
    {"Concat", Family::Shape},
    {"Slice", Family::Shape},
    {"Gather", Family::Shape},
    {"Split", Family::Shape},
    {"Range", Family::Shape},
    {"ConstantOfShape", Family::Shape},
    {"Expand", Family::Shape},
    {"Cast", Family::Shape},
    {"Where", Family::Shape},
    {"Constant", Family::Shape},
    {"Identity", Family::Shape},
    // element-wise
    {"Add", Family::Math},
    {"Sub", Family::Math},
    {"Mul", Family::Math},
    {"Div", Family::Math},
    {"Pow", Family::Math},
    {"Neg", Family::Math},
    {"Abs", Family::Math},
    {"Sqrt", Family::Math},
    {"Exp", Family::Math},
    {"Log", Family::Math},
    {"Sin", Family::Math},
    {"Cos", Family::Math},
    {"Tanh", Family::Math},
    {"Sigmoid", Family::Math},
    {"Elu", Family::Math},
    {"Relu", Family::Math},
    {"Erf", Family::Math},
    {"Reciprocal", Family::Math},
    {"Floor", Family::Math},
    {"Ceil", Family::Math},
    {"Greater", Family::Math},
    {"GreaterOrEqual", Family::Math},
    {"Less", Family::Math},
    {"LessOrEqual", Family::Math},
    {"Equal", Family::Math},
    {"And", Family::Math},
    {"Or", Family::Math},
    {"Not", Family::Math},
    {"GeluErf", Family::Math},
    {"Clip", Family::Math},
    {"Max", Family::Math},
    {"Min", Family::Math},
    // reductions and soft-max
    {"ReduceMean", Family::Math},
    {"ReduceSum", Family::Math},
    {"ReduceProd", Family::Math},
    {"ReduceMax", Family::Math},
    {"ReduceMin", Family::Math},
    {"Softmax", Family::Math},
    // neural-network
    {"MatMul", Family::Nn},
    {"Gemm", Family::Nn},
    {"LayerNormalization", Family::Nn},
    {"FusedAttention", Family::Nn},
    {"Conv", Family::Nn},
    {"ConvTranspose", Family::Nn},
    // index
    {"Pad", Family::Index},
    {"TopK", Family::Index},
    {"CumSum", Family::Index},
    {"Flatten", Family::Index},
    {"ScatterND", Family::Index},
    {"GatherElements", Family::Index},
    {"ScatterElements", Family::Index},
    // extra
    {"Atan", Family::Extra},
    {"LeakyRelu", Family::Extra},
    {"IsNaN", Family::Extra},
    {"Round", Family::Extra},
    {"InstanceNormalization", Family::Extra},
    {"LSTM", Family::Lstm},
    {"Resize", Family::Resize},
    // evaluated with the program's generator streams, never here
    {"RandomNormalLike", Family::Random},
    {"RandomUniformLike", Family::Random},
}};

const Entry* find(std::string_view op) noexcept {
  for (const Entry& e : TABLE)
    if (e.op == op) return &e;
  return nullptr;
}

Outputs dispatch(Family family, const ir::Node& node, Inputs inputs) {
  switch (family) {
    case Family::Shape: return eval_shape::eval(node, inputs);
    case Family::Math: return eval_math::eval(node, inputs);
    case Family::Nn: return eval_nn::eval(node, inputs);
    case Family::Index: return eval_index::eval(node, inputs);
    case Family::Extra: return eval_extra::eval(node, inputs);
    case Family::Lstm: return eval_lstm::eval(node, inputs);
    case Family::Resize: return eval_resize::eval(node, inputs);
    case Family::Random: break;
  }
  throw error::Error::unsupported("random operators require a per-session stream");
}

}  // namespace

Outputs eval(const ir::Node& node, Inputs inputs) {
  const Entry* entry = find(node.op_type);
  if (entry == nullptr) throw error::Error::unsupported(fmt::format("host op {}", node.op_type));
  Outputs out = dispatch(entry->family, node, inputs);
  if (logging::enabled(logging::Level::Trace, TARGET)) {
    std::vector<std::string> briefs;
    briefs.reserve(out.size());
    for (const HostTensor& t : out) briefs.push_back(t.brief());
    logging::event(logging::Level::Trace, TARGET, "host eval",
                   {{"node", node.text()}, {"outputs", fmt::format("{}", briefs)}});
  }
  return out;
}

bool supported(std::string_view op_type) noexcept { return find(op_type) != nullptr; }

bool attrs_supported(const ir::Node& node) noexcept {
  const Entry* entry = find(node.op_type);
  if (entry == nullptr) return true;
  try {
    switch (entry->family) {
      case Family::Shape: return eval_shape::attrs_supported(node);
      case Family::Nn: return eval_nn::attrs_supported(node);
      case Family::Index: return eval_index::attrs_supported(node);
      case Family::Lstm: return eval_lstm::attrs_supported(node);
      case Family::Resize: return eval_resize::attrs_supported(node);
      case Family::Random: return eval_random::attrs_supported(node);
      case Family::Math:
      case Family::Extra: break;
    }
  } catch (...) {
    return false;  // a check that cannot decide refuses
  }
  return true;
}

const HostTensor& need(const ir::Node& node, Inputs inputs, std::size_t pos) {
  const HostTensor* t = opt(inputs, pos);
  if (t == nullptr) throw error::Error::model(fmt::format("{}: missing input {}", node.text(), pos));
  return *t;
}

std::size_t norm_axis(std::int64_t axis, std::size_t rank) {
  const std::size_t limit = rank == 0 ? 1 : rank;
  std::size_t a = 0;
  bool ok = false;
  if (axis < 0) {
    // -axis computed unsigned so that the smallest value does not overflow
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(axis);
    if (back <= rank) {
      a = rank - back;
      ok = a < limit;
    }
  } else {
    a = static_cast<std::size_t>(axis);
    ok = a < limit;
  }
  if (!ok) throw error::Error::shape(fmt::format("axis {} out of range for rank {}", axis, rank));
  return a;
}

}  // namespace quorvel::host::eval
