#include "exec/passes/fusion.h"

#include <gtest/gtest.h>

#include <limits>

#include "capture.h"
#include "error.h"
#include "exec/passes/graphs.h"

namespace {

namespace fu = quorvel::exec::fusion;
namespace ir = quorvel::ir;
using quorvel::host::tensor::HostTensor;
using quorvel::testing::Events;
using quorvel::testing::graphs::Builder;

TEST(Near, ToleranceScalesOnlyAboveOne) {
  struct Case {
    double value, target;
    bool near;
  };
  const Case cases[] = {
      {1.41433, 1.4142135623730951, true},  {0.70722, 0.7071067811865476, false},
      {0.50009, 0.5, true},                 {0.50011, 0.5, false},
      {1.99985, 2.0, true},                 {2.00025, 2.0, false},
      {std::numeric_limits<double>::quiet_NaN(), 0.5, false},
      // f16-rounded constants: sqrt(2) misses, 1/sqrt(2) is near.
      {1.4140625, 1.4142135623730951, false}, {0.70703125, 0.7071067811865476, true},
  };
  for (const Case& c : cases) EXPECT_EQ(fu::near(c.value, c.target), c.near) << c.value << " ~ " << c.target;
}

TEST(ConstScalar, OneElementInitializersOnly) {
  Builder b;
  b.scalar("half", 0.5f, {1, 1});
  b.scalar("pair", 0.5f, {2});
  b.constant("yes", HostTensor::boolean({true}, {}));
  b.constant("i", HostTensor::i64({3}, {1}));
  b.node("Relu", "r", {"x"}, {"computed"});
  EXPECT_EQ(fu::const_scalar(b.g, "half"), 0.5);
  EXPECT_EQ(fu::const_scalar(b.g, "pair"), std::nullopt);
  EXPECT_EQ(fu::const_scalar(b.g, "yes"), 1.0);
  EXPECT_EQ(fu::const_scalar(b.g, "i"), 3.0);
  EXPECT_EQ(fu::const_scalar(b.g, "computed"), std::nullopt);
  EXPECT_EQ(fu::const_scalar(b.g, ""), std::nullopt);
}

TEST(MeanAxis, SingleKeptAxisFromAttributeOrConstant) {
  Builder b;
  b.constant("two", HostTensor::i64({2}, {1}));
  auto& plain = b.node("ReduceMean", "a", {"x"}, {"a"});
  plain.attrs.insert_or_assign("axes", ir::Attr::of_ints({-1}));
  auto& two_axes = b.node("ReduceMean", "b", {"x"}, {"b"});
  two_axes.attrs.insert_or_assign("axes", ir::Attr::of_ints({1, 2}));
  auto& noop = b.node("ReduceMean", "c", {"x"}, {"c"});
  noop.attrs.insert_or_assign("axes", ir::Attr::of_ints({-1}));
  noop.set_attr_i("noop_with_empty_axes", 1);
  auto& dropped = b.node("ReduceMean", "d", {"x"}, {"d"});
  dropped.attrs.insert_or_assign("axes", ir::Attr::of_ints({-1}));
  dropped.set_attr_i("keepdims", 0);
  b.node("ReduceMean", "e", {"x", "two"}, {"e"});
  b.node("ReduceMean", "f", {"x"}, {"f"});
  b.node("ReduceSum", "g", {"x", "two"}, {"g"});
  const std::optional<std::int64_t> want[] = {-1, std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt,
                                              std::nullopt};
  for (std::size_t i = 0; i < b.g.nodes.size(); ++i)
    EXPECT_EQ(fu::mean_axis(b.g, b.g.nodes[i]), want[i]) << b.g.nodes[i].name;
}

TEST(Splice, NewNodeTakesTheFirstOrTheLastPlace) {
  auto names = [](const ir::Graph& g) {
    std::string s;
    for (const auto& n : g.nodes) s += n.name + " ";
    return s;
  };
  Builder b;
  for (int i = 0; i < 6; ++i) b.node("Relu", std::to_string(i), {}, {});
  ir::Graph first = b.g, last = b.g;
  fu::splice(first, {3, 1, 4, 3}, ir::Node::make("New", "new", {}, {}));
  fu::splice_at_last(last, {3, 1, 4}, ir::Node::make("New", "new", {}, {}));
  EXPECT_EQ(names(first), "0 new 2 5 ");
  EXPECT_EQ(names(last), "0 2 new 5 ");
  ir::Graph bad = b.g;
  EXPECT_THROW(fu::splice(bad, {2, 9}, ir::Node::make("New", "new", {}, {})), quorvel::error::Error);
  EXPECT_THROW(fu::splice(bad, {}, ir::Node::make("New", "new", {}, {})), quorvel::error::Error);
  EXPECT_EQ(names(bad), names(b.g));
}

TEST(PruneDeadNodes, RemovesUnreadChainsAndKeepsOutputsAndCaptures) {
  Builder b;
  b.output("kept");
  b.node("Relu", "a", {"x"}, {"a"});
  b.node("Relu", "b", {"a"}, {"b"});
  b.node("Relu", "c", {"b"}, {"c"});  // read by nobody: c, then b, then a go
  b.node("Relu", "k", {"x"}, {"kept"});
  b.node("Relu", "cap", {"x"}, {"captured"});
  b.node("Relu", "none", {"x"}, {});
  Builder body;
  body.node("Relu", "inner", {"captured"}, {"z"});
  body.output("z");
  b.node("If", "if", {"cond"}, {"kept2"}).attrs.insert_or_assign(
      "then_branch", ir::Attr::of_graph(std::make_shared<ir::Graph>(body.g)));
  b.output("kept2");
  Events ev;
  EXPECT_EQ(fu::prune_dead_nodes(b.g), 4u);
  EXPECT_EQ(ev.field("dead nodes pruned", "removed"), "4");
  std::vector<std::string> left;
  for (const auto& n : b.g.nodes) left.push_back(n.name);
  EXPECT_EQ(left, (std::vector<std::string>{"k", "cap", "if"}));
  ev.clear();
  EXPECT_EQ(fu::prune_dead_nodes(b.g), 0u);
  EXPECT_EQ(ev.count("dead nodes pruned"), 0u);
}

TEST(NegInfFill, VeryNegativeInitializersAndConstantOfShape) {
  Builder b;
  b.scalar("big", -1e38f, {2, 2});
  b.scalar("inf", -std::numeric_limits<float>::infinity());
  b.constant("one_short", HostTensor::f32({-1e38f, -1e29f}, {2}));
  b.constant("empty", HostTensor::f32({}, {0}));
  b.node("ConstantOfShape", "cos", {"shape"}, {"cos"})
      .attrs.insert_or_assign("value", ir::Attr::of_tensor(std::make_shared<const HostTensor>(
                                           HostTensor::f32({-std::numeric_limits<float>::infinity()}, {1}))));
  b.node("Relu", "r", {"x"}, {"computed"});
  EXPECT_TRUE(fu::is_neg_inf_fill(b.g, "big"));
  EXPECT_TRUE(fu::is_neg_inf_fill(b.g, "inf"));
  EXPECT_TRUE(fu::is_neg_inf_fill(b.g, "cos"));
  EXPECT_FALSE(fu::is_neg_inf_fill(b.g, "one_short"));
  EXPECT_FALSE(fu::is_neg_inf_fill(b.g, "empty"));
  EXPECT_FALSE(fu::is_neg_inf_fill(b.g, "computed"));
}

}  // namespace
