/*
 * Tests the per-call runtime that executes a compiled program: the placement tables that decide
 * where each operator runs, the state of a fresh Run, the node loop, device execution through
 * small test emitters, borrowed and staged inputs with the sticky cache, and the value services
 * emitters call. Emitters are swapped in with rt::ScopedEmitter, either declining (so every node
 * falls back to the host) or computing real ggml adds. Most checks read the Run's statistics or
 * the "run", "flush", "upload" and "value" events captured by Events. Run objects are driven
 * directly, or under the backend's run lock through run_with_stats, to inspect values, caches and
 * counters after execute.
 */
#include "exec/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ggml.h>

#include "capture.h"
#include "exec/run_support.h"
#include "host/eval.h"
#include "logging.h"

namespace {

using namespace quorvel::testing;
namespace prog = quorvel::exec::program;
namespace be = quorvel::exec::backend;
namespace ir = quorvel::ir;
using quorvel::error::Error;
using quorvel::exec::input::InputRef;
using rt::In;
using rt::Ins;
using rt::Route;
using CallRun = rt::Run;

// The complete set of operator types the test expects device_capable to accept: six rows of eight
// entries, 48 names in all, so any type added to or removed from the runtime's device set must be
// mirrored here.
constexpr const char* DEVICE_48[] = {
    "Add",  "Sub",    "Mul",     "Div",     "Sqrt",       "Exp",       "Log",        "Sin",
    "Cos",  "Sigmoid", "Elu",    "Relu",    "Tanh",       "Neg",       "Abs",        "Erf",
    "GeluErf", "Reciprocal", "Softmax", "LayerNormalization", "ReduceMean", "ReduceSum", "Where", "Cast",
    "Clip", "Reshape", "Unsqueeze", "Squeeze", "Transpose", "Slice",   "Concat",     "Gather",
    "Split", "Expand", "Identity", "MatMul",  "Gemm",       "Conv",      "ConvTranspose", "FusedAttention",
    "LSTM", "Pad",    "Pow",     "Resize",  "CumSum",     "Flatten",   "LeakyRelu",  "InstanceNormalization"};

// Zero-filled f32 host tensor wrapped as a staged value; the placement functions below only look
// at its kind and shape, never at its contents.
Value staged(Shape s) { return Value::staged_of(HostTensor::zeros(ir::DType::F32, s)); }
// Host values of either element type: the kind plus dtype is what lets ForcedHost tell an i64 Pow
// base from an f32 one.
Value host_i64(Shape s) { return Value::host_of(HostTensor::zeros(ir::DType::I64, s)); }
Value host_f32(Shape s) { return Value::host_of(HostTensor::zeros(ir::DType::F32, s)); }
// A DeviceTensor with only rank and dims filled in and no ggml tensor behind it, enough for
// functions that read shapes. Dims past MAX_RANK are not stored, while rank still records the full
// length of the shape.
Value dev(Shape s) {
  DeviceTensor d;
  d.rank = s.size();
  for (std::size_t i = 0; i < s.size() && i < DeviceTensor::MAX_RANK; ++i) d.dims[i] = s[i];
  return Value::device_of(d);
}
// Wraps a value as a present input named "v" by default; cases pass std::nullopt where an optional
// input is absent.
std::optional<In> in(Value v, std::string name = "v") { return In{std::move(v), std::move(name)}; }

// ---- placement tables ----

TEST(PlacementTables, DeviceCapableIsExactlyTheFortyEightDeviceTypes) {
  // Besides host-only types, the rejected list holds a lower-case "add" and the empty string, so
  // the lookup must match the type name exactly.
  for (const char* op : DEVICE_48) EXPECT_TRUE(rt::device_capable(op)) << op;
  for (const char* op : {"Shape", "Range", "If", "Loop", "SequenceAt", "SequenceEmpty", "ConcatFromSequence", "Atan",
                         "ScatterND", "RandomUniformLike", "add", "", "NonZero"})
    EXPECT_FALSE(rt::device_capable(op)) << op;
}

TEST(PlacementTables, ParamIndices) {
  // Input positions the device lowering reads on the host as parameters, e.g. Clip's two bounds at
  // 1 and 2; operators that read none give an empty list.
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {"Pad", {1, 2, 3}},   {"Pow", {1}},        {"LSTM", {4}},       {"Clip", {1, 2}},     {"Split", {1}},
      {"Slice", {1, 2, 3, 4}}, {"Where", {0}},   {"Resize", {1, 2, 3}}, {"CumSum", {1}},  {"Expand", {1}},
      {"Gather", {1}},      {"Reshape", {1}},    {"Squeeze", {1}},    {"Unsqueeze", {1}},   {"ReduceSum", {1}},
      {"ReduceMean", {1}},  {"FusedAttention", {3}}, {"Add", {}},     {"MatMul", {}},       {"Concat", {}}};
  for (const auto& [op, want] : cases) {
    const auto got = rt::param_indices(op);
    // The result is copied into a vector so the comparison works whatever range type param_indices
    // returns.
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), want) << op;
  }
}

TEST(PlacementTables, RouteByOperatorType) {
  // An unknown type ("Whatever") is expected on Route::Binary, the same route as Add, Softmax and
  // Cast.
  const std::vector<std::pair<std::string, Route>> cases = {
      {"LSTM", Route::Lstm},        {"Pad", Route::Extra},          {"InstanceNormalization", Route::Extra},
      {"LeakyRelu", Route::Extra},  {"Slice", Route::Shape},        {"Identity", Route::Shape},
      {"Transpose", Route::Shape},  {"MatMul", Route::Nn},          {"ConvTranspose", Route::Nn},
      {"FusedAttention", Route::Attention}, {"Add", Route::Binary}, {"Softmax", Route::Binary},
      {"Cast", Route::Binary},      {"Whatever", Route::Binary}};
  for (const auto& [op, want] : cases) EXPECT_EQ(rt::route_of(op), want) << op;
}

// Shared by PredictedRank and ForcedHost; in ForcedHost `want` holds 1 for forced and 0 for not
// forced.
struct RankCase {
  std::string what;
  ir::Node node;
  Ins inputs;
  std::size_t want;
};

// Takes the node by value, so each case gets its own copy with the axes attribute set.
ir::Node with_axes(ir::Node n, std::vector<std::int64_t> axes) {
  n.attrs["axes"] = ir::Attr::of_ints(std::move(axes));
  return n;
}

TEST(PlacementTables, PredictedRank) {
  const ir::Node expand = node("Expand", "e", {"x", "s"}, {"y"});
  const ir::Node reshape = node("Reshape", "r", {"x", "s"}, {"y"});
  const ir::Node gather = node("Gather", "g", {"x", "i"}, {"y"});
  const ir::Node squeeze = node("Squeeze", "q", {"x", "a"}, {"y"});
  const ir::Node squeeze1 = node("Squeeze", "q", {"x"}, {"y"});
  const ir::Node unsq = node("Unsqueeze", "u", {"x", "a"}, {"y"});
  const ir::Node unsq1 = node("Unsqueeze", "u", {"x"}, {"y"});
  const ir::Node matmul = node("MatMul", "m", {"a", "b"}, {"y"});
  std::vector<RankCase> cases;
  // A host shape input's element count gives the rank: 5 values give rank 5, whatever the data
  // input's rank.
  cases.push_back({"expand host shape", expand, {in(staged({2})), in(host_i64({5}))}, 5});
  // A shape input on the device cannot be read here, so the prediction falls back to the data
  // input's rank, 2.
  cases.push_back({"expand device shape", expand, {in(staged({2, 3})), in(dev({5}))}, 2});
  cases.push_back({"reshape staged shape", reshape, {in(dev({6})), in(staged({3}))}, 3});
  cases.push_back({"reshape no shape", reshape, {in(dev({2, 3})), std::nullopt}, 2});
  // Gather's rank is data rank minus one plus indices rank: 2 - 1 + 2 = 3.
  cases.push_back({"gather", gather, {in(dev({4, 5})), in(host_i64({2, 3}))}, 3});
  // Both inputs rank 0 would give -1 by the rule above; the expected result is 0.
  cases.push_back({"gather scalars", gather, {in(host_f32({})), in(host_i64({}))}, 0});
  cases.push_back({"squeeze host axes", squeeze, {in(dev({1, 3, 1})), in(host_i64({2}))}, 1});
  // One axis on a rank-1 input but three axes listed: 1 - 3 would be negative, and 0 is expected.
  cases.push_back({"squeeze too many axes", squeeze, {in(dev({1})), in(host_i64({3}))}, 0});
  cases.push_back({"squeeze attr axes", with_axes(squeeze1, {0}), {in(dev({1, 3, 1}))}, 2});
  cases.push_back({"squeeze attr axes too many", with_axes(squeeze1, {0, 1, 2}), {in(dev({1, 3}))}, 0});
  // Without axes the prediction keeps the input rank, 3, though two of its dims are 1.
  cases.push_back({"squeeze no axes", squeeze1, {in(dev({1, 3, 1}))}, 3});
  // Unsqueeze adds one dim per axis: 2 + 3 = 5.
  cases.push_back({"unsqueeze host axes", unsq, {in(dev({2, 3})), in(host_i64({3}))}, 5});
  cases.push_back({"unsqueeze attr axes", with_axes(unsq1, {0, 1}), {in(dev({2, 3}))}, 4});
  cases.push_back({"unsqueeze no axes", unsq1, {in(dev({2, 3}))}, 2});
  // MatMul takes the larger input rank, here max(2, 3) = 3.
  cases.push_back({"matmul largest rank", matmul, {in(dev({2, 3})), in(staged({4, 3, 5}))}, 3});
  // With every input absent the prediction is 0.
  cases.push_back({"no inputs", matmul, {std::nullopt, std::nullopt}, 0});
  for (const auto& c : cases) EXPECT_EQ(rt::predicted_rank(c.node, c.inputs), c.want) << c.what;
}

// When `to` is empty the attribute is left unset, giving a Cast that names no target type.
ir::Node cast_to(std::optional<std::int64_t> to) {
  ir::Node n = node("Cast", "c", {"x"}, {"y"});
  if (to) n.attrs["to"] = ir::Attr::of_int(*to);
  return n;
}

// forced_host decides whether a node must run on the host whatever the emitters can do, from its
// type, attributes and the kinds, types and shapes of its inputs.
TEST(PlacementTables, ForcedHost) {
  const ir::Node add = node("Add", "a", {"x", "y"}, {"z"});
  const ir::Node pow = node("Pow", "p", {"x", "y"}, {"z"});
  const ir::Node reshape = node("Reshape", "r", {"x", "s"}, {"y"});
  const ir::Node expand = node("Expand", "e", {"x", "s"}, {"y"});
  std::vector<RankCase> cases;  // want: 1 forced, 0 not
  cases.push_back({"add staged", add, {in(staged({2})), in(staged({2}))}, 0});
  // Rank-5 staged inputs force the host, while the same Add at rank 1 does not.
  cases.push_back({"add rank 5", add, {in(staged({1, 1, 1, 1, 2})), in(staged({1, 1, 1, 1, 2}))}, 1});
  // Shape and Equal are forced even when every input is already on the device.
  cases.push_back({"shape host only", node("Shape", "s", {"x"}, {"y"}), {in(dev({2}))}, 1});
  cases.push_back({"equal host only", node("Equal", "q", {"x", "y"}, {"z"}), {in(dev({2})), in(dev({2}))}, 1});
  cases.push_back({"atan not device capable", node("Atan", "t", {"x"}, {"y"}), {in(staged({2}))}, 1});
  // Pow is forced only for an i64 host base; an f32 host base or a device base may go to the
  // device.
  cases.push_back({"pow host i64 base", pow, {in(host_i64({2})), in(staged({2}))}, 1});
  cases.push_back({"pow f32 base", pow, {in(host_f32({2})), in(staged({2}))}, 0});
  cases.push_back({"pow device base", pow, {in(dev({2})), in(host_i64({2}))}, 0});
  // The target types in the labels show only the f16 target staying off the host; an unrecognised
  // target is forced too.
  cases.push_back({"cast to int64", cast_to(7), {in(staged({2}))}, 1});
  cases.push_back({"cast to bool", cast_to(9), {in(staged({2}))}, 1});
  cases.push_back({"cast to unknown type", cast_to(99), {in(staged({2}))}, 1});
  cases.push_back({"cast to f16", cast_to(10), {in(staged({2}))}, 0});
  // f64 is computed on the host, in double precision.
  cases.push_back({"cast to double", cast_to(11), {in(staged({2}))}, 1});
  cases.push_back({"layernorm output only", node("LayerNormalization", "l", {"x", "s"}, {"y"}),
                   {in(staged({2, 3})), in(staged({3}))}, 0});
  // Asking LayerNormalization for its third output (the second name is empty) forces the host;
  // with only the normalized output it is not forced.
  cases.push_back({"layernorm with its statistics", node("LayerNormalization", "l", {"x", "s"}, {"y", "", "inv"}),
                   {in(staged({2, 3})), in(staged({3}))}, 1});
  // A Cast with no `to` attribute is not forced.
  cases.push_back({"cast without to", cast_to(std::nullopt), {in(staged({2}))}, 0});
  // A rank-6 reshape input stays eligible for the device while a rank-9 one is forced.
  cases.push_back({"reshape rank 6", reshape, {in(dev({1, 2, 1, 2, 1, 2})), in(host_i64({6}))}, 0});
  cases.push_back({"reshape rank 9", reshape, {in(dev({1, 1, 1, 1, 1, 1, 1, 1, 2})), in(host_i64({2}))}, 1});
  // Expand's output rank comes from its host shape input's length: 5 values force the host, 4 do
  // not.
  cases.push_back({"expand to rank 5", expand, {in(staged({2})), in(host_i64({5}))}, 1});
  cases.push_back({"expand to rank 4", expand, {in(staged({2})), in(host_i64({4}))}, 0});
  for (const auto& c : cases) EXPECT_EQ(CallRun::forced_host(c.node, c.inputs), c.want == 1) << c.what;
}

// ---- call state ----

TEST(CallState, NewRunStartsEmpty) {
  // The Run is constructed but never executed, so every map and counter must still be at its
  // starting value.
  auto p = compile(add_graph());
  CallRun run(*p);
  EXPECT_TRUE(run.values.empty());
  EXPECT_TRUE(run.sequences.empty());
  EXPECT_TRUE(run.uploads.empty());
  EXPECT_TRUE(run.device_cache.empty());
  // The ggml context and graph exist before any node is emitted; the graph holds no nodes yet.
  ASSERT_NE(run.ctx, nullptr);
  ASSERT_NE(run.graph, nullptr);
  EXPECT_EQ(ggml_graph_n_nodes(run.graph), 0);
  // The graph is created with a fixed capacity of 32768 nodes.
  EXPECT_EQ(ggml_graph_size(run.graph), 32768);
  EXPECT_EQ(run.context_used(), 0u);
  const CallRun::Stats& s = run.stats;
  // Summing every counter makes one equality catch any counter that is not zero.
  EXPECT_EQ(s.host_ops + s.device_ops + s.fallbacks + s.flushes + s.uploads + s.upload + s.readbacks + s.readback +
                s.ggml_nodes + s.sticky_hits + s.sticky_misses + s.sticky_saved,
            0u);
  EXPECT_EQ(s.input_ms + s.host_ms + s.emit_ms + s.alloc_ms + s.compute_ms, 0.0);
}

// A call's ggml context takes the memory the last call left to its program,
// and leaves it there again: no call after the first allocates its context.
TEST(CallState, EachCallTakesTheContextMemoryTheLastOneLeft) {
  // The first Run allocates its context memory; destroying it hands that block to the program's
  // spare_run_memory.
  auto p = compile(add_graph());
  const void* kept = nullptr;
  {
    CallRun run(*p);
    kept = ggml_get_mem_buffer(run.ctx);
  }
  // The block the first Run used is now held by the program.
  EXPECT_EQ(p->spare_run_memory.block, kept);
  for (int call = 0; call < 3; ++call) {
    {
      CallRun run(*p);
      EXPECT_EQ(ggml_get_mem_buffer(run.ctx), kept) << "call " << call;
      // While a Run holds the block, the program's spare slot is empty.
      EXPECT_EQ(p->spare_run_memory.block, nullptr) << "call " << call;
    }
    // Destroying the Run puts the same block back, ready for the next call.
    EXPECT_EQ(p->spare_run_memory.block, kept) << "call " << call;
  }
}

// ---- run loop on the host ----

// Every emitter declines: nodes placed on the device fall back to the host.
struct RunLoop : ::testing::Test {
  // Installs declining emitters on all six routes for the duration of each RunLoop test.
  DeclineAll decline;
};

// The input count is checked before any node runs; the message gives both counts.
TEST_F(RunLoop, InputCountMismatchIsAShapeError) {
  ir::Graph g;
  g.inputs = {desc("a"), desc("b"), desc("c")};
  g.outputs = {desc("a")};
  auto p = compile(g);
  EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({1}, {1}), HostTensor::f32({1}, {1})})); }),
            "shape: 2 inputs given, graph has 3");
}

// The graph mixes an i64 input, a Cast, a Shape node and an f32 initializer, and each output is
// declared with its own element type.
TEST_F(RunLoop, HostGraphEndToEndWithDeclaredOutputTypes) {
  ir::Graph g;
  g.inputs = {desc("x"), desc("y", ir::DType::I64)};
  // Declared output types convert the results: m is computed in f32 but returned as i64, and the
  // f32 initializer c is returned as f64.
  g.outputs = {desc("m", ir::DType::I64), desc("s", ir::DType::I64), desc("c", ir::DType::F64), desc("a")};
  ir::Node cast = node("Cast", "n1", {"y"}, {"yf"});
  cast.attrs["to"] = ir::Attr::of_int(1);
  // A graph output may name an initializer directly; it is returned without any node producing it.
  g.initializers["c"] = std::make_shared<const HostTensor>(HostTensor::scalar_f32(0.5f));
  g.nodes = {cast, node("Add", "n2", {"x", "yf"}, {"a"}), node("Shape", "n3", {"x"}, {"s"}),
             node("Mul", "n4", {"a", "c"}, {"m"})};
  auto p = compile(g);

  Events ev;
  // x = [[0, 1, 2], [3, 4, 5]], y = [1, -2, 3]
  const auto [out, stats] =
      run_with_stats(*p, owned({HostTensor::f32({0, 1, 2, 3, 4, 5}, {2, 3}), HostTensor::i64({1, -2, 3}, {3})}));
  ASSERT_EQ(out.size(), 4u);
  // a = x + y = [[1, -1, 5], [4, 2, 8]]; m = a * 0.5 truncated toward zero.
  EXPECT_EQ(out[0].dtype(), ir::DType::I64);
  EXPECT_EQ(out[0].as_i64().to_vector(), (std::vector<std::int64_t>{0, 0, 2, 2, 1, 4}));
  EXPECT_EQ(out[0].shape, (Shape{2, 3}));
  // Shape of the [2, 3] input, returned as i64.
  EXPECT_EQ(out[1].as_i64().to_vector(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(out[2].dtype(), ir::DType::F64);
  EXPECT_EQ(out[2].as_f64().to_vector(), (std::vector<double>{0.5}));
  EXPECT_EQ(f32s(out[3]), (std::vector<float>{1, -1, 5, 4, 2, 8}));

  // Add and Mul had a staged input: placed on the device, declined, run on
  // the host.
  EXPECT_EQ(stats.host_ops, 4u);
  EXPECT_EQ(stats.device_ops, 0u);
  EXPECT_EQ(stats.fallbacks, 2u);
  EXPECT_EQ(stats.flushes, 0u);
  // Decline events appear in node order, each naming the node as Type(name) and carrying the
  // emitter's message.
  const auto declines = ev.with("device emitter declined, using host");
  ASSERT_EQ(declines.size(), 2u);
  EXPECT_EQ(declines[0]->field("node")->value, "Add(n2)");
  EXPECT_EQ(declines[0]->field("msg")->value, "test decline");
  EXPECT_EQ(declines[1]->field("node")->value, "Mul(n4)");
}

// The weight initializer may be stored in another layout after compile; the result must still be x
// times w as given.
TEST_F(RunLoop, MatMulSoftmaxGraphWithPretransposedWeight) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.initializers["w"] = std::make_shared<const HostTensor>(HostTensor::f32({1, 2, 3, 4}, {2, 2}));
  g.nodes = {node("MatMul", "mm", {"x", "w"}, {"h"}), node("Relu", "r", {"h"}, {"hr"}),
             node("Softmax", "sm", {"hr"}, {"y"})};
  auto p = compile(g);
  const auto out = p->run(owned({HostTensor::f32({1, 2}, {1, 2})}));
  // h = [1*1 + 2*3, 1*2 + 2*4] = [7, 10]; softmax = [1/(1+e^3), e^3/(1+e^3)].
  ASSERT_EQ(out.size(), 1u);
  const auto y = f32s(out[0]);
  // Tolerance 1e-6 on values near 0.047 and 0.953.
  EXPECT_NEAR(y[0], 0.0474258732f, 1e-6);
  EXPECT_NEAR(y[1], 0.9525741268f, 1e-6);
}

// A host failure inside a node is reported as a model error prefixed with the node's Type(name).
TEST_F(RunLoop, NodeFailureIsWrappedOnceWithTheNode) {
  ir::Graph g;
  g.inputs = {desc("x"), desc("y")};
  g.outputs = {desc("z")};
  g.nodes = {node("Add", "n1", {"x", "y"}, {"z"})};
  auto p = compile(g);
  // x has 2 elements and y 3, so the host broadcast fails and its shape message is kept after the
  // node prefix.
  EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({1, 2}, {2}), HostTensor::f32({1, 2, 3}, {3})})); }),
            "model: Add(n1): shape: cannot broadcast [2] with [3]");
  // An inner error that already names the node keeps naming it once.
  ir::Graph u;
  u.inputs = {desc("x")};
  u.outputs = {desc("z")};
  u.nodes = {node("Unsqueeze", "u", {"x"}, {"z"})};
  auto q = compile(u);
  // Unsqueeze with neither an axes input nor an axes attribute fails, and the node name appears
  // only once in the message.
  EXPECT_EQ(error_text([&] { q->run(owned({HostTensor::f32({1, 2}, {2})})); }), "model: Unsqueeze(u): no axes");
}

TEST_F(RunLoop, MissingValuesAndOutputs) {
  {
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("z")};
    // "nope" is neither a graph input, an initializer nor any node's output.
    g.nodes = {node("Add", "n1", {"x", "nope"}, {"z"})};
    auto p = compile(g);
    EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({1}, {1})})); }),
              "model: Add(n1): input 'nope' has no producer");
  }
  {
    // Shape gives one value for two output names: the second stays unset.
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("z", ir::DType::I64)};
    g.nodes = {node("Shape", "s", {"x"}, {"d", "extra"}), node("Add", "n2", {"d", "extra"}, {"z"})};
    auto p = compile(g);
    EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({1}, {1})})); }),
              "model: Add(n2): input 'extra' has no producer");
  }
  {
    ir::Graph g;
    g.inputs = {desc("x")};
    // The output check runs after every node: z is produced, but the declared output zz is not.
    g.outputs = {desc("zz")};
    g.nodes = {node("Neg", "n1", {"x"}, {"z"})};
    auto p = compile(g);
    EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({1}, {1})})); }), "model: output 'zz' was never produced");
  }
}

// A graph output may be a graph input itself, and an empty output name of Split discards that
// piece.
TEST_F(RunLoop, OutputsFromInputsAndEmptyOutputNames) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("x"), desc("b")};
  ir::Node split = node("Split", "sp", {"x"}, {"", "b"});
  split.attrs["axis"] = ir::Attr::of_int(0);
  g.nodes = {split};
  auto p = compile(g);
  // With no sizes input, Split of 4 elements into two outputs gives halves; only the second half,
  // [3, 4], is kept as b.
  const auto out = p->run(owned({HostTensor::f32({1, 2, 3, 4}, {4})}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(f32s(out[1]), (std::vector<float>{3, 4}));
}

// A graph with no nodes whose outputs are its inputs, used to inspect how each input was bound in
// run.values after execute.
TEST_F(RunLoop, InputBindingKinds) {
  ir::Graph g;
  g.inputs = {desc("a"), desc("b", ir::DType::F64), desc("c", ir::DType::I64)};
  g.outputs = {desc("a"), desc("b", ir::DType::F64), desc("c", ir::DType::I64)};
  auto p = compile(g);
  CallRun run(*p);
  run.execute(owned({HostTensor::scalar_f32(1), HostTensor::f64({2}, {1}), HostTensor::i64({3}, {1})}));
  // A rank-0 f32 input is bound as a host value, as are the f64 and i64 inputs.
  EXPECT_EQ(run.values.at("a").kind(), Value::Kind::Host);
  EXPECT_EQ(run.values.at("b").kind(), Value::Kind::Host);  // f64 stays on the host
  EXPECT_EQ(run.values.at("c").kind(), Value::Kind::Host);
}

// n2's output "unused" is read by no node and is no graph output; n3 is a's last reader.
TEST_F(RunLoop, ValuesAreDroppedAfterTheirLastReader) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("z")};
  g.nodes = {node("Neg", "n1", {"x"}, {"a"}), node("Abs", "n2", {"a"}, {"unused"}), node("Neg", "n3", {"a"}, {"z"})};
  auto p = compile(g);
  CallRun run(*p);
  run.execute(owned({HostTensor::f32({1}, {1})}));
  // x (read last by n1) and a (by n3) are gone; the unread value and the
  // output stay.
  EXPECT_EQ(run.values.count("x"), 0u);
  EXPECT_EQ(run.values.count("a"), 0u);
  EXPECT_EQ(run.values.count("unused"), 1u);
  EXPECT_EQ(run.values.count("z"), 1u);
}

// The "run" event is emitted once per call at debug level under the runtime's target, with fields
// in a fixed order.
TEST_F(RunLoop, RunEventListsTheStatisticsInOrder) {
  auto p = compile(add_graph());
  Events ev;
  p->run(owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})}));
  const auto runs = ev.with("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]->target, "quorvel::exec::runtime");
  EXPECT_EQ(runs[0]->level, quorvel::logging::Level::Debug);
  std::vector<std::string> names;
  for (const auto& f : runs[0]->fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"host_ops", "device_ops", "fallbacks", "flushes", "uploads", "upload",
                                             "sticky_hits", "sticky_misses", "sticky_saved", "readbacks", "readback",
                                             "ggml_nodes", "input_ms", "host_ms", "emit_ms", "alloc_ms", "compute_ms",
                                             "total_ms"}));
  // Every emitter declined, so nothing was uploaded and the byte count prints as "0 B".
  EXPECT_EQ(runs[0]->field("upload")->value, "0 B");
  const std::string total = runs[0]->field("total_ms")->value;
  // Size minus the position of '.' is 3 when exactly two digits follow the point, e.g. "1.25"
  // gives 4 - 1 = 3.
  EXPECT_EQ(total.size() - total.find('.'), 3u) << total;  // two decimals
}

// With dump on, each stored node output yields one "value" event: a from n1, then y from n2.
TEST_F(RunLoop, DumpTracesEveryStoredOutput) {
  auto o = cpu_options();
  o.dump = true;
  auto p = compile(add_graph(), o);
  Events ev;
  p->run(owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})}));
  const auto vals = ev.with("value");
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_EQ(vals[0]->field("node")->value, "Add(n1)");
  EXPECT_EQ(vals[0]->field("output")->value, "a");
  // After the declined Add ran on the host, its result y is a staged f32 value, and the dump text
  // starts with its kind, type and shape.
  EXPECT_EQ(vals[1]->field("value")->value.rfind("staged:f32[2, 3]", 0), 0u) << vals[1]->field("value")->value;

  // The same graph compiled without dump emits no "value" events.
  auto quiet = compile(add_graph());
  Events ev2;
  quiet->run(owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})}));
  EXPECT_EQ(ev2.count("value"), 0u);
}

// Every stored output's "value" line carries its values, those computed
// on the device included (read back by the flush that computes them), in
// node order: with the device values read by the final flush, with a host
// node between device nodes, and with device values that no flush would
// compute otherwise (the graph's only output is a host value).
TEST(RunDump, LinesCarryDeviceValuesInNodeOrder) {
  // This test installs no test emitters, so the program's own emitters place the arithmetic on the
  // device.
  struct Case {
    std::string label;
    std::vector<ir::Node> nodes;
    std::vector<ir::ValueDesc> outputs;
    std::vector<std::pair<std::string, std::string>> want;  // output, value
  };
  // With x = 1..6: a = x + x starts 2, 4, 6, 8 and y = a + x starts 3, 6, 9, 12; only the first
  // four values are printed before "..".
  const std::vector<Case> cases = {
      {"device outputs",
       {node("Add", "n1", {"x", "x"}, {"a"}), node("Add", "n2", {"a", "x"}, {"y"})},
       {desc("y")},
       {{"a", "device:f32[2, 3][2.0000, 4.0000, 6.0000, 8.0000, ..]"}, {"y", "device:f32[2, 3][3.0000, 6.0000, 9.0000, 12.0000, ..]"}}},
      {"a host node between",
       {node("Mul", "n1", {"x", "x"}, {"a"}), node("Shape", "s", {"a"}, {"d"}), node("Sub", "n2", {"a", "x"}, {"y"})},
       {desc("d", ir::DType::I64), desc("y")},
       {{"a", "device:f32[2, 3][1.0000, 4.0000, 9.0000, 16.0000, ..]"}, {"d", "host:i64[2][2, 3]"}, {"y", "device:f32[2, 3][0.0000, 2.0000, 6.0000, 12.0000, ..]"}}},
      {"only a host output",
       {node("Mul", "n1", {"x", "x"}, {"a"}), node("Shape", "s", {"a"}, {"d"})},
       {desc("d", ir::DType::I64)},
       {{"a", "device:f32[2, 3][1.0000, 4.0000, 9.0000, 16.0000, ..]"}, {"d", "host:i64[2][2, 3]"}}},
  };
  auto o = cpu_options();
  o.dump = true;
  for (const Case& c : cases) {
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = c.outputs;
    g.nodes = c.nodes;
    auto p = compile(g, o);
    Events ev;
    p->run(owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})}));
    const auto vals = ev.with("value");
    // One event per stored output, in the order the nodes produced them.
    ASSERT_EQ(vals.size(), c.want.size()) << c.label;
    for (std::size_t i = 0; i < vals.size(); ++i) {
      EXPECT_EQ(vals[i]->target, "quorvel::exec::runtime");
      EXPECT_EQ(vals[i]->field("output")->value, c.want[i].first) << c.label;
      EXPECT_EQ(vals[i]->field("value")->value, c.want[i].second) << c.label;
    }
  }
}

// Each attribute is set only when given, so the cases can leave start, end or both unset.
ir::Node shape_node(std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  ir::Node n = node("Shape", "s", {"x"}, {"d"});
  if (start) n.attrs["start"] = ir::Attr::of_int(*start);
  if (end) n.attrs["end"] = ir::Attr::of_int(*end);
  return n;
}

// Shape of a [2, 3, 4, 5] input with start and end taken like slice bounds: negatives count from
// the rank, out-of-range values are clamped, and an empty range gives no dims.
TEST_F(RunLoop, ShapeStartAndEnd) {
  struct Case {
    std::optional<std::int64_t> start, end;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {2, 3, 4, 5}}, {10, std::nullopt, {}}, {1, -1, {3, 4}},
      {-2, std::nullopt, {4, 5}},                 {0, -10, {}},                     {2, 1, {}},
      {-10, 2, {2, 3}},                           {1, 100, {3, 4, 5}}};
  for (const auto& c : cases) {
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("d", ir::DType::I64)};
    g.nodes = {shape_node(c.start, c.end)};
    auto p = compile(g);
    const auto out = p->run(owned({HostTensor::zeros(ir::DType::F32, {2, 3, 4, 5})}));
    EXPECT_EQ(out[0].as_i64().to_vector(), c.want);
    // The output is always one-dimensional with one entry per returned dim, so an empty result has
    // shape [0].
    EXPECT_EQ(out[0].shape, (Shape{c.want.size()}));
  }
}

// RandomUniformLike takes only its input's shape: its output is a staged value of shape [3],
// counted as one host op.
TEST_F(RunLoop, RandomNodes) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("r")};
  g.nodes = {node("RandomUniformLike", "ru", {"x"}, {"r"})};
  auto p = compile(g);
  CallRun run(*p);
  run.execute(owned({HostTensor::f32({1, 2, 3}, {3})}));
  EXPECT_EQ(run.values.at("r").kind(), Value::Kind::Staged);
  EXPECT_EQ(run.values.at("r").shape(), (Shape{3}));
  EXPECT_EQ(run.stats.host_ops, 1u);

  ir::Graph g2;
  g2.inputs = {desc("x")};
  g2.outputs = {desc("r")};
  // An empty input name leaves the node with no input to take a shape from, and the error is
  // wrapped with the node's name.
  g2.nodes = {node("RandomNormalLike", "rn", {""}, {"r"})};
  auto p2 = compile(g2);
  EXPECT_EQ(error_text([&] { p2->run(owned({HostTensor::f32({1}, {1})})); }),
            "model: RandomNormalLike(rn): model: random input missing");
}

// Single-node graphs over the operator families: every node reaches its
// emitter (or is forced to the host), the emitter declines, and the results
// equal the host evaluator's own.
struct EvalCase {
  // The single node under test; its input and output names become the graph's.
  ir::Node node;
  std::vector<HostTensor> inputs;
  // Cases whose node is forced to the host never reach an emitter and so log no decline.
  bool declined;  // false when the node never reaches an emitter
};

// Takes the node by value and returns it with one attribute added or replaced.
ir::Node with_attr(ir::Node n, const std::string& name, ir::Attr a) {
  n.attrs[name] = std::move(a);
  return n;
}

// The host evaluator's own result for each case is the reference, and also supplies how many
// outputs the graph declares and their element types.
TEST_F(RunLoop, HostEvaluatorGraphsRunEndToEnd) {
  const auto f = [](std::vector<float> v, Shape s) { return HostTensor::f32(std::move(v), std::move(s)); };
  const auto i = [](std::vector<std::int64_t> v, Shape s) { return HostTensor::i64(std::move(v), std::move(s)); };
  std::vector<EvalCase> cases = {
      {node("Add", "n", {"a", "b"}, {"y"}), {f({1, 2, 3, 4, 5, 6}, {2, 3}), f({10, 20, 30}, {3})}, true},
      {with_attr(node("Softmax", "n", {"a"}, {"y"}), "axis", ir::Attr::of_int(-1)), {f({1, 2, 3, 1, 1, 1}, {2, 3})},
       true},
      {node("ReduceSum", "n", {"a", "b"}, {"y"}), {f({1, 2, 3, 4, 5, 6}, {2, 3}), i({1}, {1})}, true},
      {with_attr(node("Transpose", "n", {"a"}, {"y"}), "perm", ir::Attr::of_ints({1, 0})), {f({1, 2, 3, 4, 5, 6}, {2, 3})},
       true},
      {node("Gather", "n", {"a", "b"}, {"y"}), {f({1, 2, 3, 4, 5, 6}, {3, 2}), i({2, 0}, {2})}, true},
      {with_attr(node("Concat", "n", {"a", "b"}, {"y"}), "axis", ir::Attr::of_int(0)),
       {f({1, 2}, {1, 2}), f({3, 4, 5, 6}, {2, 2})}, true},
      {node("Slice", "n", {"a", "b", "c"}, {"y"}), {f({1, 2, 3, 4}, {4}), i({1}, {1}), i({3}, {1})},
       true},
      {node("Reshape", "n", {"a", "b"}, {"y"}), {f({1, 2, 3, 4, 5, 6}, {2, 3}), i({3, 2}, {2})},
       true},
      {node("Expand", "n", {"a", "b"}, {"y"}), {f({1, 2, 3}, {3}), i({2, 3}, {2})}, true},
      {node("Where", "n", {"c", "a", "b"}, {"y"}),
       {HostTensor::boolean({true, false, true}, {3}), f({1, 2, 3}, {3}), f({7, 8, 9}, {3})}, true},
      {with_attr(node("Cast", "n", {"a"}, {"y"}), "to", ir::Attr::of_int(7)), {f({1.5f, -2.5f}, {2})}, false},
      {node("Pow", "n", {"a", "b"}, {"y"}), {f({2, 3}, {2}), f({3, 2}, {2})}, true},
      {node("CumSum", "n", {"a", "b"}, {"y"}), {f({1, 2, 3, 4}, {4}), i({0}, {})}, true},
      {node("Pad", "n", {"a", "b"}, {"y"}), {f({1, 2}, {2}), i({1, 1}, {2})}, true},
      {node("LeakyRelu", "n", {"a"}, {"y"}), {f({-1, 2}, {2})}, true},
      {node("MatMul", "n", {"a", "b"}, {"y"}), {f({1, 2, 3, 4, 5, 6}, {2, 3}), f({1, 0, 0, 1, 1, 1}, {3, 2})},
       true},
      {node("Sqrt", "n", {"a"}, {"y"}), {f({4, 9}, {2})}, true},
      {node("TopK", "n", {"a", "b"}, {"y", "z"}), {f({3, 1, 4, 1, 5}, {5}), i({2}, {1})}, false},
      {node("Range", "n", {"a", "b", "c"}, {"y"}), {i({0}, {}), i({6}, {}), i({2}, {})}, false},
  };
  for (auto& c : cases) {
    std::vector<const HostTensor*> ptrs;
    for (const auto& t : c.inputs) ptrs.push_back(&t);
    // Evaluated first because the graph's output list and declared types are derived from this
    // result.
    const auto want = quorvel::host::eval::eval(c.node, ptrs);

    ir::Graph g;
    // Graph input names come from the node's input list in order, so each node reads the tensor at
    // the same position.
    for (std::size_t k = 0; k < c.inputs.size(); ++k) g.inputs.push_back(desc(c.node.inputs[k], c.inputs[k].dtype()));
    for (std::size_t k = 0; k < want.size(); ++k) g.outputs.push_back(desc(c.node.outputs[k], want[k].dtype()));
    g.nodes = {c.node};
    auto p = compile(g);
    Events ev;
    const auto got = p->run(owned(c.inputs));
    ASSERT_EQ(got.size(), want.size()) << c.node.op_type;
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].shape, want[k].shape) << c.node.op_type;
      // The storage is compared exactly with ==, not within a tolerance, so the fallback must
      // reproduce the evaluator bit for bit.
      EXPECT_TRUE(got[k].data == want[k].data) << c.node.op_type << ": " << got[k].brief() << " vs " << want[k].brief();
    }
    const auto declines = ev.with("device emitter declined, using host");
    // Each node placed on the device meets a declining emitter exactly once.
    EXPECT_EQ(declines.size(), c.declined ? 1u : 0u) << c.node.op_type;
  }
}

// ---- device nodes through test emitters ----

TEST(DeviceRun, DeviceNodesRunOnGgmlAndFlushOnce) {
  // emit_add on the Binary route makes both Adds real ggml nodes; every other route keeps the
  // program's emitters.
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  auto p = compile(add_graph());
  Events ev;
  const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape, (Shape{2, 3}));
  // a = x + x = 2x and y = a + x = 3x, so 1..6 becomes 3..18.
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{3, 6, 9, 12, 15, 18}));
  EXPECT_EQ(stats.device_ops, 2u);
  EXPECT_EQ(stats.host_ops, 0u);
  EXPECT_EQ(stats.flushes, 1u);
  // x is uploaded once and served from the call's cache the second time.
  EXPECT_EQ(stats.uploads, 1u);
  // 6 floats at 4 bytes each give 24 bytes uploaded and 24 read back, one transfer each way.
  EXPECT_EQ(stats.upload, 24u);
  EXPECT_EQ(stats.readbacks, 1u);
  EXPECT_EQ(stats.readback, 24u);
  // One ggml node per Add, both computed by the single flush at the end.
  EXPECT_EQ(stats.ggml_nodes, 2u);
  // The "run" event reports them.
  for (const auto& [name, n] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"device_ops", stats.device_ops}, {"host_ops", stats.host_ops}, {"flushes", stats.flushes},
           {"uploads", stats.uploads}, {"readbacks", stats.readbacks}, {"ggml_nodes", stats.ggml_nodes}})
    EXPECT_EQ(ev.field("run", name), std::to_string(n)) << name;
  EXPECT_EQ(ev.field("run", "upload"), "24 B");
  EXPECT_EQ(ev.field("run", "readback"), "24 B");
  // The only flush is the one that reads back the graph outputs, with one input tensor set.
  EXPECT_EQ(ev.field("flush", "reason"), "graph outputs");
  EXPECT_EQ(ev.field("flush", "inputs_set"), "1");
  // The graph's operators are reported as a histogram of ggml op names and counts.
  EXPECT_EQ(ev.field("ggml graph ops", "ops"), "[(\"ADD\", 2)]");
  // A CPU program with profiling off computes through its own allocator.
  EXPECT_EQ(ev.count("scheduler"), 0u);
  EXPECT_EQ(ev.count("ggml backend placement"), 0u);
}

// A large pre-transposed matrix weight keeps no host copy once resident:
// the device multiplies it as stored, and when the product falls back to the
// host (after a flush for its other operand) the weight is read back from
// its resident form, widened to f32.
TEST(DeviceRun, ResidentOnlyWeightsServeTheDeviceAndTheHostFallback) {
  // A 64 x 300 weight multiplied by a 3 x 64 activation; the product's right operand is large
  // enough that compile keeps its transposed copy only in device form.
  const std::size_t k = 64, n = 300, rows = 3;
  std::vector<float> w(k * n), x(rows * k);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(static_cast<float>(i) * 0.11f) * 0.5f;
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.7f);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.initializers["W"] = std::make_shared<const HostTensor>(HostTensor::f32(w, {k, n}));
  g.nodes = {node("Relu", "r", {"x"}, {"xr"}), node("MatMul", "mm", {"xr", "W"}, {"y"})};
  for (const auto precision : {be::WeightPrecision::F32, be::WeightPrecision::F16}) {
    // The product with the weight as stored: f16-rounded for F16.
    std::vector<float> ws = w;
    // For f16 weights the reference rounds the weight through f16 bytes and back, so the expected
    // product uses the values the device actually holds.
    if (precision == be::WeightPrecision::F16)
      ws = HostTensor::from_bytes(ir::DType::F16, {k, n}, HostTensor::f32(w, {k, n}).to_bytes(ir::DType::F16))
               .as_f32()
               .to_vector();
    // The reference is accumulated in double over Relu(x) times the stored weight.
    std::vector<double> want(rows * n, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < k; ++i) want[r * n + j] += std::max(0.0f, x[r * k + i]) * double(ws[i * n + j]);
    for (const bool decline : {false, true}) {
      SCOPED_TRACE(std::string(be::to_string(precision)) + (decline ? " host product" : " device product"));
      auto o = cpu_options();
      o.weights = precision;
      auto p = compile(g, o);
      // Compile registers the transposed weight as resident only and removes it from the graph's
      // initializers.
      ASSERT_EQ(p->resident_only, (std::unordered_set<std::string>{"W__T"}));
      EXPECT_EQ(p->graph.initializers.count("W__T"), 0u);
      std::optional<rt::ScopedEmitter> off;
      // Declines only the Nn route, so Relu still runs on the device and only the product falls
      // back.
      if (decline) off.emplace(Route::Nn, &emit_decline);
      // Two calls check that the resident weight serves repeated calls the same way.
      for (int call = 0; call < 2; ++call) {
        const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32(x, {rows, k})}));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].shape, (Shape{rows, n}));
        const auto y = f32s(out[0]);
        // ggml also rounds the activations to f16 for an f16 weight.
        const double tol = precision == be::WeightPrecision::F16 && !decline ? 5e-3 : 1e-4;
        for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], want[i], tol * (1 + std::fabs(want[i]))) << i;
        // Exactly one fallback, the product, when the Nn route declines.
        EXPECT_EQ(stats.fallbacks, decline ? 1u : 0u);
        // The fallback reads the weight back besides the Relu's result.
        EXPECT_EQ(stats.readbacks, decline ? 2u : 1u);
      }
    }
  }
}

// An unsupported error from an emitter means decline and host fallback; any other error fails the
// call.
TEST(DeviceRun, DeclinedAndFailingEmitters) {
  {
    rt::ScopedEmitter decline(Route::Binary, &emit_decline);
    auto p = compile(add_graph());
    Events ev;
    const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})}));
    EXPECT_EQ(f32s(out[0]), (std::vector<float>{3, 6, 9, 12, 15, 18}));
    // Both Adds decline, so both run on the host, and the result still equals 3x.
    EXPECT_EQ(stats.fallbacks, 2u);
    EXPECT_EQ(stats.host_ops, 2u);
    EXPECT_EQ(stats.device_ops, 0u);
    EXPECT_EQ(ev.with("device emitter declined, using host")[0]->field("msg")->value, "test decline");
  }
  {
    rt::ScopedEmitter fail(Route::Binary, &emit_fail);
    auto p = compile(add_graph());
    // emit_fail throws a shape error, which is not a decline: the call fails with the node prefix
    // instead of falling back.
    EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})})); }),
              "model: Add(n1): shape: boom");
    // The program stays usable after a failed call.
    rt::ScopedEmitter add(Route::Binary, &emit_add);
    EXPECT_EQ(f32s(p->run(owned({HostTensor::f32({1, 1, 1, 1, 1, 1}, {2, 3})}))[0]),
              (std::vector<float>{3, 3, 3, 3, 3, 3}));
  }
}

// Atan is not device capable, so it runs on the host and needs a computed first.
TEST(DeviceRun, HostNodeBetweenDeviceNodesFlushesForItsInputs) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("b")};
  g.nodes = {node("Add", "n1", {"x", "x"}, {"a"}), node("Atan", "n2", {"a"}, {"t"}),
             node("Add", "n3", {"t", "x"}, {"b"})};
  auto p = compile(g);
  Events ev;
  // a = 2x = [1, 2], t = atan(a), and b = t + x is computed on the device.
  const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32({0.5f, 1}, {2})}));
  const auto b = f32s(out[0]);
  EXPECT_FLOAT_EQ(b[0], std::atan(1.0f) + 0.5f);
  EXPECT_FLOAT_EQ(b[1], std::atan(2.0f) + 1.0f);
  const auto flushes = ev.with("flush");
  ASSERT_EQ(flushes.size(), 2u);
  // The first flush is triggered by the host node that needs a, the second by the graph outputs.
  EXPECT_EQ(flushes[0]->field("reason")->value, "Atan(n2) on host");
  EXPECT_EQ(flushes[1]->field("reason")->value, "graph outputs");
  EXPECT_EQ(stats.device_ops, 2u);
  EXPECT_EQ(stats.host_ops, 1u);
  // x is uploaded again after the flush emptied the call's cache.
  EXPECT_EQ(stats.uploads, 3u);
}

// The Reshape's target shape is itself computed on the device by n1 from s + z = [3, 2].
TEST(DeviceRun, ParameterOnTheDeviceIsBroughtToTheHostFirst) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  rt::ScopedEmitter reshape(Route::Shape, &emit_reshape);
  ir::Graph g;
  g.inputs = {desc("x"), desc("s"), desc("z")};
  g.outputs = {desc("r")};
  g.nodes = {node("Add", "n1", {"s", "z"}, {"shape"}), node("Reshape", "n2", {"x", "shape"}, {"r"})};
  auto p = compile(g);
  Events ev;
  const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3}),
                                                      HostTensor::f32({3, 2}, {2}), HostTensor::f32({0, 0}, {2})}));
  EXPECT_EQ(out[0].shape, (Shape{3, 2}));
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  const auto flushes = ev.with("flush");
  ASSERT_EQ(flushes.size(), 2u);
  // emit_reshape reads input 1 through host_param, so the pending device work is flushed first;
  // the shape value is f32 here and read as i64 dims.
  EXPECT_EQ(flushes[0]->field("reason")->value, "Reshape(n2) needs host params");
  // Both nodes still count as device ops: the flush only brings the parameter back.
  EXPECT_EQ(stats.device_ops, 2u);
}

// An Add whose inputs are both host values runs on the host even with emit_add installed, and is
// neither a device op nor a fallback.
TEST(DeviceRun, AllHostInputsStayOnTheHost) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  ir::Graph g;
  g.inputs = {desc("x"), desc("y")};
  g.outputs = {desc("z")};
  g.nodes = {node("Add", "n1", {"x", "y"}, {"z"})};
  auto p = compile(g);
  CallRun run(*p);
  // Rank-0 f32 inputs are host values: the Add runs on the host and its f32
  // output is a host value too.
  const auto out = run.execute(owned({HostTensor::scalar_f32(1), HostTensor::scalar_f32(2)}));
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{3}));
  EXPECT_EQ(run.values.at("z").kind(), Value::Kind::Host);
  EXPECT_EQ(run.stats.device_ops, 0u);
  EXPECT_EQ(run.stats.fallbacks, 0u);
  EXPECT_EQ(run.stats.flushes, 0u);
}

// Shape and RandomUniformLike only need the Add result's shape, which a device value carries
// without being computed.
TEST(DeviceRun, ShapeAndRandomOfDeviceValuesNeedNoFlush) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("d", ir::DType::I64), desc("r")};
  g.nodes = {node("Add", "n1", {"x", "x"}, {"a"}), node("Shape", "s", {"a"}, {"d"}),
             node("RandomUniformLike", "ru", {"a"}, {"r"})};
  auto p = compile(g);
  CallRun run(*p);
  const auto out = run.execute(owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {3, 2})}));
  EXPECT_EQ(out[0].as_i64().to_vector(), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(out[1].shape, (Shape{3, 2}));
  // The random output is staged with shape [3, 2], matching a's shape.
  EXPECT_EQ(run.values.at("r").kind(), Value::Kind::Staged);
  // The Add's device work feeds nothing read on the host: never computed.
  EXPECT_EQ(run.stats.flushes, 0u);
  EXPECT_EQ(run.stats.device_ops, 1u);
  // Shape and RandomUniformLike run on the host.
  EXPECT_EQ(run.stats.host_ops, 2u);
}

// Each thread feeds values unique to its id and call, so an answer mixed up with the other
// thread's call shows as 3v being wrong.
TEST(DeviceRun, TwoThreadsOnOneProgramGetTheirOwnAnswers) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  auto p = compile(add_graph());
  std::vector<std::string> failures[2];
  const auto work = [&](int id) {
    for (int k = 0; k < 25; ++k) {
      const float v = static_cast<float>(id * 100 + k);
      try {
        const auto out = p->run(owned({HostTensor::f32({v, v, v, v, v, v}, {2, 3})}));
        if (f32s(out[0]) != std::vector<float>(6, 3 * v)) failures[id].push_back("wrong answer");
      } catch (const std::exception& e) {
        failures[id].push_back(e.what());
      }
    }
  };
  std::thread t0(work, 0), t1(work, 1);
  t0.join();
  t1.join();
  // gtest evaluates the streamed message only when the expectation fails, so front() is read only
  // when the list is not empty.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
}

// ---- borrowed inputs and the sticky cache ----

ir::Graph identity_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("x")};
  return g;
}

// With the sticky cache off, a borrowed input is uploaded once on every call.
TEST(BorrowedInputs, BorrowedOutputIsUploadedAndReadBack) {
  auto o = cpu_options();
  o.sticky = false;
  auto p = compile(identity_graph(), o);
  const std::vector<float> data = {1, 2, 3, 4};
  for (int call = 0; call < 2; ++call) {
    CallRun run(*p);
    Events ev;
    const auto out = run.execute({InputRef::borrowed({4}, data.data(), 16)});
    EXPECT_EQ(f32s(out[0]), data);
    EXPECT_EQ(run.stats.uploads, 1u);
    // 4 floats at 4 bytes each give 16 bytes.
    EXPECT_EQ(run.stats.upload, 16u);
    EXPECT_EQ(run.stats.sticky_hits + run.stats.sticky_misses, 0u);
    // The output needs one flush to read the uploaded value back.
    EXPECT_EQ(run.stats.flushes, 1u);
    EXPECT_EQ(ev.field("upload (borrowed)", "shape"), "[4]");
  }
}

// The sticky cache is on by default here; the same borrowed 65536 floats (262144 bytes) are passed
// on both calls.
TEST(BorrowedInputs, StickyCacheServesUnchangedInputs) {
  auto p = compile(identity_graph());
  std::vector<float> data(65536);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 97);
  {
    CallRun run(*p);
    const auto out = run.execute({InputRef::borrowed({65536}, data.data(), 262144)});
    EXPECT_EQ(f32s(out[0]), data);
    EXPECT_EQ(run.stats.sticky_misses, 1u);
    // The first call's miss fills the cache entry, which is not counted as an upload.
    EXPECT_EQ(run.stats.uploads, 0u);  // filling the entry is no upload
  }
  {
    CallRun run(*p);
    const auto out = run.execute({InputRef::borrowed({65536}, data.data(), 262144)});
    EXPECT_EQ(f32s(out[0]), data);
    EXPECT_EQ(run.stats.sticky_hits, 1u);
    // The second call finds the entry and reports all 262144 bytes as saved.
    EXPECT_EQ(run.stats.sticky_saved, 262144u);
    EXPECT_EQ(run.stats.uploads, 0u);
  }
}

// A rank-5 borrowed input never goes through the sticky cache: 32 floats, 128 bytes, are uploaded
// on every call.
TEST(BorrowedInputs, RankFiveIsUploadedEveryCall) {
  auto p = compile(identity_graph());
  std::vector<float> data(32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  for (int call = 0; call < 2; ++call) {
    CallRun run(*p);
    const auto out = run.execute({InputRef::borrowed({2, 2, 2, 2, 2}, data.data(), 128)});
    EXPECT_EQ(out[0].shape, (Shape{2, 2, 2, 2, 2}));
    EXPECT_EQ(f32s(out[0]), data);
    EXPECT_EQ(run.stats.uploads, 1u);
    EXPECT_EQ(run.stats.sticky_hits + run.stats.sticky_misses, 0u);
  }
}

// A borrowed input whose byte count does not match its shape (12 bytes for [4], which needs 16) is
// refused with an internal error.
TEST(BorrowedInputs, WrongByteCountIsRefused) {
  auto o = cpu_options();
  o.sticky = false;
  auto p = compile(identity_graph(), o);
  const std::vector<float> data = {1, 2, 3, 4};
  CallRun run(*p);
  EXPECT_EQ(error_text([&] { run.execute({InputRef::borrowed({4}, data.data(), 12)}); }),
            "internal: borrowed input x: 12 bytes for shape [4]");
}

// A staged graph input fed to a device Add goes through the sticky cache when large enough.
TEST(StagedInputs, LargeStagedGraphInputGoesThroughTheStickyCache) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.nodes = {node("Add", "n1", {"x", "x"}, {"y"})};
  auto p = compile(g);
  // 256 x 256 = 65536 floats, 262144 bytes.
  const HostTensor big = HostTensor::zeros(ir::DType::F32, {256, 256});
  {
    CallRun run(*p);
    run.execute(owned({big}));
    EXPECT_EQ(run.stats.sticky_misses, 1u);
    // Unlike a borrowed input, a staged input's miss still counts as an upload of its bytes.
    EXPECT_EQ(run.stats.uploads, 1u);
    EXPECT_EQ(run.stats.upload, 262144u);
  }
  {
    CallRun run(*p);
    run.execute(owned({big}));
    EXPECT_EQ(run.stats.sticky_hits, 1u);
    // On the next call the entry is hit and the whole upload is saved.
    EXPECT_EQ(run.stats.sticky_saved, 262144u);
    EXPECT_EQ(run.stats.uploads, 0u);
  }
  // One element short of the threshold: uploaded on every call.
  for (int call = 0; call < 2; ++call) {
    CallRun run(*p);
    run.execute(owned({HostTensor::zeros(ir::DType::F32, {65535})}));
    EXPECT_EQ(run.stats.uploads, 1u);
    EXPECT_EQ(run.stats.sticky_hits + run.stats.sticky_misses, 0u);
  }
}

// ---- ONNX's shape rules ----

// The rules as ONNX and ONNX Runtime have them where a literal reading of the
// operators would differ: Shape's start beyond the rank, empty axes and
// sizes inputs, and a borrowed f32 input of a rank the device cannot hold.
// Each case runs with the device emitters and with every emitter declining.
TEST(OnnxShapeRules, DeviceAndHostFollowOnnxRuntime) {
  // Each case runs twice, once with the program's emitters and once with every emitter declining,
  // and must give the same tensors both times.
  struct Case {
    const char* label;
    ir::Node node;
    NamedTensors inputs, consts;
    bool borrowed;
    std::vector<HostTensor> want;
  };
  // A one-dimensional i64 tensor of the given values, possibly empty.
  const auto i64s = [](std::vector<std::int64_t> v) {
    const std::size_t n = v.size();
    return HostTensor::i64(std::move(v), {n});
  };
  const auto shape_of = [](std::int64_t start, std::optional<std::int64_t> end) {
    ir::Node n = node("Shape", "s", {"x"}, {"y"});
    n.attrs["start"] = ir::Attr::of_int(start);
    if (end) n.attrs["end"] = ir::Attr::of_int(*end);
    return n;
  };
  const HostTensor x4 = iota_f32({2, 3, 4, 5});
  const Shape rank9{2, 2, 2, 2, 2, 2, 2, 2, 3};
  // 768 values starting at -300, so part of the input is negative and Relu's zeroing is exercised.
  const HostTensor x9 = iota_f32(rank9, -300.0f);
  std::vector<float> relu9 = f32s(x9);
  for (float& v : relu9) v = std::max(v, 0.0f);

  const std::vector<Case> cases = {
      {"Shape with start 10 on rank 4", shape_of(10, std::nullopt), {{"x", x4}}, {}, false, {i64s({})}},
      {"Shape with start 5 and end 2 on rank 4", shape_of(5, 2), {{"x", x4}}, {}, false, {i64s({})}},
      {"Squeeze with an empty axes input", node("Squeeze", "q", {"x", "axes"}, {"y"}),
       {{"x", iota_f32({1, 3, 1, 2})}}, {{"axes", i64s({})}}, false, {iota_f32({3, 2})}},
      {"Split with an empty sizes input", node("Split", "p", {"x", "sizes"}, {"a", "b"}), {{"x", iota_f32({4})}},
       {{"sizes", i64s({})}}, false, {HostTensor::f32({0, 1}, {2}), HostTensor::f32({2, 3}, {2})}},
      {"rank-9 borrowed input", node("Relu", "r", {"x"}, {"y"}), {{"x", x9}}, {}, true,
       {HostTensor::f32(relu9, rank9)}},
  };
  for (const Case& c : cases) {
    for (const bool on_host : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (on_host ? " (host)" : " (device)"));
      // Emplaced only for the host pass, so the declining emitters live just for that iteration.
      std::optional<DeclineAll> decline;
      if (on_host) decline.emplace();
      std::vector<ir::DType> types;
      for (const HostTensor& w : c.want) types.push_back(w.dtype());
      RunResult r;
      // A thrown Error is recorded as a failure with its text, and the loop moves on to the next
      // pass instead of ending the test.
      try {
        r = run_one_node(c.node, c.inputs, c.consts, types, c.borrowed);
      } catch (const Error& e) {
        ADD_FAILURE() << e.text();
        continue;
      }
      ASSERT_EQ(r.out.size(), c.want.size());
      for (std::size_t k = 0; k < c.want.size(); ++k) expect_same_tensor(r.out[k], c.want[k]);
    }
  }
}

// ---- value services ----

struct ServicesTest : ::testing::Test {
  // The graph holds an f32 vector, an i64 constant and an f32 scalar as initializers; the Run is
  // created but never executed, so each test calls the services directly.
  void SetUp() override {
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    g.initializers["w"] = std::make_shared<const HostTensor>(HostTensor::f32({1, 2, 3, 4}, {4}));
    g.initializers["k"] = std::make_shared<const HostTensor>(HostTensor::i64({7}, {1}));
    g.initializers["s"] = std::make_shared<const HostTensor>(HostTensor::scalar_f32(2));
    g.nodes = {node("Add", "n1", {"x", "w"}, {"a"}), node("Mul", "n2", {"a", "s"}, {"b"}),
               node("Add", "n3", {"b", "k"}, {"y"})};
    program = compile(g);
    run = std::make_unique<CallRun>(*program);
  }
  // Reads a device tensor back through a flush.
  std::vector<float> read(const DeviceTensor& d) {
    // insert_or_assign replaces any earlier probe, and flush("probe") reads the value back so it
    // holds a host tensor.
    run->values.insert_or_assign("probe", Value::device_of(d));
    run->flush("probe");
    return f32s(*run->values.at("probe").host());
  }
  std::shared_ptr<prog::Program> program;
  std::unique_ptr<CallRun> run;
};

TEST_F(ServicesTest, LookupOrder) {
  // An i64 constant is looked up as a host value, while the f32 scalar constant is staged.
  EXPECT_EQ(run->lookup("k")->kind(), Value::Kind::Host);
  EXPECT_EQ(run->lookup("s")->kind(), Value::Kind::Staged);
  // Looking up an initializer returns the program's own tensor, not a copy.
  EXPECT_EQ(run->lookup("w")->host().get(), program->graph.initializers.at("w").get());
  EXPECT_FALSE(run->lookup("nothing").has_value());
  // A call value stored under a constant's name takes precedence in lookup.
  run->values.insert_or_assign("w", Value::host_of(HostTensor::f32({9}, {1})));
  EXPECT_EQ(f32s(*run->lookup("w")->host()), (std::vector<float>{9}));
}

TEST_F(ServicesTest, DevF32PrefersWeightsAndCachesUploads) {
  // A constant with a device weight is served by that weight tensor, with no upload.
  const In w{*run->lookup("w"), "w"};
  const DeviceTensor dw = run->dev_f32(w);
  EXPECT_EQ(dw.tensor, program->weights.tensors.at("w").tensor);
  EXPECT_EQ(run->stats.uploads, 0u);

  // A host i64 value that is no constant is uploaded as f32 and cached.
  const In h{Value::host_of(HostTensor::i64({5, -6}, {2})), "h"};
  // Two requests for the same name give the same tensor, uploaded once under the cache key
  // "h#f32": 2 values at 4 bytes are 8 bytes.
  const DeviceTensor d1 = run->dev_f32(h);
  const DeviceTensor d2 = run->dev_f32(h);
  EXPECT_EQ(d1.tensor, d2.tensor);
  EXPECT_EQ(d1.tensor->type, GGML_TYPE_F32);
  EXPECT_STREQ(ggml_get_name(d1.tensor), "in:h");
  EXPECT_EQ(run->cached("h")->tensor, d1.tensor);
  EXPECT_EQ(run->device_cache.count("h#f32"), 1u);
  EXPECT_EQ(run->stats.uploads, 1u);
  EXPECT_EQ(run->stats.upload, 8u);
  // Reading back through a flush confirms the i64 values arrived as f32.
  EXPECT_EQ(read(d1), (std::vector<float>{5, -6}));
  // The flush emptied the cache.
  EXPECT_FALSE(run->cached("h").has_value());

  // A call value that shadows a constant's name is not served by the weight.
  run->values.insert_or_assign("w", Value::staged_of(HostTensor::f32({8, 8, 8, 8}, {4})));
  // Once the name is shadowed by a call value, the result is a fresh upload rather than the weight
  // tensor.
  const DeviceTensor shadow = run->dev_f32(In{*run->lookup("w"), "w"});
  EXPECT_NE(shadow.tensor, program->weights.tensors.at("w").tensor);
  EXPECT_EQ(read(shadow), (std::vector<float>{8, 8, 8, 8}));
}

TEST_F(ServicesTest, UploadEncodings) {
  const HostTensor b = HostTensor::boolean({true, false, true}, {3});
  // A bool tensor is uploaded as f32 ones and zeros.
  const DeviceTensor db = run->upload(b, "b");
  EXPECT_EQ(db.tensor->type, GGML_TYPE_F32);
  EXPECT_EQ(read(db), (std::vector<float>{1, 0, 1}));

  // i64 values within the i32 range, including both extremes, are uploaded as I32; read back
  // converts them to float.
  const DeviceTensor di = run->upload(HostTensor::i64({-7, 2147483647, -2147483648LL}, {3}), "i");
  EXPECT_EQ(di.tensor->type, GGML_TYPE_I32);
  EXPECT_EQ(read(di), (std::vector<float>{-7, 2147483647.0f, -2147483648.0f}));

  // An i64 value outside the i32 range declines instead of losing its high bits.
  EXPECT_EQ(error_text([&] { run->upload(HostTensor::i64({1, 4294967296LL}, {2}), "big"); }),
            "unsupported: big: i64 value 4294967296 does not fit in i32");
  // The refused upload adds no entry; the earlier reads' flushes had emptied the list.
  EXPECT_TRUE(run->uploads.empty());
}

TEST_F(ServicesTest, ScalarsAreNeverShared) {
  Events ev;
  // Every scalar request makes a new tensor, even for an equal value; each is one 4-byte f32
  // upload named "in:scalar".
  const DeviceTensor a = run->scalar(1.5f);
  const DeviceTensor b = run->scalar(1.5f);
  EXPECT_NE(a.tensor, b.tensor);
  EXPECT_STREQ(ggml_get_name(a.tensor), "in:scalar");
  EXPECT_STREQ(ggml_get_name(b.tensor), "in:scalar");
  EXPECT_EQ(a.shape(), (Shape{1}));
  EXPECT_EQ(run->stats.uploads, 2u);
  EXPECT_EQ(run->uploads.size(), 2u);
  const auto ups = ev.with("upload");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0]->field("dtype")->value, "f32");
  EXPECT_EQ(ups[0]->field("bytes")->value, "4");
  EXPECT_EQ(read(a), (std::vector<float>{1.5f}));
}

TEST_F(ServicesTest, UploadRawChecksTheByteCount) {
  std::vector<std::uint8_t> bytes(12);
  const std::int32_t vals[3] = {4, -5, 6};
  std::memcpy(bytes.data(), vals, 12);
  // upload_raw takes raw bytes with an element type; 3 i32 values fill exactly 12 bytes.
  const DeviceTensor d = run->upload_raw(ir::DType::I32, {3}, bytes, "m");
  EXPECT_EQ(d.tensor->type, GGML_TYPE_I32);
  EXPECT_EQ(read(d), (std::vector<float>{4, -5, 6}));

  // 8 bytes for an f32 tensor of 3 elements, which needs 12, is refused.
  EXPECT_EQ(error_text([&] { run->upload_raw(ir::DType::F32, {3}, std::vector<std::uint8_t>(8), "m"); }),
            "internal: upload_raw m: 8 bytes for a f32 tensor [3] of 12 bytes");
  // I64 is refused on the device even when the byte count, 24, matches.
  EXPECT_EQ(error_text([&] { run->upload_raw(ir::DType::I64, {3}, std::vector<std::uint8_t>(24), "m"); }),
            "unsupported: i64 on device");
  EXPECT_TRUE(run->uploads.empty());
}

TEST_F(ServicesTest, HostParam) {
  const In s{Value::staged_of(HostTensor::f32({1}, {1})), "lo"};
  // A staged parameter is returned as its own host tensor, with no upload or readback.
  EXPECT_EQ(run->host_param(s, "clip min").get(), s.value.host().get());
  EXPECT_EQ(run->stats.uploads, 0u);
  const In d{Value::device_of(run->scalar(1)), "a"};
  // A parameter already on the device is refused with an internal error naming it.
  EXPECT_EQ(error_text([&] { run->host_param(d, "clip min"); }), "internal: clip min: parameter 'a' is on the device");
}

}  // namespace
