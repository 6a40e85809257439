/*
 * Checks host evaluation of control flow and sequences: If, Loop, SequenceEmpty, SequenceInsert,
 * SequenceLength, SequenceAt, SplitToSequence and ConcatFromSequence. It also checks run_graph,
 * which evaluates a nested ir::Graph against an outer Env. Small builders assemble nodes and
 * graphs. The ControlTest fixture keeps an Env of named FlowValues and the random Streams, and its
 * eval passes both to eval_control::eval, so nodes read outer values from env and may leave random
 * state in streams. A FlowValue holds either a shared tensor or a shared sequence of tensor
 * pointers. Tests check values, pointer identity where a value should be shared, log records, and
 * error kind and exact text.
 */
#include "host/eval_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "logging.h"
#include "errors.h"

namespace {

using quorvel::testing::expect_error;
using namespace quorvel;
using error::Error;
using host::eval_control::concatenate;
using host::eval_control::Env;
using host::eval_control::FlowValue;
using host::eval_control::run_graph;
using host::eval_control::TensorList;
using host::tensor::Bool8;
using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::TensorPtr;
using Kind = Error::Kind;

// ---- small builders -------------------------------------------------------

TensorPtr tp(HostTensor t) { return std::make_shared<const HostTensor>(std::move(t)); }
TensorPtr i64s(std::vector<std::int64_t> v, Shape s) { return tp(HostTensor::i64(std::move(v), std::move(s))); }
TensorPtr f32s(std::vector<float> v, Shape s) { return tp(HostTensor::f32(std::move(v), std::move(s))); }
TensorPtr i64_scalar(std::int64_t v) { return i64s({v}, {}); }
TensorPtr bool_scalar(bool b) { return tp(HostTensor::boolean({Bool8(b)}, {})); }
// Wraps an existing pointer so a test can later compare tensor().get() with it to show the value
// was passed through, not copied.
FlowValue tv(TensorPtr t) { return FlowValue::shared(std::move(t)); }
FlowValue seq(TensorList l) { return FlowValue::of_sequence(std::move(l)); }

// dims is empty by default. A nullopt entry marks a symbolic dimension, which
// LoopWithoutIterations uses to reach its Unsupported error.
ir::ValueDesc vd(std::string name, ir::DType dtype = ir::DType::F32,
                 std::vector<std::optional<std::int64_t>> dims = {}) {
  ir::ValueDesc d;
  d.name = std::move(name);
  d.dtype = dtype;
  d.dims = std::move(dims);
  return d;
}

// An empty string in ins marks an absent optional input. The entry checks report it exactly like
// an input the list is too short to have.
ir::Node node(std::string_view op, std::string_view name, const std::vector<std::string_view>& ins,
              const std::vector<std::string_view>& outs) {
  return ir::Node::make(op, name, ins, outs);
}

std::shared_ptr<ir::Graph> graph(std::vector<ir::ValueDesc> inputs, std::vector<ir::ValueDesc> outputs,
                                 std::vector<ir::Node> nodes) {
  auto g = std::make_shared<ir::Graph>();
  g->name = "g";
  g->inputs = std::move(inputs);
  g->outputs = std::move(outputs);
  g->nodes = std::move(nodes);
  return g;
}

// insert_or_assign replaces an existing graph attribute of the same name rather than adding a
// second one.
ir::Node with_graph(ir::Node n, std::string_view attr, std::shared_ptr<ir::Graph> g) {
  n.attrs.insert_or_assign(std::string(attr), ir::Attr::of_graph(std::move(g)));
  return n;
}

// The If node reads only the condition. Both branch graphs are attached as attributes, and a
// missing else_branch is reported by name.
ir::Node if_node(std::string_view name, std::string_view cond, std::shared_ptr<ir::Graph> then_g,
                 std::shared_ptr<ir::Graph> else_g, std::vector<std::string_view> outs = {"out"}) {
  ir::Node n = node("If", name, {cond}, outs);
  n = with_graph(std::move(n), "then_branch", std::move(then_g));
  return with_graph(std::move(n), "else_branch", std::move(else_g));
}

// A graph with no inputs whose single output is an Identity of `src`.
std::shared_ptr<ir::Graph> pass_graph(std::string_view src, std::string_view out = "out") {
  // Declares no inputs, so src is resolved from the enclosing scope or the outer Env.
  return graph({}, {vd(std::string(out))}, {node("Identity", "id", {src}, {out})});
}

// These accessors go through tensor(), so calling them on a sequence raises the "expected tensor,
// got sequence" model error.
std::vector<std::int64_t> ints(const FlowValue& v) { return v.tensor()->as_i64().to_vector(); }
std::vector<float> floats(const FlowValue& v) { return v.tensor()->as_f32().to_vector(); }
Shape shape(const FlowValue& v) { return v.tensor()->shape; }

// env lives for the whole test, so put overwrites earlier bindings and later evals see them.
class ControlTest : public ::testing::Test {
 protected:
  std::vector<FlowValue> eval(const ir::Node& n) { return host::eval_control::eval(n, env, streams); }
  void put(const std::string& name, FlowValue v) { env.insert_or_assign(name, std::move(v)); }

  Env env;
  host::eval_random::Streams streams;
};

// ---- values and entry -----------------------------------------------------

TEST(FlowValueTest, AccessorsCheckTheVariant) {
  FlowValue t = FlowValue::of(HostTensor::const_i64(4));
  FlowValue s = seq({i64_scalar(1)});
  EXPECT_TRUE(t.is_tensor());
  EXPECT_TRUE(s.is_sequence());
  EXPECT_EQ(t.tensor()->scalar_i64(), 4);
  EXPECT_EQ(s.sequence()->size(), 1u);
  // A wrong-variant access is a Model error naming both the wanted and the held kind.
  expect_error([&] { (void)s.tensor(); }, Kind::Model, "model: expected tensor, got sequence");
  expect_error([&] { (void)t.sequence(); }, Kind::Model, "model: expected sequence, got tensor");
  // Copies share what they hold.
  FlowValue c = t;
  EXPECT_EQ(c.tensor().get(), t.tensor().get());
}

// At this entry eval accepts only the control-flow and sequence operators. Identity and Add are
// Unsupported here even though run_graph evaluates them inside nested graphs. Input presence is
// checked per operator before any value is read.
TEST_F(ControlTest, EntryRefusesOtherOperatorsAndBadInputs) {
  put("s", seq({}));
  put("t", tv(i64_scalar(0)));
  expect_error([&] { eval(node("Identity", "i", {"s"}, {"o"})); }, Kind::Unsupported, "unsupported: Identity");
  expect_error([&] { eval(node("Add", "a", {"t", "t"}, {"o"})); }, Kind::Unsupported, "unsupported: Add");
  expect_error([&] { eval(node("SequenceLength", "n", {}, {"o"})); }, Kind::Model,
               "model: SequenceLength(n): missing input 0");
  expect_error([&] { eval(node("SequenceLength", "n", {""}, {"o"})); }, Kind::Model,
               "model: SequenceLength(n): missing input 0");
  expect_error([&] { eval(node("SequenceLength", "n", {"nope"}, {"o"})); }, Kind::Model,
               "model: SequenceLength(n): no value for nope");
  expect_error([&] { eval(node("SequenceAt", "n", {"s"}, {"o"})); }, Kind::Model,
               "model: SequenceAt(n): missing input 1");
  // The If node reads a defined condition, yet fails because it has no branch graph attributes.
  // The message names else_branch.
  expect_error([&] { eval(node("If", "f", {"t"}, {"o"})); }, Kind::Model, "model: If(f): missing graph else_branch");
  // Both Loop inputs are absent, and the missing body graph is still the error reported.
  expect_error([&] { eval(node("Loop", "l", {"", ""}, {})); }, Kind::Model, "model: Loop(l): missing graph body");
}

// Only records with the eval_control target are kept. The condition is false, so the branch record
// must name else_branch, and exactly one enter and one branch record appear in that order.
TEST_F(ControlTest, EventsNameTheNodeAndBranch) {
  put("c", tv(bool_scalar(false)));
  put("x", tv(i64_scalar(3)));
  std::vector<logging::Record> records;
  {
    logging::ScopedCapture capture([&](const logging::Record& r) { records.push_back(r); });
    eval(if_node("top", "c", pass_graph("x"), pass_graph("x")));
  }
  std::vector<std::string> seen;
  for (const auto& r : records) {
    if (r.target != "quorvel::host::eval_control") continue;
    seen.push_back(r.message);
    ASSERT_NE(r.field("node"), nullptr);
    EXPECT_EQ(r.field("node")->value, "If(top)");
    if (r.message == "control-flow branch") {
      ASSERT_NE(r.field("branch"), nullptr);
      EXPECT_EQ(r.field("branch")->value, "else_branch");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"control-flow enter", "control-flow branch"}));
}

// ---- If -------------------------------------------------------------------

TEST_F(ControlTest, IfPicksTheBranchByTheConditionNumber) {
  put("x", tv(i64_scalar(10)));
  put("y", tv(i64_scalar(20)));
  struct Case {
    const char* what;
    TensorPtr cond;
    std::int64_t want;
  };
  // Any one-element tensor serves as the condition, whatever its rank. It is read as a number, and
  // nonzero picks then_branch. So -3 gives 10, and f32 0.5 truncates to 0 and gives 20. A
  // two-element tensor is refused below as not a scalar.
  const std::vector<Case> cases = {
      {"bool true", bool_scalar(true), 10},
      {"bool false", bool_scalar(false), 20},
      {"i64 [1, 1] holding -3", i64s({-3}, {1, 1}), 10},
      {"f32 0.5 truncates to 0", f32s({0.5f}, {}), 20},
      {"f32 1.5", f32s({1.5f}, {1}), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("c", tv(c.cond));
    auto out = eval(if_node("f", "c", pass_graph("x"), pass_graph("y")));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ints(out[0]), std::vector<std::int64_t>{c.want});
  }
  put("c", tv(i64s({1, 1}, {2})));
  expect_error([&] { eval(if_node("f", "c", pass_graph("x"), pass_graph("y"))); }, Kind::Shape,
               "shape: expected a scalar, got shape [2]");
}

TEST_F(ControlTest, IfBranchReadsCapturesAndSharesThem) {
  TensorPtr x = f32s({1, 2}, {2});
  put("c", tv(bool_scalar(true)));
  put("x", tv(x));
  // Both branches pass x through Identity, and the result must be the very tensor stored in env.
  auto out = eval(if_node("f", "c", pass_graph("x"), pass_graph("x")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tensor().get(), x.get());  // shared, not copied

  // A sequence passes through a branch as well.
  put("s", seq({x, x}));
  // The two-element list survives the branch as a sequence, not as a tensor.
  out = eval(if_node("f", "c", pass_graph("s"), pass_graph("s")));
  ASSERT_TRUE(out[0].is_sequence());
  EXPECT_EQ(out[0].sequence()->size(), 2u);
}

// The else branch reads x from the outer env and k from its own initializers. Add gives [1+100,
// 2+200] = [101, 202].
TEST_F(ControlTest, IfBranchComputesWithCapturesAndInitializers) {
  put("c", tv(bool_scalar(false)));
  put("x", tv(f32s({1, 2}, {2})));
  auto else_g = graph({}, {vd("out")}, {node("Add", "add", {"x", "k"}, {"out"})});
  else_g->initializers["k"] = f32s({100, 200}, {2});
  auto out = eval(if_node("f", "c", pass_graph("x"), else_g));
  EXPECT_EQ(floats(out[0]), (std::vector<float>{101, 202}));
}

// A branch graph must declare no inputs. One declared input against zero supplied values is a
// Shape error.
TEST_F(ControlTest, IfBranchWithDeclaredInputsIsRefused) {
  put("c", tv(bool_scalar(true)));
  put("x", tv(i64_scalar(1)));
  auto bad = graph({vd("a")}, {vd("out")}, {node("Identity", "id", {"x"}, {"out"})});
  expect_error([&] { eval(if_node("f", "c", bad, pass_graph("x"))); }, Kind::Shape,
               "shape: control-flow graph input count");
}

// ---- scopes ---------------------------------------------------------------

TEST_F(ControlTest, ScopeOrderInitializersInputsAndShadowing) {
  // Bound input beats an initializer of the same name.
  auto g = graph({vd("a")}, {vd("out")}, {node("Identity", "id", {"a"}, {"out"})});
  g->initializers["a"] = i64_scalar(1);
  std::vector<FlowValue> in = {tv(i64_scalar(2))};
  // The value 2 bound to input a wins over the initializer a = 1.
  auto out = run_graph(*g, env, std::move(in), streams);
  EXPECT_EQ(ints(out[0]), std::vector<std::int64_t>{2});

  // A node output with an outer name replaces it inside the graph only.
  put("x", tv(i64_scalar(7)));
  // Inside h, id1 writes x = 9 from initializer k. Both id2's result and the graph output named x
  // therefore read 9, while env still holds the outer x = 7 afterwards.
  auto h = graph({}, {vd("out"), vd("x")},
                 {node("Identity", "id1", {"k"}, {"x"}), node("Identity", "id2", {"x"}, {"out"})});
  h->initializers["k"] = i64_scalar(9);
  out = run_graph(*h, env, {}, streams);
  EXPECT_EQ(ints(out[0]), std::vector<std::int64_t>{9});
  EXPECT_EQ(ints(out[1]), std::vector<std::int64_t>{9});
  EXPECT_EQ(env.at("x").tensor()->scalar_i64(), 7);

  // Empty output names drop results; names beyond the results stay unbound.
  auto e = graph({}, {vd("out")}, {node("Identity", "id", {"x"}, {"", "out"})});
  expect_error([&] { run_graph(*e, env, {}, streams); }, Kind::Model, "model: missing control-flow output out");
}

TEST_F(ControlTest, NestedGraphErrors) {
  put("x", tv(i64_scalar(1)));
  put("s", seq({}));
  struct Case {
    const char* what;
    std::shared_ptr<ir::Graph> g;
    Kind kind;
    std::string text;
  };
  // Inside run_graph, Identity has its own missing-input messages. Other operators such as Add and
  // Foo are handed to the host evaluator, whose errors pass through unchanged. A random node still
  // needs its template input.
  const std::vector<Case> cases = {
      {"identity without input", graph({}, {vd("o")}, {node("Identity", "id", {}, {"o"})}), Kind::Model,
       "model: Identity input"},
      {"identity of nothing", graph({}, {vd("o")}, {node("Identity", "id", {"zz"}, {"o"})}), Kind::Model,
       "model: Identity missing value"},
      {"plain node reads nothing", graph({}, {vd("o")}, {node("Add", "a", {"x", "zz"}, {"o"})}), Kind::Model,
       "model: Add(a): missing zz"},
      {"plain node reads a sequence", graph({}, {vd("o")}, {node("Add", "a", {"x", "s"}, {"o"})}), Kind::Model,
       "model: expected tensor, got sequence"},
      {"host error passes through", graph({}, {vd("o")}, {node("Foo", "f", {"x"}, {"o"})}), Kind::Unsupported,
       "unsupported: host op Foo"},
      {"random without template", graph({}, {vd("o")}, {node("RandomUniformLike", "r", {""}, {"o"})}), Kind::Model,
       "model: RandomUniformLike(r): missing input 0"},
      {"output never made", graph({}, {vd("nothing")}, {}), Kind::Model, "model: missing control-flow output nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error([&] { run_graph(*c.g, env, {}, streams); }, c.kind, c.text);
  }
  std::vector<FlowValue> one = {tv(i64_scalar(1))};
  // A graph that declares no inputs but is given one value fails the input count check.
  expect_error([&] { run_graph(*graph({}, {}, {}), env, one, streams); }, Kind::Shape,
               "shape: control-flow graph input count");
}

// A RandomUniformLike inside a branch draws from the fixture's streams. It returns f64 values like
// its template and leaves exactly one state in streams, under the key "r:out".
TEST_F(ControlTest, RandomNodesInBranchesUseTheProgramStreams) {
  put("c", tv(bool_scalar(true)));
  put("tmpl", tv(tp(HostTensor::f64({0, 0, 0}, {3}))));
  ir::Node r = node("RandomUniformLike", "r", {"tmpl"}, {"out"});
  r.attrs.insert_or_assign("seed", ir::Attr::of_float(0.0f));
  auto then_g = graph({}, {vd("out", ir::DType::F64)}, {r});
  auto out = eval(if_node("f", "c", then_g, pass_graph("tmpl")));
  // SplitMix64 from state 0, the first three 53-bit draws.
  auto v = out[0].tensor()->as_f64().to_vector();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_DOUBLE_EQ(v[0], 0.8833108082136426);
  EXPECT_DOUBLE_EQ(v[1], 0.43152799704850997);
  EXPECT_DOUBLE_EQ(v[2], 0.026433771592597743);
  EXPECT_EQ(streams.states.count("r:out"), 1u);
}

// ---- nesting depth --------------------------------------------------------

// A graph of `levels` nested graphs (itself included) whose innermost one
// passes x through.
std::shared_ptr<ir::Graph> nested(int levels) {
  auto g = pass_graph("x");
  // Each pass wraps the previous graph as both branches of an If inside a new graph, so nested(n)
  // puts n graphs on the evaluation path.
  for (int l = 1; l < levels; ++l) g = graph({}, {vd("out")}, {if_node("inner", "c", g, g)});
  return g;
}

TEST_F(ControlTest, NestingIsBoundedAt64Levels) {
  put("c", tv(bool_scalar(true)));
  put("x", tv(i64_scalar(5)));
  auto deep_ok = nested(64);
  auto too_deep = nested(65);
  // The top If plus nested(64) stays within the limit, while nested(65) exceeds it. The third eval
  // succeeds again, which shows the depth count was restored after the error was thrown.
  EXPECT_EQ(ints(eval(if_node("top", "c", deep_ok, deep_ok))[0]), std::vector<std::int64_t>{5});
  expect_error([&] { eval(if_node("top", "c", too_deep, too_deep)); }, Kind::Model,
               "model: control-flow graphs nested deeper than 64 levels");
  // The failure leaves the depth count balanced.
  EXPECT_EQ(ints(eval(if_node("top", "c", deep_ok, deep_ok))[0]), std::vector<std::int64_t>{5});
}

TEST_F(ControlTest, SelfContainingGraphFailsInsteadOfRecursingForever) {
  put("c", tv(bool_scalar(true)));
  auto g = graph({}, {vd("out")}, {});
  // g's If uses g itself for both branches. Evaluation would recurse without end, and the depth
  // limit turns that into the same Model error.
  g->nodes.push_back(if_node("self", "c", g, g));  // a reference cycle
  expect_error([&] { eval(if_node("top", "c", g, g)); }, Kind::Model,
               "model: control-flow graphs nested deeper than 64 levels");
  // Clearing nodes drops the shared_ptr cycle, so the graph can be freed when g goes out of scope.
  g->nodes.clear();  // break the cycle
}

// ---- Loop -----------------------------------------------------------------

// Body inputs (i, cond, acc): acc' = acc + step (captured); scans: acc', i.
std::shared_ptr<ir::Graph> accumulate_body() {
  // Loop body layout: inputs are iteration number, incoming condition, then carried values.
  // Outputs are the new condition, new carried values, then scan outputs. scan_acc is declared as
  // {2} and scan_i as a scalar.
  return graph({vd("i", ir::DType::I64), vd("cond_in", ir::DType::Bool), vd("acc")},
               {vd("cond_out", ir::DType::Bool), vd("acc_out"), vd("scan_acc", ir::DType::F32, {2}),
                vd("scan_i", ir::DType::I64, {})},
               {node("Identity", "c", {"cond_in"}, {"cond_out"}), node("Add", "add", {"acc", "step"}, {"acc_out"}),
                node("Identity", "s1", {"acc_out"}, {"scan_acc"}), node("Identity", "s2", {"i"}, {"scan_i"})});
}

TEST_F(ControlTest, LoopCarriesValuesAndStacksScans) {
  put("M", tv(i64_scalar(3)));
  put("acc0", tv(f32s({1, 2}, {2})));
  put("step", tv(f32s({10, 20}, {2})));
  // The empty second input means there is no initial condition. M = 3 alone bounds the loop.
  ir::Node loop = with_graph(node("Loop", "l", {"M", "", "acc0"}, {"acc", "accs", "is"}), "body", accumulate_body());
  std::vector<logging::Record> records;
  std::vector<FlowValue> out;
  {
    logging::ScopedCapture capture([&](const logging::Record& r) { records.push_back(r); });
    out = eval(loop);
  }
  ASSERT_EQ(out.size(), 3u);
  // acc goes [1,2] → [11,22] → [21,42] → [31,62], and the last value is the carried result. Each
  // scan is stacked on a new leading axis, giving [3,2] and [3].
  EXPECT_EQ(floats(out[0]), (std::vector<float>{31, 62}));
  EXPECT_EQ(shape(out[1]), (Shape{3, 2}));
  EXPECT_EQ(floats(out[1]), (std::vector<float>{11, 22, 21, 42, 31, 62}));
  EXPECT_EQ(shape(out[2]), (Shape{3}));
  EXPECT_EQ(ints(out[2]), (std::vector<std::int64_t>{0, 1, 2}));
  // The loop completion record is at Debug level. It gives the iteration count and the number of
  // scan outputs.
  bool done = false;
  for (const auto& r : records) {
    if (r.message != "control-flow loop completed") continue;
    done = true;
    EXPECT_EQ(r.level, logging::Level::Debug);
    EXPECT_EQ(r.field("node")->value, "Loop(l)");
    EXPECT_EQ(r.field("iteration")->value, "3");
    EXPECT_EQ(r.field("scans")->value, "2");
  }
  EXPECT_TRUE(done);
}

TEST_F(ControlTest, LoopStopsWhenTheBodyConditionTurnsFalse) {
  // No trip count: the body's condition is element i of a captured sequence,
  // false at i = 4.
  TensorList flags;
  // Flags are true at indices 0 to 3 and false at index 4. Index 5 is never read.
  for (bool b : {true, true, true, true, false, true}) flags.push_back(bool_scalar(b));
  put("flags", seq(flags));
  put("cond", tv(bool_scalar(true)));
  auto body = graph({vd("i", ir::DType::I64), vd("cond_in", ir::DType::Bool)},
                    {vd("cond_out", ir::DType::Bool), vd("scan_i", ir::DType::I64), vd("scan_c", ir::DType::Bool)},
                    {node("SequenceAt", "at", {"flags", "i"}, {"cond_out"}), node("Identity", "s1", {"i"}, {"scan_i"}),
                     node("Identity", "s2", {"cond_in"}, {"scan_c"})});
  // No trip count and an initial condition of true. Iterations 0 to 4 run. Iteration 4 returns
  // false, but its scans are kept, so five entries come back before the loop stops.
  auto out = eval(with_graph(node("Loop", "l", {"", "cond"}, {"is", "cs"}), "body", body));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ints(out[0]), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ints(out[1]), (std::vector<std::int64_t>{1, 1, 1, 1, 1}));  // the body always sees true
}

TEST_F(ControlTest, LoopCarriesSequences) {
  put("M", tv(i64_scalar(3)));
  put("s0", seq({}));
  auto body = graph({vd("i", ir::DType::I64), vd("cond_in", ir::DType::Bool), vd("s_in")},
                    {vd("cond_out", ir::DType::Bool), vd("s_out")},
                    {node("Identity", "c", {"cond_in"}, {"cond_out"}),
                     node("SequenceInsert", "ins", {"s_in", "i"}, {"s_out"})});
  // Each iteration inserts i at the end of the carried sequence, so three iterations give [0,1,2].
  // The sequence bound to s0 in env stays empty, so the inserts never change a shared list in
  // place.
  auto out = eval(with_graph(node("Loop", "l", {"M", "", "s0"}, {"s"}), "body", body));
  ASSERT_EQ(out.size(), 1u);
  const auto& list = *out[0].sequence();
  ASSERT_EQ(list.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(list[i]->scalar_i64(), i);
  EXPECT_TRUE(env.at("s0").sequence()->empty());
}

TEST_F(ControlTest, LoopWithoutIterations) {
  TensorPtr init = f32s({1, 2}, {2});
  put("init", tv(init));
  auto body = graph({vd("i", ir::DType::I64), vd("cond_in", ir::DType::Bool), vd("v")},
                    {vd("cond_out", ir::DType::Bool), vd("v_out"), vd("scan", ir::DType::I32, {2, 3})},
                    {node("Identity", "c", {"cond_in"}, {"cond_out"}), node("Identity", "v", {"v"}, {"v_out"}),
                     node("Identity", "s", {"v"}, {"scan"})});
  struct Case {
    const char* what;
    TensorPtr m;  // null: no trip count
    TensorPtr cond;
  };
  // Each case runs the body zero times: M = 0, negative M, an initial condition of false, or f32
  // 0.5 truncating to a false condition even with M = 4.
  const std::vector<Case> cases = {
      {"M = 0", i64_scalar(0), nullptr},
      {"M = -5", i64_scalar(-5), bool_scalar(true)},
      {"condition false", nullptr, bool_scalar(false)},
      {"condition 0.5 reads as 0", i64_scalar(4), f32s({0.5f}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty name leaves that Loop input absent.
    std::string_view m = "", cond = "";
    if (c.m) {
      put("M", tv(c.m));
      m = "M";
    }
    if (c.cond) {
      put("cond", tv(c.cond));
      cond = "cond";
    }
    auto out = eval(with_graph(node("Loop", "l", {m, cond, "init"}, {"v", "scan"}), "body", body));
    ASSERT_EQ(out.size(), 2u);
    // With no iteration, the carried output is the initial tensor itself. The scan output is an
    // empty tensor of the declared I32 type, with a leading 0 in front of the declared [2,3].
    EXPECT_EQ(out[0].tensor().get(), init.get());
    EXPECT_EQ(out[1].tensor()->dtype(), ir::DType::I32);
    EXPECT_EQ(shape(out[1]), (Shape{0, 2, 3}));
  }
  // A symbolic scan dimension leaves no concrete shape for the empty result, so zero iterations
  // become Unsupported.
  body->outputs[2].dims = {2, std::nullopt};
  put("M", tv(i64_scalar(0)));
  expect_error([&] { eval(with_graph(node("Loop", "l", {"M", "", "init"}, {"v", "scan"}), "body", body)); },
               Kind::Unsupported, "unsupported: zero-iteration Loop with symbolic scan dimensions");
}

TEST_F(ControlTest, LoopErrors) {
  put("M", tv(i64_scalar(2)));
  put("x", tv(i64_scalar(1)));
  put("s", seq({}));
  auto two_in = [](std::vector<ir::ValueDesc> outs, std::vector<ir::Node> nodes) {
    return graph({vd("i", ir::DType::I64), vd("cond_in", ir::DType::Bool)}, std::move(outs), std::move(nodes));
  };
  struct Case {
    const char* what;
    std::vector<std::string_view> inputs;
    std::shared_ptr<ir::Graph> body;
    Kind kind;
    std::string text;
  };
  // The body must output at least the condition, and its input count must equal 2 plus the number
  // of carried values. "carried value missing" passes that check and fails on the lookup of nope.
  // In the last case, s resolves to the outer sequence and is refused as a scan output.
  const std::vector<Case> cases = {
      {"body without condition output", {"M", ""}, two_in({}, {}), Kind::Model, "model: Loop body signature"},
      {"body inputs do not match the carried values", {"M", "", "x"}, two_in({vd("cond_in")}, {}), Kind::Model,
       "model: Loop body signature"},
      {"carried value missing", {"M", "", "nope"},
       graph({vd("i"), vd("c"), vd("v")}, {vd("c"), vd("v")}, {}), Kind::Model, "model: Loop(l): no value for nope"},
      {"trip count is a sequence", {"s", ""}, two_in({vd("cond_in")}, {}), Kind::Model,
       "model: expected tensor, got sequence"},
      {"scan output is a sequence", {"M", ""}, two_in({vd("cond_in"), vd("s")}, {}), Kind::Model,
       "model: expected tensor, got sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error([&] { eval(with_graph(node("Loop", "l", c.inputs, {"o"}), "body", c.body)); }, c.kind, c.text);
  }
  put("pair", tv(i64s({1, 1}, {2})));
  // The body's condition reads pair, a [2] tensor. A condition must have exactly one element, so
  // this is a Shape error.
  auto body = two_in({vd("c")}, {node("Identity", "c", {"pair"}, {"c"})});
  expect_error([&] { eval(with_graph(node("Loop", "l", {"M", ""}, {}), "body", body)); }, Kind::Shape,
               "shape: expected a scalar, got shape [2]");
}

// ---- sequences ------------------------------------------------------------

TEST_F(ControlTest, SequenceEmptyInsertLengthAt) {
  auto empty = eval(node("SequenceEmpty", "e", {}, {"s"}));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].sequence()->empty());

  TensorPtr a = i64_scalar(0), b = i64_scalar(1), c = i64_scalar(2), d = i64_scalar(9);
  put("s", seq({a, b, c}));
  put("d", tv(d));
  auto len = eval(node("SequenceLength", "n", {"s"}, {"o"}));
  // SequenceLength returns an i64 scalar of shape [].
  EXPECT_EQ(shape(len[0]), Shape{});
  EXPECT_EQ(ints(len[0]), std::vector<std::int64_t>{3});

  struct AtCase {
    std::int64_t p;
    TensorPtr want;  // null: out of range
  };
  // For a length of 3, positions -3..2 are valid, and negative ones count from the end (-1 → c, -3
  // → a). The int64 extremes are refused with the same error.
  for (const auto& c : std::vector<AtCase>{{0, a}, {2, c}, {-1, c}, {-3, a}, {3, nullptr}, {-4, nullptr},
                                           {std::numeric_limits<std::int64_t>::min(), nullptr},
                                           {std::numeric_limits<std::int64_t>::max(), nullptr}}) {
    SCOPED_TRACE(c.p);
    put("p", tv(i64_scalar(c.p)));
    if (c.want) {
      // SequenceAt hands back the stored tensor pointer, not a copy.
      EXPECT_EQ(eval(node("SequenceAt", "at", {"s", "p"}, {"o"}))[0].tensor().get(), c.want.get());
    } else {
      expect_error([&] { eval(node("SequenceAt", "at", {"s", "p"}, {"o"})); }, Kind::Shape, "shape: SequenceAt index");
    }
  }
  // The sequence is checked before the position is read.
  put("t", tv(a));
  // "missing" is never bound, yet the error is about t not being a sequence.
  expect_error([&] { eval(node("SequenceAt", "at", {"t", "missing"}, {"o"})); }, Kind::Model,
               "model: expected sequence, got tensor");

  struct InsertCase {
    const char* what;
    std::optional<std::int64_t> p;
    std::vector<std::int64_t> want;  // empty: out of range
  };
  // For a length of 3, positions -3..3 are valid, and 3 appends. Position -1 resolves to index 2,
  // so 9 goes in before the last element, giving [0,1,9,2].
  const std::vector<InsertCase> inserts = {
      {"append without position", std::nullopt, {0, 1, 2, 9}},
      {"position = length appends", 3, {0, 1, 2, 9}},
      {"position 0", 0, {9, 0, 1, 2}},
      {"position -1 goes before the last", -1, {0, 1, 9, 2}},
      {"position -3", -3, {9, 0, 1, 2}},
      {"position 4", 4, {}},
      {"position -4", -4, {}},
      {"most negative position", std::numeric_limits<std::int64_t>::min(), {}},
  };
  for (const auto& c : inserts) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> ins = {"s", "d"};
    if (c.p) {
      put("p", tv(i64_scalar(*c.p)));
      ins.push_back("p");
    }
    if (c.want.empty()) {
      expect_error([&] { eval(node("SequenceInsert", "ins", ins, {"o"})); }, Kind::Shape,
                   "shape: SequenceInsert index");
      continue;
    }
    auto out = eval(node("SequenceInsert", "ins", ins, {"o"}));
    std::vector<std::int64_t> got;
    for (const auto& t : *out[0].sequence()) got.push_back(t->scalar_i64());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(env.at("s").sequence()->size(), 3u);  // the input sequence never changes

  put("f", tv(f32s({1.5f}, {})));
  // s holds i64 elements, so an f32 tensor cannot join it. An empty sequence accepts the first
  // element of any type.
  expect_error([&] { eval(node("SequenceInsert", "ins", {"s", "f"}, {"o"})); }, Kind::Model,
               "model: SequenceInsert element type");
  put("e", seq({}));
  auto one = eval(node("SequenceInsert", "ins", {"e", "f"}, {"o"}));
  EXPECT_EQ(one[0].sequence()->size(), 1u);
  // A sequence cannot be inserted as an element.
  expect_error([&] { eval(node("SequenceInsert", "ins", {"e", "s"}, {"o"})); }, Kind::Model,
               "model: expected tensor, got sequence");
  expect_error([&] { eval(node("SequenceLength", "n", {"d"}, {"o"})); }, Kind::Model,
               "model: expected sequence, got tensor");
}

// Fills a tensor of shape s with 0, 1, 2, … in row-major order.
HostTensor iota(Shape s) {
  std::vector<float> v(host::tensor::numel_of(s));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return HostTensor::f32(std::move(v), std::move(s));
}

TEST_F(ControlTest, SplitToSequenceShapes) {
  put("x", tv(tp(iota({5, 2}))));
  struct Case {
    const char* what;
    TensorPtr split;  // null: no split input
    std::int64_t axis;
    std::int64_t keepdims;
    std::vector<Shape> want;
  };
  // x has 5 rows. A scalar split is a chunk size, so 5 = 2+2+1, and a chunk of 7 gives one whole
  // part. A 1-D split lists sizes that must sum to 5; zeros are allowed and floats truncate. With
  // no split there is one part per index, and keepdims 0 drops that axis. keepdims is ignored when
  // a split is given.
  const std::vector<Case> cases = {
      {"chunk 2", i64_scalar(2), 0, 1, {{2, 2}, {2, 2}, {1, 2}}},
      {"chunk 7 larger than the axis", i64_scalar(7), 0, 1, {{5, 2}}},
      {"sizes [1, 4]", i64s({1, 4}, {2}), 0, 1, {{1, 2}, {4, 2}}},
      {"sizes with a zero", i64s({0, 5}, {2}), 0, 1, {{0, 2}, {5, 2}}},
      {"float sizes truncate", f32s({2.9f, 3.2f}, {2}), 0, 1, {{2, 2}, {3, 2}}},
      {"no split, keepdims 0", nullptr, 0, 0, {{2}, {2}, {2}, {2}, {2}}},
      {"no split, keepdims 1, axis -1", nullptr, -1, 1, {{5, 1}, {5, 1}}},
      {"split keeps the axis despite keepdims 0", i64s({2, 3}, {2}), 0, 0, {{2, 2}, {3, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> ins = {"x"};
    if (c.split) {
      put("split", tv(c.split));
      ins.push_back("split");
    }
    ir::Node n = node("SplitToSequence", "sp", ins, {"s"});
    n.set_attr_i("axis", c.axis);
    n.set_attr_i("keepdims", c.keepdims);
    auto out = eval(n);
    std::vector<Shape> got;
    for (const auto& t : *out[0].sequence()) got.push_back(t->shape);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ControlTest, SplitToSequenceErrors) {
  put("x", tv(tp(iota({5, 2}))));
  put("scalar", tv(f32s({1}, {})));
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::string_view input;
    TensorPtr split;
    std::int64_t axis;
    Kind kind;
    std::string text;
  };
  // A split of shape [1] counts as a list, so {2} does not cover 5 rows. {6,-1} sums to 5 but is
  // still refused for the negative size. The overflow case uses axis 1, whose length is 2. A
  // scalar chunk must be at least 1. The axis must lie in [-rank, rank-1].
  const std::vector<Case> cases = {
      {"sizes short of the axis", "x", i64s({2, 2}, {2}), 0, Kind::Shape, "shape: SplitToSequence sizes"},
      {"a [1] split is a list", "x", i64s({2}, {1}), 0, Kind::Shape, "shape: SplitToSequence sizes"},
      {"negative size", "x", i64s({6, -1}, {2}), 0, Kind::Shape, "shape: SplitToSequence sizes"},
      // The sum of these wraps around to 2 in 64 bits.
      {"sizes that overflow", "x", i64s({big, big, 4}, {3}), 1, Kind::Shape, "shape: SplitToSequence sizes"},
      {"zero chunk", "x", i64_scalar(0), 0, Kind::Shape, "shape: SplitToSequence nonpositive split"},
      {"negative chunk", "x", i64_scalar(-2), 0, Kind::Shape, "shape: SplitToSequence nonpositive split"},
      {"axis out of range", "x", nullptr, 2, Kind::Shape, "shape: axis 2 out of range for rank 2"},
      {"rank-0 input", "scalar", nullptr, 0, Kind::Shape, "shape: SplitToSequence needs a tensor of rank 1 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> ins = {c.input};
    if (c.split) {
      put("split", tv(c.split));
      ins.push_back("split");
    }
    ir::Node n = node("SplitToSequence", "sp", ins, {"s"});
    n.set_attr_i("axis", c.axis);
    expect_error([&] { eval(n); }, c.kind, c.text);
  }
}

TEST_F(ControlTest, SplitToSequenceOfEmptyTensors) {
  // An empty axis gives an empty sequence.
  put("x", tv(tp(HostTensor::f32({}, {0, 3}))));
  // A 0×3 tensor split along axis 0 has no parts.
  EXPECT_TRUE(eval(node("SplitToSequence", "sp", {"x"}, {"s"}))[0].sequence()->empty());
  // An empty tensor may claim any number of parts; one part per row would
  // need more memory than exists and fails cleanly.
  put("x", tv(tp(HostTensor::f32({}, {std::size_t{1} << 62, 0}))));
  // Axis 0 has 2^62 entries and no split is given, so one part per row is requested. The error
  // surfaces as a Model error.
  expect_error([&] { eval(node("SplitToSequence", "sp", {"x"}, {"s"})); }, Kind::Model,
               "model: control-flow evaluation ran out of memory");
  put("x", tv(tp(HostTensor::f32({}, {std::numeric_limits<std::size_t>::max(), 0}))));
  // A dimension of SIZE_MAX is refused with a Shape error that prints the dimension.
  expect_error([&] { eval(node("SplitToSequence", "sp", {"x"}, {"s"})); }, Kind::Shape,
               "shape: SplitToSequence dimension 18446744073709551615 too large");
}

TEST_F(ControlTest, SequenceRoundTrip) {
  TensorPtr x = tp(iota({5, 2}));
  put("x", tv(x));
  put("two", tv(i64_scalar(2)));
  put("last", tv(i64_scalar(-1)));
  // Within one graph, x is split into chunks of 2 ([2,2], [2,2], [1,2]). The last chunk holds row
  // [8,9], the length is 3, and concatenating on axis 0 rebuilds x exactly.
  auto g = graph({}, {vd("joined"), vd("tail"), vd("n")},
                 {node("SplitToSequence", "sp", {"x", "two"}, {"parts"}),
                  node("SequenceAt", "at", {"parts", "last"}, {"tail"}),
                  node("SequenceLength", "len", {"parts"}, {"n"}),
                  node("ConcatFromSequence", "cat", {"parts"}, {"joined"})});
  auto out = run_graph(*g, env, {}, streams);
  EXPECT_EQ(shape(out[0]), (Shape{5, 2}));
  EXPECT_EQ(floats(out[0]), x->as_f32().to_vector());
  EXPECT_EQ(shape(out[1]), (Shape{1, 2}));
  EXPECT_EQ(floats(out[1]), (std::vector<float>{8, 9}));
  EXPECT_EQ(ints(out[2]), std::vector<std::int64_t>{3});
}

TEST_F(ControlTest, ConcatFromSequenceAxes) {
  TensorPtr a = tp(iota({2, 3}));
  TensorPtr b = f32s({10, 11, 12, 13, 14, 15}, {2, 3});
  put("s", seq({a, b}));
  struct Case {
    std::int64_t axis;
    std::int64_t new_axis;
    Shape want;
    std::vector<float> values;
  };
  // With new_axis 0, axis names an existing axis that grows. With new_axis 1, a new axis of length
  // 2 (the sequence size) is inserted at that position, and -1 counts from rank+1. So axis -1 on
  // [2,3] elements gives [2,3,2], with a and b interleaved element by element.
  const std::vector<Case> cases = {
      {0, 0, {4, 3}, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}},
      {1, 0, {2, 6}, {0, 1, 2, 10, 11, 12, 3, 4, 5, 13, 14, 15}},
      {-1, 1, {2, 3, 2}, {0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}},
      {0, 1, {2, 2, 3}, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis * 10 + c.new_axis);
    ir::Node n = node("ConcatFromSequence", "cat", {"s"}, {"o"});
    n.set_attr_i("axis", c.axis);
    n.set_attr_i("new_axis", c.new_axis);
    auto out = eval(n);
    EXPECT_EQ(shape(out[0]), c.want);
    EXPECT_EQ(floats(out[0]), c.values);
  }
  // Stacking scalars gives a vector; the first element's type wins.
  TensorList scalars = {i64_scalar(4), f32s({5.7f}, {})};
  // Called directly with new_axis true. The f32 5.7 is converted to the first element's i64 type
  // and becomes 5.
  HostTensor stacked = concatenate(scalars, 0, true);
  EXPECT_EQ(stacked.dtype(), ir::DType::I64);
  EXPECT_EQ(stacked.shape, Shape{2});
  EXPECT_EQ(stacked.as_i64().to_vector(), (std::vector<std::int64_t>{4, 5}));
}

TEST(ConcatenateTest, Errors) {
  TensorPtr m = tp(iota({2, 3}));
  TensorPtr v = tp(iota({2}));
  TensorPtr s = i64_scalar(1);
  struct Case {
    const char* what;
    TensorList list;
    std::int64_t axis;
    bool new_axis;
    std::string text;
  };
  // The axis is checked against the element rank, or rank+1 when a new axis is inserted, which is
  // why -4 is reported against rank 3. Scalars cannot be joined without a new axis. An element
  // lacking the axis, or too short for it, names its own shape.
  const std::vector<Case> cases = {
      {"empty", {}, 0, false, "shape: cannot concatenate an empty sequence"},
      {"axis past the rank", {m, m}, 2, false, "shape: axis 2 out of range for rank 2"},
      {"negative axis past the rank", {m, m}, -4, true, "shape: axis -4 out of range for rank 3"},
      {"scalars without a new axis", {s, s}, 0, false, "shape: cannot join a sequence element of shape [] on axis 0"},
      {"element without the axis", {m, v}, 1, false, "shape: cannot join a sequence element of shape [2] on axis 1"},
      {"element too short for the new axis", {m, v}, 2, true,
       "shape: cannot join a sequence element of shape [2] on axis 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error([&] { concatenate(c.list, c.axis, c.new_axis); }, Kind::Shape, c.text);
  }
}

}  // namespace
