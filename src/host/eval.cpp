/*
 * Sends one node to the evaluator of the family that the operator table gives its type, and
 * answers attribute support by family in the same way. Random operators are refused here because
 * they need a per-session stream. At Trace level, the output briefs are logged after each
 * evaluation. need, opt and norm_axis are input and axis helpers.
 */
#include "host/eval.h"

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
#include "optable.h"

namespace quorvel::host::eval {

namespace {

constexpr std::string_view TARGET = "quorvel::host::eval";

using optable::Family;

// The operator table decides which family evaluates an operator type; this
// is the family's entry point (nullptr for Random, which the streams
// evaluate, and None).
using Evaluator = Outputs (*)(const ir::Node&, Inputs);

// Math and Extra have an entry here but no attribute check in attrs_supported. Random and None
// yield nullptr.
Evaluator evaluator_of(Family family) noexcept {
  switch (family) {
    case Family::Shape: return &eval_shape::eval;
    case Family::Math: return &eval_math::eval;
    case Family::Nn: return &eval_nn::eval;
    case Family::Index: return &eval_index::eval;
    case Family::Extra: return &eval_extra::eval;
    case Family::Lstm: return &eval_lstm::eval;
    case Family::Resize: return &eval_resize::eval;
    case Family::Random:
    case Family::None: break;
  }
  return nullptr;
}

}  // namespace

Outputs eval(const ir::Node& node, Inputs inputs) {
  const Family family = optable::family_of(node.op_type);
  // This is checked before the lookup so that Random gets its own message instead of the generic
  // one.
  if (family == Family::Random) throw error::Error::unsupported("random operators require a per-session stream");
  const Evaluator evaluate = evaluator_of(family);
  if (evaluate == nullptr) throw error::Error::unsupported(fmt::format("host op {}", node.op_type));
  Outputs out = evaluate(node, inputs);
  // The briefs are built only when Trace is enabled, so the usual path pays nothing for them.
  if (logging::enabled(logging::Level::Trace, TARGET)) {
    std::vector<std::string> briefs;
    briefs.reserve(out.size());
    for (const HostTensor& t : out) briefs.push_back(t.brief());
    logging::event(logging::Level::Trace, TARGET, "host eval",
                   {{"node", node.text()}, {"outputs", fmt::format("{}", briefs)}});
  }
  return out;
}

bool supported(std::string_view op_type) noexcept { return optable::host_evaluated(op_type); }

bool attrs_supported(const ir::Node& node) noexcept {
  // Math, Extra and None skip the check and reach the final true, as do families whose check
  // passes.
  try {
    switch (optable::family_of(node.op_type)) {
      case Family::Shape: return eval_shape::attrs_supported(node);
      case Family::Nn: return eval_nn::attrs_supported(node);
      case Family::Index: return eval_index::attrs_supported(node);
      case Family::Lstm: return eval_lstm::attrs_supported(node);
      case Family::Resize: return eval_resize::attrs_supported(node);
      case Family::Random: return eval_random::attrs_supported(node);
      case Family::Math:
      case Family::Extra:
      case Family::None: break;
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
  // A scalar still accepts axis 0, because the limit is at least 1. For rank 3, axis -1 gives 2,
  // while 3 and -4 throw. For rank 0, axis 0 is accepted and -1 throws.
  const std::size_t limit = rank == 0 ? 1 : rank;
  std::size_t a = 0;
  bool ok = false;
  if (axis < 0) {
    // -axis computed unsigned so that the smallest value does not overflow
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(axis);
    // Testing back <= rank first keeps rank - back from wrapping below zero.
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
