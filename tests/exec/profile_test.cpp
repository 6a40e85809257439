/*
 * Tests the profiler that times ggml graph nodes and turns the timings into log reports. The
 * callback is called twice per node, first with true to announce it and then with false to observe
 * it, and it adds the time between those calls to totals by op and by op-and-shape in a
 * ProfileState. rows sorts those totals slowest first and formats them, and list_text joins the
 * rows into one quoted list. compute_profiled runs a scheduler graph with this callback and then
 * logs one report of the reason, the total and the by-op rows, and a second report of the top
 * shapes.
 */
#include "exec/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "capture.h"
#include "exec/run_support.h"

namespace {

using namespace quorvel::testing;
namespace profile = quorvel::exec::profile;
namespace ir = quorvel::ir;
using rt::Route;

TEST(ProfileRows, SlowestFirstWithTwoDecimals) {
  // Each row is the key, then the ms with two decimals, then the count, sorted by ms in descending
  // order, so {6.0, 3} under MUL_MAT becomes "MUL_MAT 6.00ms x3" and comes ahead of ADD.
  const std::unordered_map<std::string, profile::Totals> by_op = {{"ADD", {0.5, 1}}, {"MUL_MAT", {6.0, 3}}};
  EXPECT_EQ(profile::rows(by_op, 100), (std::vector<std::string>{"MUL_MAT 6.00ms x3", "ADD 0.50ms x1"}));
  EXPECT_EQ(profile::rows({}, 12), std::vector<std::string>{});
}

TEST(ProfileRows, LimitKeepsTheSlowest) {
  std::unordered_map<std::string, profile::Totals> by_shape;
  // The key with index i gets i ms, and TOP_SHAPES keeps 12 rows, so the kept rows run from 19
  // down to 8.
  for (int i = 0; i < 20; ++i) by_shape["OP ne=[" + std::to_string(i) + ",1,1,1]"] = {static_cast<double>(i), 1};
  const auto rows = profile::rows(by_shape, profile::TOP_SHAPES);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front(), "OP ne=[19,1,1,1] 19.00ms x1");
  EXPECT_EQ(rows.back(), "OP ne=[8,1,1,1] 8.00ms x1");
}

TEST(ProfileRows, ListText) {
  EXPECT_EQ(profile::list_text({}), "[]");
  // Each row is quoted, and any quote inside a row is escaped with a backslash.
  EXPECT_EQ(profile::list_text({"ADD 0.50ms x1", "say \"hi\""}), "[\"ADD 0.50ms x1\", \"say \\\"hi\\\"\"]");
}

TEST(ProfileRows, Millis) {
  EXPECT_DOUBLE_EQ(profile::millis(std::chrono::nanoseconds(1500000)), 1.5);
  EXPECT_DOUBLE_EQ(profile::millis(std::chrono::nanoseconds(2000000001)), 2000.000001);
}

struct CallbackTest : ::testing::Test {
  void SetUp() override {
    // no_alloc is true, so the context holds tensor headers only, with room for 16 of them; the
    // labels need shapes and no data.
    ggml_init_params params{16 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(params);
    a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4096);
    b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 7);
    // mul_mat of an 8x4096 tensor and an 8x7 tensor gives ne [4096,7], which is the shape the
    // label test expects.
    mm = ggml_mul_mat(ctx, a, b);
    add1 = ggml_add(ctx, b, b);
    add2 = ggml_add(ctx, a, a);
  }
  void TearDown() override { ggml_free(ctx); }
  ggml_context* ctx = nullptr;
  ggml_tensor *a, *b, *mm, *add1, *add2;
};

TEST_F(CallbackTest, Label) {
  EXPECT_EQ(profile::label(mm), "MUL_MAT ne=[4096,7,1,1]");
  EXPECT_EQ(profile::label(add1), "ADD ne=[8,7,1,1]");
}

TEST_F(CallbackTest, TimesAnnouncedNodesOnly) {
  profile::ProfileState st;
  // An observation without announcement is ignored.
  EXPECT_TRUE(profile::callback(mm, false, &st));
  EXPECT_TRUE(st.by_op.empty());

  EXPECT_TRUE(profile::callback(mm, true, &st));
  ASSERT_TRUE(st.pending.has_value());
  EXPECT_EQ(st.pending->second, "MUL_MAT ne=[4096,7,1,1]");
  EXPECT_TRUE(profile::callback(mm, false, &st));
  EXPECT_FALSE(st.pending.has_value());

  // A second announcement replaces a pending one.
  EXPECT_TRUE(profile::callback(add2, true, &st));
  EXPECT_TRUE(profile::callback(add1, true, &st));
  EXPECT_TRUE(profile::callback(add1, false, &st));
  EXPECT_TRUE(profile::callback(add2, true, &st));
  EXPECT_TRUE(profile::callback(add2, false, &st));

  EXPECT_EQ(st.by_op.at("MUL_MAT").count, 1u);
  EXPECT_EQ(st.by_op.at("ADD").count, 2u);
  EXPECT_EQ(st.by_shape.size(), 3u);
  EXPECT_EQ(st.by_shape.at("ADD ne=[8,7,1,1]").count, 1u);
  EXPECT_EQ(st.by_shape.at("ADD ne=[8,4096,1,1]").count, 1u);
  EXPECT_GE(st.by_op.at("ADD").ms, 0.0);
}

TEST(ComputeProfiled, FlushesGoThroughTheSchedulerAndReport) {
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  auto o = cpu_options();
  o.profile = true;
  auto p = compile(add_graph(), o);
  // With profiling on, the program has no graph allocator and runs through the scheduler.
  ASSERT_EQ(p->galloc, nullptr);
  Events ev;
  const auto out = p->run(owned({HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})}));
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{3, 6, 9, 12, 15, 18}));

  const auto reports = ev.with("profile");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]->target, "quorvel::exec::profile");
  EXPECT_EQ(reports[0]->level, quorvel::logging::Level::Info);
  ASSERT_EQ(reports[0]->fields.size(), 3u);
  EXPECT_EQ(reports[0]->fields[0].name, "reason");
  EXPECT_EQ(reports[0]->fields[0].value, "graph outputs");
  EXPECT_EQ(reports[0]->fields[1].name, "total_ms");
  const std::string total = reports[0]->fields[1].value;
  // The total has two decimals: from the '.' to the end of the string is three characters.
  EXPECT_EQ(total.size() - total.find('.'), 3u) << total;
  EXPECT_EQ(reports[0]->fields[2].name, "by_op");
  EXPECT_EQ(reports[0]->fields[2].value.rfind("[\"ADD ", 0), 0u) << reports[0]->fields[2].value;
  EXPECT_NE(reports[0]->fields[2].value.find("ms x2\"]"), std::string::npos) << reports[0]->fields[2].value;
  ASSERT_EQ(reports[1]->fields.size(), 1u);
  EXPECT_EQ(reports[1]->fields[0].name, "top_shapes");
  EXPECT_EQ(reports[1]->fields[0].value.rfind("[\"ADD ne=[3,2,1,1] ", 0), 0u) << reports[1]->fields[0].value;

  // The scheduler path reports its placement and splits.
  EXPECT_EQ(ev.field("ggml backend placement", "placement"), "{\"CPU:ADD\": 2}");
  EXPECT_EQ(ev.count("scheduler"), 1u);
}

TEST(ComputeProfiled, EmptyGraphStillReports) {
  auto backend = cpu_backend();
  ggml_init_params params{ggml_graph_overhead() + ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  // The scheduler is reset and the empty graph is allocated before compute_profiled runs it.
  ggml_backend_sched_reset(backend->sched.get());
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(backend->sched.get(), graph));
  Events ev;
  EXPECT_EQ(profile::compute_profiled(backend->sched.get(), graph, "empty"), GGML_STATUS_SUCCESS);
  const auto reports = ev.with("profile");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]->field("reason")->value, "empty");
  // An empty graph still gives both reports, each with an empty list.
  EXPECT_EQ(reports[0]->field("by_op")->value, "[]");
  EXPECT_EQ(reports[1]->field("top_shapes")->value, "[]");
  ggml_backend_sched_reset(backend->sched.get());
  ggml_free(ctx);
}

}  // namespace
