// Control flow and sequences on the host.
//
// Every value is shared read-only: scopes copy the name map but share the
// tensors and lists, Loop carries its values by reference, SequenceAt hands
// out the element itself. New tensors are only built where data really
// changes shape (slices, joins, stacked scan outputs).
//
// Nested graphs recurse through eval -> run_graph -> eval; a per-thread depth
// counter bounds that recursion so a deeply nested (or cyclic) model fails
// with an error instead of exhausting the stack.
#include "host/eval_control.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "error.h"
#include "host/eval.h"
#include "logging.h"
#include "optable.h"

namespace quorvel::host::eval_control {

namespace {

constexpr std::string_view TARGET = "quorvel::host::eval_control";

using error::Error;

thread_local std::size_t t_depth = 0;

// Counts one level of nested-graph evaluation for as long as it lives.
class DepthGuard {
 public:
  DepthGuard() {
    if (t_depth >= MAX_DEPTH) {
      throw Error::model(fmt::format("control-flow graphs nested deeper than {} levels", MAX_DEPTH));
    }
    ++t_depth;
  }
  ~DepthGuard() { --t_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Runs `fn`, turning allocation failures (a Loop collecting scan values
// without end, a split into absurdly many parts) into a model error.
template <typename F>
auto guarded(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    throw Error::model("control-flow evaluation ran out of memory");
  } catch (const std::length_error&) {
    throw Error::model("control-flow evaluation ran out of memory");
  }
}

bool is_flow_op(std::string_view op) noexcept { return optable::is_control(op); }

// The environment's value for the node's input at `pos`.
const FlowValue& read(const ir::Node& node, const Env& env, std::size_t pos) {
  auto name = node.input(pos);
  if (!name) throw Error::model(fmt::format("{}: missing input {}", node.text(), pos));
  auto it = env.find(std::string(*name));
  if (it == env.end()) throw Error::model(fmt::format("{}: no value for {}", node.text(), *name));
  return it->second;
}

std::int64_t read_scalar(const ir::Node& node, const Env& env, std::size_t pos) {
  return read(node, env, pos).tensor()->scalar_i64();
}

// The position `p` (negative counts from the end) within [0, len) or, with
// `inclusive`, [0, len]; nothing when outside.
std::optional<std::size_t> position(std::int64_t p, std::size_t len, bool inclusive) {
  // Sequence lengths are far below 2^63; compare in unsigned to stay exact.
  const std::uint64_t n = len;
  std::uint64_t idx;
  if (p < 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(-(p + 1)) + 1;  // |p| without overflow
    if (back > n) return std::nullopt;
    idx = n - back;
  } else {
    idx = static_cast<std::uint64_t>(p);
  }
  if (inclusive ? idx > n : idx >= n) return std::nullopt;
  return static_cast<std::size_t>(idx);
}

std::vector<FlowValue> eval_if(const ir::Node& node, const Env& env, eval_random::Streams& streams) {
  const bool cond = read_scalar(node, env, 0) != 0;
  const char* branch = cond ? "then_branch" : "else_branch";
  QV_TRACE(TARGET, "control-flow branch", {"node", node.text()}, {"branch", branch});
  return run_graph(graph(node, branch), env, {}, streams);
}

std::vector<FlowValue> eval_loop(const ir::Node& node, const Env& env, eval_random::Streams& streams) {
  const ir::Graph& body = graph(node, "body");

  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (node.input(0)) {
    const std::int64_t m = read_scalar(node, env, 0);
    limit = m > 0 ? static_cast<std::uint64_t>(m) : 0;
  }
  bool cond = true;
  if (node.input(1)) cond = read_scalar(node, env, 1) != 0;

  const std::size_t n = node.inputs.size() >= 2 ? node.inputs.size() - 2 : 0;
  if (body.inputs.size() != n + 2 || body.outputs.size() < n + 1) throw Error::model("Loop body signature");
  const std::size_t k = body.outputs.size() - n - 1;

  std::vector<FlowValue> carried;
  carried.reserve(n);
  for (std::size_t j = 0; j < n; ++j) carried.push_back(read(node, env, 2 + j));
  std::vector<TensorList> scans(k);

  std::uint64_t i = 0;
  if (limit > 0 && cond) {
    do {
      std::vector<FlowValue> in;
      in.reserve(n + 2);
      // The counter is handed to the body as a signed 64-bit number.
      in.push_back(FlowValue::of(HostTensor::const_i64(static_cast<std::int64_t>(i))));
      in.push_back(FlowValue::of(HostTensor::boolean({true}, {})));
      for (const auto& v : carried) in.push_back(v);

      std::vector<FlowValue> out = run_graph(body, env, std::move(in), streams);
      cond = out[0].tensor()->scalar_i64() != 0;
      for (std::size_t j = 0; j < n; ++j) carried[j] = std::move(out[1 + j]);
      // Scan values are immutable once made, so sharing them is as safe as
      // copying and avoids holding every per-iteration value twice.
      for (std::size_t s = 0; s < k; ++s) scans[s].push_back(out[n + 1 + s].tensor());
      ++i;
    } while (cond && i < limit);
  }

  QV_DEBUG(TARGET, "control-flow loop completed", {"node", node.text()}, {"iteration", i}, {"scans", k});

  std::vector<FlowValue> results = std::move(carried);
  results.reserve(n + k);
  for (std::size_t s = 0; s < k; ++s) {
    if (i > 0) {
      results.push_back(FlowValue::of(concatenate(scans[s], 0, true)));
      scans[s].clear();
      continue;
    }
    const ir::ValueDesc& desc = body.outputs[n + 1 + s];
    tensor::Shape shape{0};
    for (const auto& d : desc.dims) {
      if (!d || *d < 0) throw Error::unsupported("zero-iteration Loop with symbolic scan dimensions");
      shape.push_back(static_cast<std::size_t>(*d));
    }
    results.push_back(FlowValue::of(HostTensor::zeros(desc.dtype, std::move(shape))));
  }
  return results;
}

std::vector<FlowValue> eval_sequence_at(const ir::Node& node, const Env& env) {
  const SequencePtr& seq = read(node, env, 0).sequence();
  const std::int64_t p = read_scalar(node, env, 1);
  auto idx = position(p, seq->size(), false);
  if (!idx) throw Error::shape("SequenceAt index");
  return {FlowValue::shared((*seq)[*idx])};
}

std::vector<FlowValue> eval_sequence_insert(const ir::Node& node, const Env& env) {
  const SequencePtr& seq = read(node, env, 0).sequence();
  const TensorPtr& t = read(node, env, 1).tensor();
  if (!seq->empty() && seq->front() && t->dtype() != seq->front()->dtype()) throw Error::model("SequenceInsert element type");
  std::size_t at = seq->size();
  if (node.input(2)) {
    auto idx = position(read_scalar(node, env, 2), seq->size(), true);
    if (!idx) throw Error::shape("SequenceInsert index");
    at = *idx;
  }
  TensorList list;
  list.reserve(seq->size() + 1);
  list.insert(list.end(), seq->begin(), seq->begin() + static_cast<std::ptrdiff_t>(at));
  // The inserted tensor is shared: nobody ever changes a tensor in place.
  list.push_back(t);
  list.insert(list.end(), seq->begin() + static_cast<std::ptrdiff_t>(at), seq->end());
  return {FlowValue::of_sequence(std::move(list))};
}

std::vector<FlowValue> eval_split_to_sequence(const ir::Node& node, const Env& env) {
  const TensorPtr& xp = read(node, env, 0).tensor();
  const HostTensor& x = *xp;
  const std::size_t axis = eval::norm_axis(node.attr_i("axis", 0), x.rank());
  if (x.rank() == 0) throw Error::shape("SplitToSequence needs a tensor of rank 1 or more");
  const std::uint64_t d = x.shape[axis];
  // Slice bounds are signed 64-bit; only an empty tensor can get here.
  if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw Error::shape(fmt::format("SplitToSequence dimension {} too large", d));
  }

  // Part sizes: either a list, or `count` chunks of `chunk` (the last one
  // holding the rest).
  std::vector<std::uint64_t> sizes;
  std::uint64_t chunk = 1;
  std::uint64_t count = d;
  bool use_list = false;
  bool keep = true;
  if (node.input(1)) {
    const TensorPtr& split = read(node, env, 1).tensor();
    auto vals = split->as_i64();
    if (split->rank() == 0) {
      const std::int64_t c = vals[0];
      if (c <= 0) throw Error::shape("SplitToSequence nonpositive split");
      chunk = static_cast<std::uint64_t>(c);
      count = d / chunk + (d % chunk != 0 ? 1 : 0);
    } else {
      use_list = true;
      sizes.reserve(vals.size());
      std::uint64_t sum = 0;
      for (std::int64_t v : vals) {
        // Checked against what is left so the running sum cannot wrap.
        if (v < 0 || static_cast<std::uint64_t>(v) > d - sum) throw Error::shape("SplitToSequence sizes");
        sum += static_cast<std::uint64_t>(v);
        sizes.push_back(static_cast<std::uint64_t>(v));
      }
      if (sum != d) throw Error::shape("SplitToSequence sizes");
      count = sizes.size();
    }
  } else {
    keep = node.attr_i("keepdims", 1) != 0;
  }

  ir::Node slice = ir::Node::make("Slice", "sequence_slice", {}, {"out"});
  slice.set_attr_i("axis", static_cast<std::int64_t>(axis));
  const HostTensor axes = HostTensor::i64({static_cast<std::int64_t>(axis)}, {1});

  TensorList parts;
  // Fails at once (and is reported) when the count is beyond any memory.
  parts.reserve(static_cast<std::size_t>(count));
  std::uint64_t s = 0;
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t len = use_list ? sizes[j] : std::min(chunk, d - s);
    const HostTensor starts = HostTensor::i64({static_cast<std::int64_t>(s)}, {1});
    const HostTensor ends = HostTensor::i64({static_cast<std::int64_t>(s + len)}, {1});
    const HostTensor* ins[] = {&x, &starts, &ends, &axes};
    eval::Outputs out = eval::eval(slice, ins);
    if (out.empty()) throw Error::internal("Slice gave no output");
    HostTensor part = std::move(out[0]);
    if (!keep && axis < part.shape.size()) part.shape.erase(part.shape.begin() + static_cast<std::ptrdiff_t>(axis));
    parts.push_back(std::make_shared<const HostTensor>(std::move(part)));
    s += len;
  }
  return {FlowValue::of_sequence(std::move(parts))};
}

}  // namespace

FlowValue FlowValue::of(HostTensor t) { return Tensor{std::make_shared<const HostTensor>(std::move(t))}; }

FlowValue FlowValue::of_sequence(TensorList list) {
  return Sequence{std::make_shared<const TensorList>(std::move(list))};
}

const TensorPtr& FlowValue::tensor() const {
  const Tensor* t = std::get_if<Tensor>(&v_);
  if (!t) throw Error::model("expected tensor, got sequence");
  if (!t->value) throw Error::internal("empty control-flow tensor value");
  return t->value;
}

const SequencePtr& FlowValue::sequence() const {
  const Sequence* s = std::get_if<Sequence>(&v_);
  if (!s) throw Error::model("expected sequence, got tensor");
  if (!s->value) throw Error::internal("empty control-flow sequence value");
  return s->value;
}

const ir::Graph& graph(const ir::Node& node, std::string_view name) {
  const ir::Attr* a = node.attr(name);
  const auto* g = a ? std::get_if<ir::Attr::GraphPtr>(&a->value) : nullptr;
  if (!g || !*g) throw Error::model(fmt::format("{}: missing graph {}", node.text(), name));
  return **g;
}

HostTensor concatenate(std::span<const TensorPtr> tensors, std::int64_t axis, bool new_axis) {
  if (tensors.empty()) throw Error::shape("cannot concatenate an empty sequence");
  for (const auto& t : tensors) {
    if (!t) throw Error::internal("empty control-flow sequence element");
  }
  const std::size_t r = tensors[0]->rank() + (new_axis ? 1 : 0);
  const std::int64_t ri = static_cast<std::int64_t>(r);
  const std::int64_t a = axis < 0 ? axis + ri : axis;
  if (a < 0 || a >= std::max<std::int64_t>(ri, 1)) {
    throw Error::shape(fmt::format("axis {} out of range for rank {}", axis, r));
  }
  const std::size_t ax = static_cast<std::size_t>(a);

  // Every part must have the axis: with a new axis it may sit just past the
  // last dimension, otherwise it must name an existing one.
  for (const auto& t : tensors) {
    if (new_axis ? t->rank() < ax : t->rank() <= ax) {
      throw Error::shape(fmt::format("cannot join a sequence element of shape {} on axis {}",
                                     tensor::shape_text(t->shape), ax));
    }
  }

  ir::Node concat = ir::Node::make("Concat", "sequence_concat", {}, {"out"});
  concat.set_attr_i("axis", a);

  std::vector<HostTensor> copies;
  std::vector<const HostTensor*> ins;
  ins.reserve(tensors.size());
  if (new_axis) {
    copies.reserve(tensors.size());
    for (const auto& t : tensors) {
      HostTensor c = *t;
      c.shape.insert(c.shape.begin() + static_cast<std::ptrdiff_t>(ax), 1);
      copies.push_back(std::move(c));
    }
    for (const auto& c : copies) ins.push_back(&c);
  } else {
    // The join reads its inputs without changing them; no copy needed.
    for (const auto& t : tensors) ins.push_back(t.get());
  }
  eval::Outputs out = eval::eval(concat, ins);
  if (out.empty()) throw Error::internal("Concat gave no output");
  return std::move(out[0]);
}

std::vector<FlowValue> run_graph(const ir::Graph& graph, const Env& env, std::vector<FlowValue> inputs,
                                 eval_random::Streams& streams) {
  DepthGuard depth;
  return guarded([&]() -> std::vector<FlowValue> {
    if (inputs.size() != graph.inputs.size()) throw Error::shape("control-flow graph input count");

    Env scope = env;
    for (const auto& [name, t] : graph.initializers) scope.insert_or_assign(name, FlowValue::shared(t));
    for (std::size_t i = 0; i < inputs.size(); ++i) scope.insert_or_assign(graph.inputs[i].name, std::move(inputs[i]));

    std::vector<const HostTensor*> ins;
    for (const ir::Node& node : graph.nodes) {
      std::vector<FlowValue> results;
      if (is_flow_op(node.op_type)) {
        results = eval(node, scope, streams);
      } else if (node.op_type == "Identity") {
        auto name = node.input(0);
        if (!name) throw Error::model("Identity input");
        auto it = scope.find(std::string(*name));
        if (it == scope.end()) throw Error::model("Identity missing value");
        results.push_back(it->second);
      } else {
        ins.assign(node.inputs.size(), nullptr);
        for (std::size_t j = 0; j < node.inputs.size(); ++j) {
          const std::string& name = node.inputs[j];
          if (name.empty()) continue;
          auto it = scope.find(name);
          if (it == scope.end()) throw Error::model(fmt::format("{}: missing {}", node.text(), name));
          // The scope keeps the tensor alive while the node runs.
          ins[j] = it->second.tensor().get();
        }
        eval::Outputs outs = optable::is_random(node.op_type) ? streams.eval(node, ins) : eval::eval(node, ins);
        results.reserve(outs.size());
        for (auto& t : outs) results.push_back(FlowValue::of(std::move(t)));
      }
      const std::size_t bound = std::min(results.size(), node.outputs.size());
      for (std::size_t j = 0; j < bound; ++j) {
        if (node.outputs[j].empty()) continue;
        scope.insert_or_assign(node.outputs[j], std::move(results[j]));
      }
    }

    std::vector<FlowValue> outs;
    outs.reserve(graph.outputs.size());
    for (const auto& desc : graph.outputs) {
      auto it = scope.find(desc.name);
      if (it == scope.end()) throw Error::model(fmt::format("missing control-flow output {}", desc.name));
      outs.push_back(it->second);
    }
    return outs;
  });
}

std::vector<FlowValue> eval(const ir::Node& node, const Env& env, eval_random::Streams& streams) {
  QV_TRACE(TARGET, "control-flow enter", {"node", node.text()});
  return guarded([&]() -> std::vector<FlowValue> {
    const std::string_view op = node.op_type;
    if (op == "If") return eval_if(node, env, streams);
    if (op == "Loop") return eval_loop(node, env, streams);
    if (op == "SequenceEmpty") return {FlowValue::of_sequence({})};
    if (op == "SequenceLength") {
      const SequencePtr& seq = read(node, env, 0).sequence();
      return {FlowValue::of(HostTensor::const_i64(static_cast<std::int64_t>(seq->size())))};
    }
    if (op == "SequenceAt") return eval_sequence_at(node, env);
    if (op == "SequenceInsert") return eval_sequence_insert(node, env);
    if (op == "SplitToSequence") return eval_split_to_sequence(node, env);
    if (op == "ConcatFromSequence") {
      const SequencePtr& seq = read(node, env, 0).sequence();
      return {FlowValue::of(concatenate(*seq, node.attr_i("axis", 0), node.attr_i("new_axis", 0) != 0))};
    }
    throw Error::unsupported(node.op_type);
  });
}

}  // namespace quorvel::host::eval_control
