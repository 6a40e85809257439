#include "exec/transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml.h>

#include "capture.h"
#include "exec/run_support.h"
#include "host/tensor.h"

namespace {

using namespace quorvel::testing;
namespace ir = quorvel::ir;
namespace transfer = quorvel::exec::runtime::transfer;
using rt::In;
using rt::Ins;
using rt::Route;
using CallRun = rt::Run;

ir::Graph one_input_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("x")};
  return g;
}

struct FlushTest : ::testing::Test {
  void SetUp() override {
    program = compile(one_input_graph());
    run = std::make_unique<CallRun>(*program);
  }
  std::vector<float> staged_values(const std::string& name) {
    const Value& v = run->values.at(name);
    EXPECT_EQ(v.kind(), Value::Kind::Staged);
    return f32s(*v.host());
  }
  std::shared_ptr<quorvel::exec::program::Program> program;
  std::unique_ptr<CallRun> run;
};

TEST_F(FlushTest, NothingPendingDoesNothing) {
  run->values.insert_or_assign("h", Value::staged_of(HostTensor::f32({1}, {1})));
  Events ev;
  run->flush("idle");
  EXPECT_EQ(run->stats.flushes, 0u);
  EXPECT_TRUE(ev.records.empty());
}

TEST_F(FlushTest, UploadsWithoutReadersAreSkipped) {
  run->scalar(2.0f);
  Events ev;
  run->flush("uploads only");
  EXPECT_EQ(run->stats.flushes, 1u);
  EXPECT_EQ(ev.count("upload leaf unused by any node, skipped"), 1u);
  EXPECT_EQ(ev.field("flush", "inputs_set"), "0");
  EXPECT_EQ(ev.field("flush", "ggml_nodes"), "0");
  EXPECT_EQ(ev.field("flush", "reason"), "uploads only");
  EXPECT_TRUE(run->uploads.empty());
}

TEST_F(FlushTest, ResetsTheCallAndCountsReadBacks) {
  const DeviceTensor a = run->dev_f32(In{Value::staged_of(HostTensor::f32({1, 2, 3}, {3})), "a"});
  run->values.insert_or_assign("a", Value::device_of(a));
  run->values.insert_or_assign("b", Value::device_of(run->scalar(4)));
  ASSERT_GT(run->context_used(), 0u);
  run->flush("test");
  EXPECT_EQ(staged_values("a"), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(staged_values("b"), (std::vector<float>{4}));
  EXPECT_EQ(run->stats.flushes, 1u);
  EXPECT_EQ(run->stats.readbacks, 2u);
  EXPECT_EQ(run->stats.readback, 16u);
  EXPECT_TRUE(run->uploads.empty());
  EXPECT_TRUE(run->device_cache.empty());
  EXPECT_EQ(run->context_used(), 0u);
  EXPECT_EQ(ggml_graph_n_nodes(run->graph), 0);
}

TEST_F(FlushTest, PermutedViewIsReadBackInItsLogicalOrder) {
  const DeviceTensor d = run->upload(HostTensor::f32({0, 1, 2, 3, 4, 5}, {2, 3}), "t");
  const std::size_t perm[] = {1, 0};
  const DeviceTensor p = quorvel::exec::ggml::permute(run->ctx, d, perm);
  run->values.insert_or_assign("t", Value::device_of(p));
  run->flush("test");
  EXPECT_EQ(run->values.at("t").shape(), (Shape{3, 2}));
  EXPECT_EQ(staged_values("t"), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

TEST_F(FlushTest, FoldedRankFiveValueKeepsItsShape) {
  std::vector<float> v(12);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  const DeviceTensor d = run->upload(HostTensor::f32(v, {1, 2, 1, 3, 2}), "r5");
  EXPECT_EQ(d.rank, 5u);
  run->values.insert_or_assign("r5", Value::device_of(d));
  run->flush("test");
  EXPECT_EQ(run->values.at("r5").shape(), (Shape{1, 2, 1, 3, 2}));
  EXPECT_EQ(staged_values("r5"), v);
}

TEST_F(FlushTest, HalfAndIntegerTensorsAreConvertedOnTheDevice) {
  // f16 1.0, -2.5 and 0.25 as little-endian halves.
  const std::uint16_t halves[] = {0x3C00, 0xC100, 0x3400};
  std::vector<std::uint8_t> hb(6);
  std::memcpy(hb.data(), halves, 6);
  run->values.insert_or_assign("h", Value::device_of(run->upload_raw(ir::DType::F16, {3}, hb, "h")));
  const std::int32_t ints[] = {-3, 0, 70000};
  std::vector<std::uint8_t> ib(12);
  std::memcpy(ib.data(), ints, 12);
  run->values.insert_or_assign("i", Value::device_of(run->upload_raw(ir::DType::I32, {3}, ib, "i")));
  run->flush("test");
  EXPECT_EQ(staged_values("h"), (std::vector<float>{1.0f, -2.5f, 0.25f}));
  EXPECT_EQ(staged_values("i"), (std::vector<float>{-3, 0, 70000}));
  EXPECT_EQ(run->stats.readback, 24u);
}

TEST_F(FlushTest, ElementCountMismatchIsAnInternalError) {
  DeviceTensor d = run->upload(HostTensor::f32({1, 2, 3, 4, 5, 6}, {6}), "v");
  d.dims[0] = 4;
  run->values.insert_or_assign("v", Value::device_of(d));
  EXPECT_EQ(error_text([&] { run->flush("test"); }), "internal: v: device tensor of 6 elements for shape [4]");
}

TEST_F(FlushTest, EnsureHost) {
  const auto device_value = [&](const std::string& name, float v) {
    Value d = Value::device_of(run->scalar(v));
    run->values.insert_or_assign(name, d);
    return In{d, name};
  };
  // Only host values at the listed positions: no flush.
  Ins ins = {device_value("a", 1), In{Value::staged_of(HostTensor::f32({2}, {1})), "b"}, device_value("c", 3)};
  const std::size_t second[] = {1};
  run->ensure_host(ins, second, "test");
  EXPECT_EQ(run->stats.flushes, 0u);
  EXPECT_TRUE(ins[0]->value.is_device());

  // One listed device input: one flush, and every device input refreshed.
  const std::size_t first[] = {0, 7};
  run->ensure_host(ins, first, "test");
  EXPECT_EQ(run->stats.flushes, 1u);
  EXPECT_EQ(ins[0]->value.kind(), Value::Kind::Staged);
  EXPECT_EQ(ins[2]->value.kind(), Value::Kind::Staged);
  EXPECT_EQ(f32s(*ins[2]->value.host()), (std::vector<float>{3}));

  // A device input that is not a value of the call is lost.
  Ins ghost = {In{Value::device_of(run->scalar(5)), "ghost"}, device_value("d", 6)};
  const std::size_t both[] = {0, 1};
  EXPECT_EQ(error_text([&] { run->ensure_host(ghost, both, "test"); }), "internal: ghost lost in flush");
}

TEST(Demand, CountsNodesAndLeafsOnce) {
  ggml_init_params params{16 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6);
  ggml_tensor* b = ggml_add(ctx, a, a);
  ggml_tensor* c = ggml_reshape_2d(ctx, b, 3, 2);
  ggml_tensor* d = ggml_mul(ctx, b, b);
  ggml_tensor* roots[] = {c, d};
  const transfer::Demand got = transfer::demand(roots);
  EXPECT_EQ(got.nodes, 3u);  // b, c, d
  EXPECT_EQ(got.leafs, 1u);  // a
  ggml_free(ctx);
}

// ---- guards against the graph allocator and the graph size ----

// y = reshape(x + x) to [3, 2], read back while later nodes reuse memory:
// a = r + r, b = a + a (two reads of a: b cannot take a's memory in place).
TEST(FlushGuards, ReshapedValueReadsItsOwnData) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  rt::ScopedEmitter reshape(Route::Shape, &emit_reshape);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("r"), desc("b")};
  g.initializers["shape"] = std::make_shared<const HostTensor>(HostTensor::i64({3, 2}, {2}));
  g.nodes = {node("Add", "n1", {"x", "x"}, {"s"}), node("Reshape", "n2", {"s", "shape"}, {"r"}),
             node("Add", "n3", {"r", "r"}, {"a"}), node("Add", "n4", {"a", "a"}, {"b"})};
  auto p = compile(g);
  const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32({0, 1, 2, 3, 4, 5}, {2, 3})}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(stats.device_ops, 4u);
  EXPECT_EQ(stats.flushes, 1u);
  EXPECT_EQ(out[0].shape, (Shape{3, 2}));
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(f32s(out[1]), (std::vector<float>{0, 8, 16, 24, 32, 40}));
}

// Returns one of its inputs' device tensors unchanged: a resident weight
// becomes a device value of the call.
std::vector<Value> emit_pass_input1(quorvel::exec::emit::Context& run, const ir::Node&, const rt::Ins& in) {
  return {Value::device_of(run.dev_f32(*in.at(1)))};
}

TEST(FlushGuards, ResidentWeightsAreReadBackUntouched) {
  rt::ScopedEmitter nn(Route::Nn, &emit_pass_input1);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("h")};
  g.initializers["w"] = std::make_shared<const HostTensor>(HostTensor::f32({1, 2, 3, 4}, {2, 2}));
  g.nodes = {node("MatMul", "mm", {"x", "w"}, {"h"})};
  // The pre-transposed weight "w__T" is stored as f16 (the default).
  auto p = compile(g);
  const auto& wt = p->weights.tensors.at("w__T");
  ASSERT_EQ(wt.tensor->type, GGML_TYPE_F16);
  for (int call = 0; call < 2; ++call) {
    const auto out = p->run(owned({HostTensor::f32({1, 1}, {1, 2})}));
    EXPECT_EQ(f32s(out[0]), (std::vector<float>{1, 3, 2, 4}));
    EXPECT_EQ(wt.tensor->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
  }
}

// Adds `CHAIN` scale-by-one operations per node.
constexpr int CHAIN = 3000;
std::vector<Value> emit_chain(quorvel::exec::emit::Context& run, const ir::Node&, const rt::Ins& in) {
  const DeviceTensor x = run.dev_f32(*in.at(0));
  ggml_tensor* t = x.tensor;
  for (int k = 0; k < CHAIN; ++k) {
    quorvel::exec::ggml::ensure_room(run.ctx());
    t = ggml_scale(run.ctx(), t, 1.0f);
  }
  return {device(t, x.shape())};
}

TEST(FlushGuards, AFullContextFlushesBeforeTheNextDeviceNode) {
  rt::ScopedEmitter chain(Route::Binary, &emit_chain);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("v12")};
  for (int k = 1; k <= 12; ++k) {
    const std::string in = k == 1 ? "x" : "v" + std::to_string(k - 1);
    const std::string out = "v" + std::to_string(k);
    const std::string name = "n" + std::to_string(k);
    g.nodes.push_back(node("Neg", name, {in}, {out}));
  }
  auto p = compile(g);
  Events ev;
  const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32({1, -2, 3}, {3})}));
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{1, -2, 3}));
  const auto flushes = ev.with("flush");
  ASSERT_EQ(flushes.size(), 2u);
  // 28672 headers fit before the reserve: the tenth node finds nine
  // nodes' 27000 plus the upload, the eleventh is over.
  EXPECT_EQ(flushes[0]->field("reason")->value, "Neg(n11) device graph full");
  EXPECT_EQ(flushes[1]->field("reason")->value, "graph outputs");
  EXPECT_EQ(stats.device_ops, 12u);
}

// One node building more operations than a graph holds, without asking
// for room (the context has some slack beyond the graph's size).
std::vector<Value> emit_huge(quorvel::exec::emit::Context& run, const ir::Node&, const rt::Ins& in) {
  const DeviceTensor x = run.dev_f32(*in.at(0));
  ggml_tensor* t = x.tensor;
  for (int k = 0; k < 32800; ++k) {
    if (ggml_used_mem(run.ctx()) + 2 * ggml_tensor_overhead() > ggml_get_mem_size(run.ctx()))
      throw quorvel::error::Error::internal("test emitter ran out of context");
    t = ggml_scale(run.ctx(), t, 1.0f);
  }
  return {device(t, x.shape())};
}

TEST(FlushGuards, AGraphBeyondItsSizeIsRefused) {
  rt::ScopedEmitter huge(Route::Binary, &emit_huge);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.nodes = {node("Neg", "n1", {"x"}, {"y"})};
  auto p = compile(g);
  EXPECT_EQ(error_text([&] { p->run(owned({HostTensor::f32({1}, {1})})); }),
            "ggml: device graph of 32800 nodes and 1 leafs exceeds 32768 (graph outputs)");
}

// The scheduler (here for profiling) is made anew, larger, for a graph it
// has no room for, and keeps that size.
TEST(FlushGuards, TheSchedulerGrowsForALargerGraph) {
  // CHAIN operations: more nodes than the scheduler starts with room for.
  rt::ScopedEmitter chain(Route::Binary, &emit_chain);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.nodes = {node("Neg", "n1", {"x"}, {"y"})};
  auto o = cpu_options();
  o.profile = true;
  auto p = compile(g, o);
  ASSERT_EQ(p->galloc, nullptr);
  Events ev;
  for (int i = 0; i < 2; ++i) {
    const auto out = p->run(owned({HostTensor::f32({1, -2, 3}, {3})}));
    EXPECT_EQ(f32s(out.at(0)), (std::vector<float>{1, -2, 3}));
  }
  EXPECT_EQ(ev.count("scheduler grown"), 1u);
  EXPECT_GE(p->backend->scheduler_size(), 3001u);
  EXPECT_LE(p->backend->scheduler_size(), quorvel::exec::backend::SCHED_MAX_SIZE);
}

// The graph allocator's buffer stays between calls of the same size and is
// handed back after a call that needs far less than a large buffer.
TEST(FlushGuards, ALargeGraphBufferGoesAfterAMuchSmallerCall) {
  ir::Graph g;
  g.inputs = {desc("a"), desc("b")};
  g.outputs = {desc("y")};
  ir::Node sum = node("ReduceSum", "sum", {"s"}, {"y"});
  sum.attrs["axes"] = ir::Attr::of_ints({1});
  sum.attrs["keepdims"] = ir::Attr::of_int(0);
  g.nodes = {node("Add", "add", {"a", "b"}, {"s"}), sum};
  auto p = compile(g);
  ASSERT_NE(p->galloc, nullptr);
  const auto call = [&](std::size_t n) {
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<float>(i % 4);
      b[i] = 1.0f;
    }
    const auto [out, stats] = run_with_stats(*p, owned({HostTensor::f32(a, {n, 1}), HostTensor::f32(b, {1, n})}));
    EXPECT_EQ(stats.fallbacks, 0u);
    const std::vector<float> y = f32s(out.at(0));
    EXPECT_EQ(y.size(), n);
    for (std::size_t i = 0; i < y.size() && i < 8; ++i) EXPECT_EQ(y[i], static_cast<float>(n * (i % 4 + 1))) << i;
    return ggml_gallocr_get_buffer_size(p->galloc.get(), 0);
  };
  // A [9000, 9000] sum in place of the repeated operand: 324 MB.
  const std::size_t big = call(9000);
  EXPECT_GE(big, std::size_t{9000} * 9000 * sizeof(float));
  const ggml_gallocr* allocator = p->galloc.get();
  EXPECT_EQ(call(9000), big);
  EXPECT_EQ(p->galloc.get(), allocator);
  EXPECT_LT(call(300), std::size_t{1} << 20);
  // The graph kept after that call for the next ones of its shape lived in
  // the buffer handed back: it is built again, then reused.
  EXPECT_LT(call(300), std::size_t{1} << 20);
  EXPECT_LT(call(300), std::size_t{1} << 20);
  EXPECT_LT(call(200), std::size_t{1} << 20);
}

}  // namespace
