/*
 * Exercises the fusion helpers and passes on small graphs put together with Builder. Each helper
 * is checked directly on hand-made constants and nodes: the tolerance check, reading a constant
 * scalar or a mean axis, splicing, pruning and spotting negative fills. The four fusion passes
 * then run, in fuse_all's order, over GELU, layer-norm, attention and dynamically quantised MatMul
 * chains built by the helper functions. Chains whose constants would raise the result's rank or
 * change its element type must see zero rewrites and an unchanged op list. Chains whose constants
 * leave the shape alone must fuse exactly once and, run on the host evaluator, give the same
 * values.
 */
#include "exec/passes/fusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "capture.h"
#include "error.h"
#include "exec/passes/graphs.h"

namespace {

namespace fu = quorvel::exec::fusion;
namespace gr = quorvel::testing::graphs;
namespace ir = quorvel::ir;
using quorvel::host::tensor::Bool8;
using quorvel::host::tensor::Data;
using quorvel::host::tensor::HostTensor;
using quorvel::testing::Events;
using quorvel::testing::graphs::Builder;
using quorvel::testing::graphs::Shape;

// The cases bracket the bound. A difference of 9e-5 from 0.5 passes and one of 1.1e-4 fails. Near
// 2.0, a difference of 1.5e-4 passes and one of 2.5e-4 fails, so the allowance widens only once
// the target is above one. NaN is never near.
TEST(Near, ToleranceScalesOnlyAboveOne) {
  struct Case {
    double value, target;
    bool near;
  };
  // At sqrt(2), the f16 value 1.4140625 is about 1.5e-4 off, which is past the slightly widened
  // allowance. The value 0.70703125 is about 7.8e-5 off 1/sqrt(2), which is inside the fixed one.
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

// A constant counts as a scalar when it holds exactly one element, whatever its rank. So [1, 1]
// reads as 0.5, a boolean true as 1.0 and an i64 3 as 3.0. Two elements, a node's output or an
// empty name give nullopt.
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

// An axis comes back only for a ReduceMean with exactly one axis, keepdims left on and no
// noop_with_empty_axes flag. The axis may come from the axes attribute or from a constant second
// input, and it is returned as written, so -1 stays -1.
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
  // Indexed in node order a to g. Only a (attribute -1) and e (constant input 2) give an axis.
  // Node f has no axes at all, and g is a ReduceSum.
  const std::optional<std::int64_t> want[] = {-1, std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt,
                                              std::nullopt};
  for (std::size_t i = 0; i < b.g.nodes.size(); ++i)
    EXPECT_EQ(fu::mean_axis(b.g, b.g.nodes[i]), want[i]) << b.g.nodes[i].name;
}

// splice removes the listed nodes and puts the new one where the earliest of them stood;
// splice_at_last puts it where the latest stood. Indices may repeat. Removing {3, 1, 4} from nodes
// 0 to 5 leaves 0 2 5. The new node then takes index 1, before 2, or the place of index 4, before
// 5.
TEST(Splice, NewNodeTakesTheFirstOrTheLastPlace) {
  auto names = [](const ir::Graph& g) {
    std::string s;
    for (const auto& n : g.nodes) s += n.name + " ";
    return s;
  };
  Builder b;
  for (int i = 0; i < 6; ++i) b.node("Relu", std::to_string(i), {}, {});
  // Two copies, so both splices start from the same six nodes.
  ir::Graph first = b.g, last = b.g;
  fu::splice(first, {3, 1, 4, 3}, ir::Node::make("New", "new", {}, {}));
  fu::splice_at_last(last, {3, 1, 4}, ir::Node::make("New", "new", {}, {}));
  EXPECT_EQ(names(first), "0 new 2 5 ");
  EXPECT_EQ(names(last), "0 2 new 5 ");
  ir::Graph bad = b.g;
  // An index past the end or an empty list throws and leaves the graph as it was, which the name
  // comparison below confirms.
  EXPECT_THROW(fu::splice(bad, {2, 9}, ir::Node::make("New", "new", {}, {})), quorvel::error::Error);
  EXPECT_THROW(fu::splice(bad, {}, ir::Node::make("New", "new", {}, {})), quorvel::error::Error);
  EXPECT_EQ(names(bad), names(b.g));
}

// Removal repeats until nothing changes: once c is gone b is unread, then a is, and "none", having
// no outputs, goes too, four in all. Node k feeds a graph output and "if" feeds kept2. Node cap
// stays only because its output is read inside the If's then branch.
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
  // ev gathers what the pass reports, so the count can be read back as the removed field.
  Events ev;
  EXPECT_EQ(fu::prune_dead_nodes(b.g), 4u);
  EXPECT_EQ(ev.field("dead nodes pruned", "removed"), "4");
  std::vector<std::string> left;
  for (const auto& n : b.g.nodes) left.push_back(n.name);
  EXPECT_EQ(left, (std::vector<std::string>{"k", "cap", "if"}));
  // A second run over the pruned graph finds nothing and reports no event at all, rather than one
  // with zero removed.
  ev.clear();
  EXPECT_EQ(fu::prune_dead_nodes(b.g), 0u);
  EXPECT_EQ(ev.count("dead nodes pruned"), 0u);
}

// These count as a fill: -1e38 across [2, 2], a scalar -inf, and a ConstantOfShape whose value is
// -inf. These do not: one_short, because one of its elements is only -1e29; an empty tensor; and a
// value computed by a node.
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

// ---- every fusion keeps the shape and element type of what it replaces ----

// The passes as compilation runs them; returns the number of rewrites.
std::size_t fuse_all(ir::Graph& g) {
  // Each pass returns its own rewrite count, so a sum of zero means no pass changed the graph and
  // one means exactly one chain was fused.
  return fu::fuse_dynamic_quant_matmul(g) + fu::fuse_gelu(g) + fu::fuse_layer_norm(g) + fu::fuse_attention(g);
}

// y = 0.5 * x * (1 + erf(x / sqrt2)) in form (x * (1 + erf)) * 0.5, with
// the divisor, the addend and the factor of the given shapes.
void gelu(Builder& b, Shape div, Shape add = {}, Shape half = {}) {
  // With every shape {}, each constant is a scalar. A non-empty shape can broadcast u, a or y up
  // to its rank, and the keep cases vary exactly that.
  b.scalar("sqrt2", 1.41421356f, div).scalar("one", 1.0f, add).scalar("half", 0.5f, half);
  b.node("Div", "pre", {"x", "sqrt2"}, {"u"});
  b.node("Erf", "erf", {"u"}, {"e"});
  b.node("Add", "add", {"e", "one"}, {"a"});
  b.node("Mul", "m1", {"a", "x"}, {"p"});
  b.node("Mul", "m2", {"p", "half"}, {"y"});
}

// Layer normalisation of x over its last axis, with the exponent and epsilon
// of the given shapes.
void layer_norm(Builder& b, Shape two, Shape eps) {
  // gamma's 32 elements match the last axis of the [8, 32] inputs the cases use. Both ReduceMeans
  // keep the default keepdims, so mu and v are [8, 1].
  b.scalar("two", 2.0f, two).scalar("eps", 1e-5f, eps).constant("gamma", gr::wave({32}, 0.5f));
  b.node("ReduceMean", "mean", {"x"}, {"mu"}).attrs.insert_or_assign("axes", ir::Attr::of_ints({-1}));
  b.node("Sub", "sub", {"x", "mu"}, {"d"});
  b.node("Pow", "sq", {"d", "two"}, {"d2"});
  b.node("ReduceMean", "var", {"d2"}, {"v"}).attrs.insert_or_assign("axes", ir::Attr::of_ints({-1}));
  b.node("Add", "addeps", {"v", "eps"}, {"ve"});
  b.node("Sqrt", "sqrt", {"ve"}, {"sd"});
  b.node("Div", "div", {"d", "sd"}, {"n"});
  b.node("Mul", "gmul", {"n", "gamma"}, {"y"});
}

// Softmax(MatMul(q, kt) * scale [masked by Where(cond, s, fill)]) @ v, with
// a scale and a fill of the given shapes (no Where without a fill shape).
void attention(Builder& b, Shape scale, std::optional<Shape> fill = std::nullopt) {
  // Scores are q [.., M, K] times kt [.., K, N]. When a fill shape is given, Where puts the fill
  // wherever cond is false, before the softmax.
  b.scalar("scale", 0.125f, scale);
  b.node("MatMul", "scores", {"q", "kt"}, {"s0"});
  b.node("Mul", "scaled", {"s0", "scale"}, {"s1"});
  std::string cur = "s1";
  if (fill) {
    b.scalar("fill", -std::numeric_limits<float>::infinity(), *fill);
    b.node("Where", "mask", {"cond", "s1", "fill"}, {"s2"});
    cur = "s2";
  }
  b.node("Softmax", "sm", {cur}, {"p"});
  b.node("MatMul", "values", {"p", "v"}, {"y"});
}

// The dynamically quantised product of x [.., 4] with an 8-bit B [4, 3]:
// Mul(Cast(MatMulInteger(xq, B, xz[, Bz])), Mul(xs, ws)), weight scale and
// zero point (when given) of the given shapes.
void int8_chain(Builder& b, Shape ws, std::optional<Shape> bz = std::nullopt) {
  // B's twelve bytes make a [4, 3] weight, so the product y has three columns.
  std::vector<std::uint8_t> bv(12);
  for (std::size_t i = 0; i < bv.size(); ++i) bv[i] = static_cast<std::uint8_t>((i * 37 + 11) % 256);
  b.constant("B", HostTensor(Data(std::move(bv)), {4, 3}));
  // Every weight-scale element is 0.02, and numel_of sizes the buffer to the requested shape (one
  // element for {}).
  b.constant("ws", HostTensor::f32(std::vector<float>(quorvel::host::tensor::numel_of(ws), 0.02f), ws));
  b.node("DynamicQuantizeLinear", "dq", {"x"}, {"xq", "xs", "xz"});
  std::vector<std::string_view> mi = {"xq", "B", "xz"};
  if (bz) {
    b.constant("bz", HostTensor(Data(std::vector<std::uint8_t>(quorvel::host::tensor::numel_of(*bz), 128)), *bz));
    mi.push_back("bz");
  }
  b.node("MatMulInteger", "mi", mi, {"i"});
  b.node("Cast", "cast", {"i"}, {"f"}).set_attr_i("to", 1);
  b.node("Mul", "scale", {"xs", "ws"}, {"sc"});
  b.node("Mul", "m", {"f", "sc"}, {"y"});
}

// Element i is false when i % 5 == 3, which masks indices 3, 8 and 13. That is one cell in each of
// rows 0, 2 and 3 and none in row 1, so no row of scores is entirely replaced by the fill.
HostTensor cond44() {
  std::vector<Bool8> m(16);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = (i % 5) != 3;
  return HostTensor::boolean(std::move(m), {4, 4});
}

HostTensor as_f64(const HostTensor& t) { return t.cast(ir::DType::F64); }

// A chain that every fusion must leave as it is, with the feeds to evaluate it on.
struct KeepCase {
  const char* name;
  std::function<void(Builder&)> make;
  gr::Feeds feeds;
  // The unfused graph runs on the host evaluator (not the int8 chains).
  bool on_host = true;
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

// Chains whose fused node would drop what a constant broadcasts the result
// to, or compute in another element type, are left as they are, and give
// what they gave.
const KeepCase kKeepCases[] = {
    {"gelu_divisor_1x1_on_a_vector",
     [](Builder& b) {
       b.input("x", {64});
       // x [64] against a [1, 1] divisor gives u and y of shape [1, 64]. A fused node on x alone
       // would give [64].
       gelu(b, {1, 1});
     },
     {{"x", gr::wave({64})}}},
    {"gelu_addend_of_rank_3_on_a_matrix",
     [](Builder& b) {
       b.input("x", {2, 3});
       // The [1, 1, 1] addend lifts a, and so y, from [2, 3] to [1, 2, 3].
       gelu(b, {}, {1, 1, 1});
     },
     {{"x", gr::wave({2, 3})}}},
    {"gelu_factor_1x1_on_x_of_unknown_rank",
     [](Builder& b) {
       b.input("x");
       // With x's rank unknown, a [1, 1] factor may raise it: a [5] feed ends as [1, 5].
       gelu(b, {}, {}, {1, 1});
     },
     {{"x", gr::wave({5})}}},
    // The graph gives [1] for a scalar x; GeluErf would give [].
    {"gelu_constants_1_on_a_declared_scalar",
     [](Builder& b) {
       b.input("x", {});
       gelu(b, {1}, {1}, {1});
     },
     {{"x", HostTensor::f32({0.75f}, {})}}},
    {"gelu_constants_1_on_x_of_unknown_rank",
     [](Builder& b) {
       b.input("x");
       // The same [1] constants with x's rank unknown: fed a scalar, the graph again gives [1].
       gelu(b, {1}, {1}, {1});
     },
     {{"x", HostTensor::f32({0.75f}, {})}}},
    {"layer_norm_epsilon_of_rank_4_on_a_matrix",
     [](Builder& b) {
       b.input("x", {8, 32});
       // v is [8, 1]. Adding a [1, 1, 1, 1] epsilon makes it [1, 1, 8, 1], and the normalised y
       // becomes [1, 1, 8, 32].
       layer_norm(b, {}, {1, 1, 1, 1});
     },
     {{"x", gr::wave({8, 32})}}},
    {"layer_norm_exponent_of_rank_3_on_a_matrix",
     [](Builder& b) {
       b.input("x", {8, 32});
       // Squaring d [8, 32] with a [1, 1, 1] exponent gives d2 [1, 8, 32], and that rank 3 carries
       // through to y.
       layer_norm(b, {1, 1, 1}, {});
     },
     {{"x", gr::wave({8, 32})}}},
    {"attention_scale_of_rank_4_on_scores_of_rank_3",
     [](Builder& b) {
       b.input("q", {2, 4, 8}).input("kt", {2, 8, 4}).input("v", {2, 4, 8});
       // Scores [2, 4, 4] times a [1, 1, 1, 1] scale become [1, 2, 4, 4].
       attention(b, {1, 1, 1, 1});
     },
     {{"q", gr::wave({2, 4, 8})}, {"kt", gr::wave({2, 8, 4}, 1.0f)}, {"v", gr::wave({2, 4, 8}, 2.0f)}}},
    {"attention_fill_3x1x1x1_on_scores_of_rank_3",
     [](Builder& b) {
       b.input("q", {2, 4, 8}).input("kt", {2, 8, 4}).input("v", {2, 4, 8}).input("cond", {4, 4});
       // Where broadcasts cond [4, 4], scores [2, 4, 4] and fill [3, 1, 1, 1] together to [3, 2,
       // 4, 4].
       attention(b, {}, Shape{3, 1, 1, 1});
     },
     {{"q", gr::wave({2, 4, 8})},
      {"kt", gr::wave({2, 8, 4}, 1.0f)},
      {"v", gr::wave({2, 4, 8}, 2.0f)},
      {"cond", cond44()}}},
    {"attention_fill_widening_a_batch_of_one",
     [](Builder& b) {
       b.input("q", {1, 4, 8}).input("kt", {1, 8, 4}).input("v", {1, 4, 8}).input("cond", {4, 4});
       // Scores [1, 4, 4] with a fill of [3, 1, 1] become [3, 4, 4], so the batch of one grows to
       // three.
       attention(b, {}, Shape{3, 1, 1});
     },
     {{"q", gr::wave({1, 4, 8})},
      {"kt", gr::wave({1, 8, 4}, 1.0f)},
      {"v", gr::wave({1, 4, 8}, 2.0f)},
      {"cond", cond44()}}},
    {"attention_in_f64",
     [](Builder& b) {
       b.input("q", {2, 4, 8}).input("kt", {2, 8, 5}).input("v", {2, 5, 8});
       for (auto& d : b.g.inputs) d.dtype = ir::DType::F64;
       attention(b, {});
       // Replaces the f32 scale the helper added, so every value in the chain is f64.
       b.constant("scale", HostTensor::f64({0.125}, {}));
     },
     {{"q", as_f64(gr::wave({2, 4, 8}))},
      {"kt", as_f64(gr::wave({2, 8, 5}, 1.0f))},
      {"v", as_f64(gr::wave({2, 5, 8}, 2.0f))}}},
    {"int8_weight_scale_of_rank_3_on_a_matrix",
     [](Builder& b) {
       b.input("x", {2, 4});
       // The [2, 3] product times a [1, 1, 1] scale becomes [1, 2, 3].
       int8_chain(b, {1, 1, 1});
     },
     {},
     false},
    {"int8_weight_scale_of_shape_n_by_1",
     [](Builder& b) {
       b.input("x", {3, 4});
       // x [3, 4] gives a [3, 3] product. The [3, 1] scale varies down its rows rather than across
       // B's three columns, though the shape stays [3, 3].
       int8_chain(b, {3, 1});
     },
     {},
     false},
    {"int8_weight_scale_1xn_on_x_of_unknown_rank",
     [](Builder& b) {
       b.input("x");
       // With x's rank unknown, a vector x [4] would give a [3] product, which the [1, 3] scale
       // lifts to [1, 3]. The same scale on a declared matrix fuses further down.
       int8_chain(b, {1, 3});
     },
     {},
     false},
    {"int8_zero_point_of_rank_3",
     [](Builder& b) {
       b.input("x", {2, 4});
       int8_chain(b, {}, Shape{1, 1, 1});
     },
     {},
     false},
};

class FusionsKeep : public ::testing::TestWithParam<KeepCase> {};

// An equal op list shows nothing was replaced. Values are compared only when the chain runs on the
// host evaluator, which the int8 chains do not.
TEST_P(FusionsKeep, ShapeAndElementTypeOfTheChain) {
  const KeepCase& c = GetParam();
  Builder b;
  b.output("y");
  c.make(b);
  const ir::Graph before = b.g;
  EXPECT_EQ(fuse_all(b.g), 0u);
  EXPECT_EQ(gr::ops(b.g), gr::ops(before));
  if (c.on_host) gr::expect_same_values(before, b.g, c.feeds, 1e-6);
}

// Parameterised test names come from the case names, which gtest requires to hold only letters,
// digits and underscores. The Fused cases below are only traced, so their names can hold spaces.
INSTANTIATE_TEST_SUITE_P(Fusion, FusionsKeep, ::testing::ValuesIn(kKeepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each chain here must fuse exactly once into the named op. Evaluated on the host, it must match
// the unfused graph to within 1e-5, scaled by the value when its magnitude is above one, shapes
// included.
TEST(FusionsKeep, ConstantsThatLeaveTheShapeAloneStillFuse) {
  struct Fused {
    const char* name;
    std::function<void(Builder&)> make;
    gr::Feeds feeds;
    const char* op;
  };
  const Fused cases[] = {
      {"gelu constants [1, 1] on x [2, 64]",
       [](Builder& b) {
         b.input("x", {2, 64});
         // [1, 1] constants on a rank-2 x broadcast to [2, 64], the shape x already has.
         gelu(b, {1, 1}, {1, 1}, {1, 1});
       },
       {{"x", gr::wave({2, 64})}}, "GeluErf"},
      {"gelu scalar constants on x of unknown rank, fed a scalar",
       [](Builder& b) {
         b.input("x");
         // Scalar constants never raise the rank, so even an x of unknown rank fuses.
         gelu(b, {});
       },
       {{"x", HostTensor::f32({0.75f}, {})}}, "GeluErf"},
      {"gelu constants [1] on x [1]",
       [](Builder& b) {
         b.input("x", {1});
         // [1] constants on x [1] give [1], matching x. The same constants on a declared scalar
         // are kept unfused above.
         gelu(b, {1}, {1}, {1});
       },
       {{"x", HostTensor::f32({0.75f}, {1})}}, "GeluErf"},
      {"gelu scalar constants on a declared scalar",
       [](Builder& b) {
         b.input("x", {});
         gelu(b, {});
       },
       {{"x", HostTensor::f32({-0.75f}, {})}}, "GeluErf"},
      {"layer norm epsilon [1, 1] on x [8, 32]",
       [](Builder& b) {
         b.input("x", {8, 32});
         // Adding a [1, 1] epsilon to v [8, 1] leaves it [8, 1].
         layer_norm(b, {}, {1, 1});
       },
       {{"x", gr::wave({8, 32})}}, "LayerNormalization"},
      // A reduced x has a rank of at least 1, so [1] keeps its shape.
      {"layer norm epsilon [1] on x of unknown rank",
       [](Builder& b) {
         b.input("x");
         layer_norm(b, {1}, {1});
       },
       {{"x", gr::wave({8, 32})}}, "LayerNormalization"},
      {"attention scale [1, 1, 1] and fill [1, 4, 4] on scores [2, 4, 4]",
       [](Builder& b) {
         b.input("q", {2, 4, 8}).input("kt", {2, 8, 4}).input("v", {2, 4, 8}).input("cond", {4, 4});
         // The [1, 1, 1] scale, the [1, 4, 4] fill and cond [4, 4] all broadcast into scores [2,
         // 4, 4] without changing them.
         attention(b, {1, 1, 1}, Shape{1, 4, 4});
       },
       {{"q", gr::wave({2, 4, 8})},
        {"kt", gr::wave({2, 8, 4}, 1.0f)},
        {"v", gr::wave({2, 4, 8}, 2.0f)},
        {"cond", cond44()}}, "FusedAttention"},
      {"attention over values whose shapes go through Reshape and Transpose",
       [](Builder& b) {
         b.input("x", {2, 4, 8});
         // The 0 copies that input dimension, so x4 is [2, 4, 2, 4]. Each transpose then gives [2,
         // 2, 4, 4] for q, kt and v, and the rank-4 scale matches scores of [2, 2, 4, 4] that no
         // input declares.
         b.constant("shape", HostTensor::i64({0, 0, 2, 4}, {4}));
         b.node("Reshape", "r", {"x", "shape"}, {"x4"});
         b.node("Transpose", "tq", {"x4"}, {"q"}).attrs.insert_or_assign("perm", ir::Attr::of_ints({0, 2, 1, 3}));
         b.node("Transpose", "tk", {"x4"}, {"kt"}).attrs.insert_or_assign("perm", ir::Attr::of_ints({0, 2, 3, 1}));
         b.node("Transpose", "tv", {"x4"}, {"v"}).attrs.insert_or_assign("perm", ir::Attr::of_ints({0, 2, 1, 3}));
         attention(b, {1, 1, 1, 1});
       },
       {{"x", gr::wave({2, 4, 8})}}, "FusedAttention"},
  };
  for (const Fused& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.output("y");
    c.make(b);
    const ir::Graph before = b.g;
    EXPECT_EQ(fuse_all(b.g), 1u);
    EXPECT_NE(gr::find_op(b.g, c.op), nullptr);
    gr::expect_rewritten_same_values(before, b.g, c.feeds, 1e-5);
  }
  // The int8 chain with a per-column scale of shape [1, N] on a matrix.
  Builder b;
  b.input("x", {2, 4}).output("y");
  int8_chain(b, {1, 3}, Shape{1, 3});
  EXPECT_EQ(fuse_all(b.g), 1u);
  const auto out = gr::evaluate(b.g, {{"x", gr::wave({2, 4})}});
  EXPECT_EQ(out.at(0).shape, (Shape{2, 3}));
}

}  // namespace
