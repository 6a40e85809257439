/*
 * Tests the runtime's handling of control-flow nodes (Loop, If) and sequence operations by
 * building small graphs with local helpers, compiling them and running them through rt::Run. Each
 * test checks the outputs and may also check flush events, op counts, the kinds of values left in
 * the run or the sequences it keeps. Loop and If bodies are passed as graph attributes, and the
 * values a body reads from outside are treated as captures. Failing graphs are checked by the
 * exact error text.
 */
#include "exec/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "exec/run_support.h"

namespace {

using namespace quorvel::testing;
namespace ir = quorvel::ir;
using rt::Route;
using CallRun = rt::Run;

// Wraps a subgraph in a shared pointer so it can be stored as a node attribute, such as a Loop
// body or an If branch.
ir::Attr graph_attr(ir::Graph g) { return ir::Attr::of_graph(std::make_shared<ir::Graph>(std::move(g))); }

// A Loop body that adds the captured value `captured` to its carried value.
ir::Graph add_body(const std::string& captured) {
  ir::Graph body;
  // Follows the Loop body convention: an iteration counter, a condition and one carried value come
  // in, and the condition and new carried value go out; the condition passes through unchanged.
  body.inputs = {desc("i", ir::DType::I64), desc("c", ir::DType::Bool), desc("v")};
  body.outputs = {desc("c2", ir::DType::Bool), desc("v2")};
  body.nodes = {node("Identity", "bc", {"c"}, {"c2"}), node("Add", "bv", {"v", captured}, {"v2"})};
  return body;
}

ir::Node loop_node(const std::string& captured) {
  // Input slots are the trip count "M", an empty condition slot and the initial carried value "x".
  ir::Node loop = node("Loop", "loop", {"M", "", "x"}, {"y"});
  loop.attrs["body"] = graph_attr(add_body(captured));
  return loop;
}

TEST(ControlNames, InputsThenCaptures) {
  const ir::Node loop = loop_node("a");
  // The empty condition slot is skipped. The body's own inputs and the names its nodes produce are
  // not captures, so only the outside name "a" follows the node inputs.
  EXPECT_EQ(rt::control::needed_names(loop), (std::vector<std::string>{"M", "x", "a"}));
}

TEST(ControlHandOver, LoopCapturingADeviceValueFlushesOnce) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  // Trip count 2, so the body adds the captured value twice.
  g.initializers["M"] = std::make_shared<const HostTensor>(HostTensor::const_i64(2));
  g.nodes = {node("Add", "n1", {"x", "x"}, {"a"}), loop_node("a")};
  auto p = compile(g);
  Events ev;
  CallRun run(*p);
  const auto out = run.execute(owned({HostTensor::f32({1, 2}, {2})}));
  // y = x + 2 * (x + x) = 5x
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{5, 10}));
  const auto flushes = ev.with("flush");
  ASSERT_EQ(flushes.size(), 1u);
  // The single flush happens because the device-produced "a" must reach the host before the Loop
  // reads it.
  EXPECT_EQ(flushes[0]->field("reason")->value, "Loop(loop) control-flow inputs");
  // The Loop runs on the host and the Add runs on the device.
  EXPECT_EQ(run.stats.host_ops, 1u);
  EXPECT_EQ(run.stats.device_ops, 1u);
  EXPECT_EQ(run.values.at("y").kind(), Value::Kind::Staged);
  // Values read by a control-flow node stay until the call ends.
  EXPECT_EQ(run.values.count("a"), 1u);
  EXPECT_EQ(ev.count("control-flow node completed"), 1u);
  EXPECT_EQ(ev.with("control-flow node completed")[0]->target, "quorvel::exec::runtime::control");
}

TEST(ControlHandOver, LoopOverHostValuesDoesNotFlush) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.initializers["M"] = std::make_shared<const HostTensor>(HostTensor::const_i64(2));
  g.nodes = {loop_node("x")};
  auto p = compile(g);
  CallRun run(*p);
  const auto out = run.execute(owned({HostTensor::f32({1, 2}, {2})}));
  // With the capture being x itself, y = x + 2x: {1, 2} gives {3, 6}, all on the host, so nothing
  // needs flushing.
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{3, 6}));
  EXPECT_EQ(run.stats.flushes, 0u);
}

ir::Graph constant_branch(float f, std::int64_t i) {
  ir::Graph b;
  b.outputs = {desc("bf"), desc("bi", ir::DType::I64)};
  b.initializers["bf"] = std::make_shared<const HostTensor>(HostTensor::scalar_f32(f));
  b.initializers["bi"] = std::make_shared<const HostTensor>(HostTensor::const_i64(i));
  return b;
}

ir::Node if_node(const std::string& cond, std::vector<std::string_view> outputs) {
  ir::Node n = node("If", "if", {cond}, outputs);
  n.attrs["then_branch"] = graph_attr(constant_branch(1.5f, 7));
  n.attrs["else_branch"] = graph_attr(constant_branch(-1.0f, 9));
  return n;
}

TEST(ControlHandOver, IfResultsAreStagedOrHostByElementType) {
  ir::Graph g;
  g.inputs = {desc("c", ir::DType::Bool)};
  g.outputs = {desc("f"), desc("i", ir::DType::I64)};
  g.nodes = {if_node("c", {"f", "i"})};
  auto p = compile(g);
  CallRun run(*p);
  // A true condition selects then_branch, whose constants are 1.5 and 7.
  const auto out = run.execute(owned({HostTensor::boolean({true}, {})}));
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{1.5f}));
  EXPECT_EQ(out[1].as_i64().to_vector(), (std::vector<std::int64_t>{7}));
  // An f32 result of rank 0 is staged; an i64 result is a host value.
  EXPECT_EQ(run.values.at("f").kind(), Value::Kind::Staged);
  EXPECT_EQ(run.values.at("i").kind(), Value::Kind::Host);
}

TEST(ControlHandOver, EmptyOutputNameDropsTheResult) {
  ir::Graph g;
  g.inputs = {desc("c", ir::DType::Bool)};
  g.outputs = {desc("i", ir::DType::I64)};
  g.nodes = {if_node("c", {"", "i"})};
  auto p = compile(g);
  CallRun run(*p);
  const auto out = run.execute(owned({HostTensor::boolean({false}, {})}));
  // False selects else_branch, giving 9. The first output has an empty name, so its value is never
  // stored, under "" or "f".
  EXPECT_EQ(out[0].as_i64().to_vector(), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(run.values.count(""), 0u);
  EXPECT_EQ(run.values.count("f"), 0u);
}

TEST(ControlHandOver, MissingInputOrCapture) {
  ir::Graph g;
  g.inputs = {desc("c", ir::DType::Bool)};
  g.outputs = {desc("f")};
  // The condition name "nothing" has no producer, and the error reports it as a missing capture.
  g.nodes = {if_node("nothing", {"f", "i"})};
  auto p = compile(g);
  EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::boolean({true}, {})})); }),
            "model: If(if): missing capture nothing");
}

ir::Graph sequence_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("n", ir::DType::I64), desc("e")};
  g.initializers["zero"] = std::make_shared<const HostTensor>(HostTensor::const_i64(0));
  // Builds an empty sequence, inserts x, and takes its length (1) and its element at index "zero"
  // through an Identity copy.
  g.nodes = {node("SequenceEmpty", "se", {}, {"s0"}), node("SequenceInsert", "si", {"s0", "x"}, {"s1"}),
             node("SequenceLength", "sl", {"s1"}, {"n"}), node("Identity", "id", {"s1"}, {"s2"}),
             node("SequenceAt", "sa", {"s2", "zero"}, {"e"})};
  return g;
}

TEST(ControlHandOver, SequencesPassBetweenNodes) {
  auto p = compile(sequence_graph());
  CallRun run(*p);
  const auto out = run.execute(owned({HostTensor::f32({4, 5, 6}, {3})}));
  EXPECT_EQ(out[0].as_i64().to_vector(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(out[1].shape, (Shape{3}));
  EXPECT_EQ(f32s(out[1]), (std::vector<float>{4, 5, 6}));
  // The identity of a sequence shares the sequence itself.
  ASSERT_EQ(run.sequences.count("s2"), 1u);
  EXPECT_EQ(run.sequences.at("s2").get(), run.sequences.at("s1").get());
  EXPECT_EQ(run.sequences.count("s0"), 1u);
  // All five sequence nodes count as host ops.
  EXPECT_EQ(run.stats.host_ops, 5u);
}

TEST(ControlHandOver, SequencesAreInvisibleToOtherNodes) {
  ir::Graph g = sequence_graph();
  g.outputs = {desc("z")};
  // An ordinary Add cannot read a sequence name, because sequences are kept apart from tensor
  // values.
  g.nodes.push_back(node("Add", "a", {"s1", "x"}, {"z"}));
  auto p = compile(g);
  EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({4, 5, 6}, {3})})); }),
            "model: Add(a): input 's1' has no producer");
}

}  // namespace
