/*
 * Tests the compute record that Provider::Compile builds for one fused Relu node, calling it
 * through its function-table slots against the fake ONNX Runtime. SetUp compiles the graph into
 * `info`, and TearDown releases the record, then the provider, then restores the default fake
 * table. Each test fills an OrtKernelContext, calls Compute through the `compute` helper, which
 * turns the status into text, and checks the outputs written into the context and the "compute
 * done" event that Events captured.
 */
#include "capture.h"
#include "ep/compute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ep/provider.h"
#include "logging.h"
#include "ort/fake_ort.h"

namespace {

using quorvel::ep::compute::ComputeInfo;
using quorvel::ep::provider::Provider;

using quorvel::testing::Events;

// A provider that compiled y = Relu(x) for x of shape [3].
class Compute : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::capture();
    p = Provider::create("ggml", nullptr, nullptr);
    OrtValueInfo* x = b.info("x", 1, {3});
    OrtValueInfo* y = b.info("y", 1, {3});
    const OrtGraph* g = &b.graph({&b.node("Relu", "relu", {x}, {y})}, {x}, {y});
    const OrtNode* fused = &b.node("", "fused", {}, {});
    // Compile takes parallel arrays of graphs and fused nodes with a count of one and fills
    // `info`. It accepts nullptr for the EP-context node array.
    OrtStatus* st = p->Compile(p, &g, &fused, 1, &info, nullptr);
    // A fatal failure here ends SetUp and skips the test body, but gtest still runs TearDown, so
    // the record may be null there.
    ASSERT_EQ(st, nullptr) << st->msg;
    // The negative element makes Relu's clamp visible: [-1, 0.5, 2] becomes [0, 0.5, 2].
    input = fake::tensor_f32({3}, {-1.0f, 0.5f, 2.0f});
  }
  void TearDown() override {
    ComputeInfo::release(info);
    Provider::release(p);
    fake::install();
  }

  // Calls Compute; returns the status text ("" for success).
  std::string compute(OrtKernelContext& ctx) {
    OrtStatus* st = info->Compute(info, nullptr, &ctx);
    const std::string text = st ? st->msg : "";
    // The helper owns the returned status and frees it once the message is copied.
    delete st;
    return text;
  }

  Provider* p = nullptr;
  OrtNodeComputeInfo* info = nullptr;
  fake::Builder b;
  OrtValue input;
};

TEST_F(Compute, RunsTheProgramAndWritesTheOutputs) {
  OrtKernelContext ctx;
  ctx.inputs = {&input};
  ctx.output_count = 1;
  Events ev;
  EXPECT_EQ(compute(ctx), "");
  float y[3];
  std::memcpy(y, ctx.outputs.at(0)->data.data(), sizeof y);
  EXPECT_EQ(std::vector<float>(y, y + 3), (std::vector<float>{0.0f, 0.5f, 2.0f}));
  // The first call on a fresh record is run 0, and the span text names both the compute and that
  // run number.
  const auto* done = ev.last("compute done");
  ASSERT_NE(done, nullptr);
  EXPECT_NE(done->spans.find("compute"), std::string::npos) << done->spans;
  EXPECT_NE(done->spans.find("run=0"), std::string::npos) << done->spans;
  // The logged read, run and write phases must add up to the logged total within 0.02 ms.
  const double read = std::stod(done->field("read_ms")->value), run = std::stod(done->field("run_ms")->value),
               write = std::stod(done->field("write_ms")->value), total = std::stod(done->field("total_ms")->value);
  EXPECT_NEAR(read + run + write, total, 0.02);
}

TEST_F(Compute, RunNumbersCountFailedCallsToo) {
  OrtKernelContext bad;  // no inputs: the program wants one
  bad.output_count = 1;
  Events ev;
  // A failed call still uses up a run number but logs no "compute done", so the next successful
  // call is run 1 and the counter reaches 2.
  EXPECT_EQ(compute(bad), "shape: 0 inputs given, graph has 1");
  EXPECT_EQ(ev.last("compute done"), nullptr);
  OrtKernelContext good;
  good.inputs = {&input};
  good.output_count = 1;
  EXPECT_EQ(compute(good), "");
  EXPECT_NE(ev.last("compute done")->spans.find("run=1"), std::string::npos);
  EXPECT_EQ(ComputeInfo::from(info)->runs.load(), 2u);
}

TEST_F(Compute, OutputCountMismatchWritesNothing) {
  OrtKernelContext ctx;
  ctx.inputs = {&input};
  ctx.output_count = 3;
  // The output count is checked before any output is created, so the context's outputs stay empty.
  EXPECT_EQ(compute(ctx), "internal: program produced 1 outputs, node has 3");
  EXPECT_TRUE(ctx.outputs.empty());
}

TEST_F(Compute, StateIsTheRecordItself) {
  void* state = nullptr;
  // CreateState hands back the record itself as the state, and ReleaseState does not free it,
  // because Compute below still works.
  EXPECT_EQ(info->CreateState(info, nullptr, &state), nullptr);
  EXPECT_EQ(state, info);
  info->ReleaseState(info, state);
  ComputeInfo::release(nullptr);
  OrtKernelContext ctx;
  ctx.inputs = {&input};
  ctx.output_count = 1;
  // Compute ignores the state pointer and works from the record, so even an arbitrary address
  // succeeds.
  OrtStatus* st = info->Compute(info, reinterpret_cast<void*>(0x1234), &ctx);
  EXPECT_EQ(st, nullptr);
}

}  // namespace
