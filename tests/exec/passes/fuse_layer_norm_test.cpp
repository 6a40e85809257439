/*
 * Tests fuse_layer_norm on chains built by add_ln: ReduceMean, Sub, a square via Pow or self-Mul,
 * ReduceMean, Add epsilon, Sqrt, Div, Mul by gamma and an optional Add of beta. Cases vary how the
 * square and axes are written, the operand order, the shapes of gamma and beta, and extra readers
 * of inner values. Each gives the expected LayerNormalization count and its input count. Values
 * are compared with the unfused graph at 1e-4 unless Pow of a negative base would make them NaN. A
 * last test checks the fused node's name, inputs, the axis as written and epsilon converted to
 * float.
 */
#include <gtest/gtest.h>

#include <functional>

#include "capture.h"
#include "exec/passes/fusion.h"
#include "exec/passes/graphs.h"

namespace {

namespace fu = quorvel::exec::fusion;
namespace ir = quorvel::ir;
using quorvel::host::tensor::HostTensor;
using quorvel::testing::Events;
using quorvel::testing::graphs::Builder;
using quorvel::testing::graphs::Shape;

struct Ln {
  bool mul_square = false;  // d * d instead of Pow(d, exponent)
  float exponent = 2.0f;
  std::int64_t mean_axis = -1, var_axis = -1;
  bool axes_input = false;  // axes as a constant input instead of the attribute
  bool swapped = false;     // constants first in the Add and Mul nodes
  bool bias = true;
  Shape gamma = {4}, beta = {4};
};

// y = layer norm of x over the chain's axis; nodes p.mean, p.sub, ...
void add_ln(Builder& b, const std::string& p, const std::string& x, const std::string& y, const Ln& s) {
  // Each ReduceMean writes a value with the same name as its node.
  auto mean = [&](const std::string& name, const std::string& in, std::int64_t axis) {
    if (s.axes_input) {
      // Axes given as a one-element int64 constant input instead of the "axes" attribute.
      b.constant(name + ".axes", HostTensor::i64({axis}, {1}));
      b.node("ReduceMean", name, {in, name + ".axes"}, {name});
    } else {
      b.node("ReduceMean", name, {in}, {name}).attrs.insert_or_assign("axes", ir::Attr::of_ints({axis}));
    }
  };
  auto two = [&](std::string_view op, const std::string& name, const std::string& v, const std::string& c,
                 const std::string& out) {
    if (s.swapped) {
      b.node(op, name, {c, v}, {out});
    } else {
      b.node(op, name, {v, c}, {out});
    }
  };
  const std::size_t g_n = quorvel::host::tensor::numel_of(s.gamma), b_n = quorvel::host::tensor::numel_of(s.beta);
  std::vector<float> gv(g_n), bv(b_n);
  // For four elements, gamma is 0.5, 0.75, 1.0, 1.25 and beta is -0.3, -0.2, -0.1, 0.0.
  for (std::size_t i = 0; i < g_n; ++i) gv[i] = 0.5f + 0.25f * static_cast<float>(i);
  for (std::size_t i = 0; i < b_n; ++i) bv[i] = -0.3f + 0.1f * static_cast<float>(i);
  b.constant(p + ".gamma", HostTensor::f32(gv, s.gamma));
  b.constant(p + ".beta", HostTensor::f32(bv, s.beta));
  b.scalar(p + ".eps", 1e-5f);
  // The exponent constant is added even when the square is a Mul and never reads it.
  b.scalar(p + ".exp", s.exponent);
  mean(p + ".mean", x, s.mean_axis);
  b.node("Sub", p + ".sub", {x, p + ".mean"}, {p + ".d"});
  if (s.mul_square) {
    // The Mul reads d twice; with the Div, d has three reads, and the fourth_reader case adds a
    // fourth.
    b.node("Mul", p + ".sq", {p + ".d", p + ".d"}, {p + ".sq"});
  } else {
    b.node("Pow", p + ".sq", {p + ".d", p + ".exp"}, {p + ".sq"});
  }
  mean(p + ".var", p + ".sq", s.var_axis);
  two("Add", p + ".add_eps", p + ".var", p + ".eps", p + ".e");
  b.node("Sqrt", p + ".sqrt", {p + ".e"}, {p + ".r"});
  b.node("Div", p + ".div", {p + ".d", p + ".r"}, {p + ".q"});
  if (s.bias) {
    two("Mul", p + ".scale", p + ".q", p + ".gamma", p + ".gm");
    two("Add", p + ".bias", p + ".gm", p + ".beta", y);
  } else {
    two("Mul", p + ".scale", p + ".q", p + ".gamma", y);
  }
}

struct Case {
  const char* name;
  std::function<void(Builder&)> make;
  std::size_t fused;
  // 3 means x, gamma and beta; 2 means the bias was left out or left as its own Add.
  std::size_t inputs = 3;  // of the fused node
  bool same_values = true;  // false where the unfused chain gives NaN (Pow of a negative base)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"pow_with_bias", [](Builder& b) { add_ln(b, "n", "x", "y", {}); }, 1},
    {"mul_square_swapped", [](Builder& b) { add_ln(b, "n", "x", "y", {.mul_square = true, .swapped = true}); }, 1},
    {"without_bias", [](Builder& b) { add_ln(b, "n", "x", "y", {.bias = false}); }, 1, 2},
    {"exponent_within_tolerance", [](Builder& b) { add_ln(b, "n", "x", "y", {.exponent = 2.0001f}); }, 1, 3, false},
    {"integer_exponent",
     [](Builder& b) {
       add_ln(b, "n", "x", "y", {});
       // Replaces the float exponent with an int64 2, which still fuses.
       b.constant("n.exp", HostTensor::i64({2}, {}));
     },
     1},
    {"axes_as_input", [](Builder& b) { add_ln(b, "n", "x", "y", {.axes_input = true}); }, 1},
    {"last_axis_by_number_on_a_known_rank",
     [](Builder& b) { add_ln(b, "n", "x", "y", {.mean_axis = 2, .var_axis = 2}); }, 1},
    {"gamma_with_leading_ones", [](Builder& b) { add_ln(b, "n", "x", "y", {.gamma = {1, 1, 4}, .beta = {1, 4}}); },
     1},
    {"two_chains",
     [](Builder& b) {
       add_ln(b, "n", "x", "t", {});
       add_ln(b, "k", "t", "y", {.mul_square = true});
     },
     2},
    {"exponent_outside_tolerance", [](Builder& b) { add_ln(b, "n", "x", "y", {.exponent = 2.0003f}); }, 0},
    {"non_last_axis", [](Builder& b) { add_ln(b, "n", "x", "y", {.mean_axis = 1, .var_axis = 1}); }, 0},
    {"axis_by_number_on_an_unknown_rank",
     [](Builder& b) {
       // Expand's result has a rank the pass does not work out.
       b.constant("shape", HostTensor::i64({2, 3, 4}, {3}));
       b.node("Expand", "expand", {"x", "shape"}, {"rx"});
       add_ln(b, "n", "rx", "y", {.mean_axis = 2, .var_axis = 2});
     },
     0},
    {"axis_by_number_on_a_rank_known_through_relu",
     [](Builder& b) {
       // Relu keeps its input's rank, so axis 2 on rx resolves to the last axis.
       b.node("Relu", "relu", {"x"}, {"rx"});
       add_ln(b, "n", "rx", "y", {.mean_axis = 2, .var_axis = 2});
     },
     1},
    {"axes_written_differently", [](Builder& b) { add_ln(b, "n", "x", "y", {.var_axis = 2}); }, 0},
    {"gamma_per_position", [](Builder& b) { add_ln(b, "n", "x", "y", {.gamma = {3, 4}}); }, 0},
    {"gamma_single_value", [](Builder& b) { add_ln(b, "n", "x", "y", {.gamma = {1}}); }, 0},
    {"gamma_of_higher_rank", [](Builder& b) { add_ln(b, "n", "x", "y", {.gamma = {1, 1, 1, 4}}); }, 0},
    {"beta_per_position_stays_an_add", [](Builder& b) { add_ln(b, "n", "x", "y", {.beta = {3, 4}}); }, 1, 2},
    {"beta_computed_stays_an_add",
     [](Builder& b) {
       add_ln(b, "n", "x", "y", {.bias = false});
       // rename the output and add a computed bias after it
       b.g.nodes.back().outputs[0] = "gm";
       b.node("Relu", "relu", {"n.beta"}, {"rb"});
       b.node("Add", "bias", {"gm", "rb"}, {"y"});
     },
     1, 2},
    {"fourth_reader_of_the_difference",
     [](Builder& b) {
       add_ln(b, "n", "x", "y", {.mul_square = true});
       b.node("Relu", "relu", {"n.d"}, {"z"});
       b.output("z");
     },
     0},
    {"variance_is_a_graph_output",
     [](Builder& b) {
       add_ln(b, "n", "x", "y", {});
       b.output("n.var");
     },
     0},
    {"gamma_computed",
     [](Builder& b) {
       add_ln(b, "n", "x", "y", {});
       b.node("Relu", "relu", {"n.gamma"}, {"rg"});
       // nodes.size() - 3 is the scale Mul, now reading the Relu's output instead of n.gamma.
       b.g.nodes[b.g.nodes.size() - 3].inputs[1] = "rg";  // the scale Mul reads a computed gamma
       // The two swaps order the tail as Relu, scale, bias, so rg is written before it is read.
       std::swap(b.g.nodes[b.g.nodes.size() - 1], b.g.nodes[b.g.nodes.size() - 3]);
       std::swap(b.g.nodes[b.g.nodes.size() - 1], b.g.nodes[b.g.nodes.size() - 2]);
     },
     0},
};

class LayerNormChains : public ::testing::TestWithParam<Case> {};

TEST_P(LayerNormChains, FuseLastAxisChainsAndKeepTheirValues) {
  const Case& c = GetParam();
  Builder b;
  b.input("x", {2, 3, 4}).output("y");
  c.make(b);
  const ir::Graph before = b.g;
  Events ev;
  EXPECT_EQ(fu::fuse_layer_norm(b.g), c.fused);
  std::size_t fused = 0;
  for (const auto& n : b.g.nodes) {
    if (n.op_type != "LayerNormalization") continue;
    ++fused;
    EXPECT_EQ(n.inputs.size(), c.inputs);
    // Each fused node must carry the chain's 1e-5 epsilon.
    EXPECT_FLOAT_EQ(n.attr_f("epsilon", 0.0f), 1e-5f);
  }
  EXPECT_EQ(fused, c.fused);
  EXPECT_EQ(ev.count("fused LayerNormalization"), c.fused);
  if (c.fused == 0) {
    EXPECT_EQ(b.g.nodes.size(), before.nodes.size());
  }
  if (c.same_values)
    quorvel::testing::graphs::expect_same_values(before, b.g, {{"x", quorvel::testing::graphs::wave({2, 3, 4})}},
                                                 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Fusion, LayerNormChains, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayerNormFusion, NodeKeepsTheAxisAsWrittenAndTheNearestEpsilon) {
  Builder b;
  b.input("x", {2, 3, 4}).output("y");
  add_ln(b, "n", "x", "y", {.mean_axis = 2, .var_axis = 2});
  // The f64 epsilon replaces the float one, and the node must hold its nearest float value.
  b.constant("n.eps", HostTensor::f64({1e-12}, {}));
  ASSERT_EQ(fu::fuse_layer_norm(b.g), 1u);
  ASSERT_EQ(b.g.nodes.size(), 1u);
  const ir::Node& n = b.g.nodes[0];
  // The name is the scale Mul's name with "_layernorm" appended.
  EXPECT_EQ(n.name, "n.scale_layernorm");
  EXPECT_EQ(n.inputs, (std::vector<std::string>{"x", "n.gamma", "n.beta"}));
  EXPECT_EQ(n.outputs, std::vector<std::string>{"y"});
  // The axis keeps the number it was written with, 2, rather than being rewritten to -1.
  EXPECT_EQ(n.attr_i("axis", 0), 2);
  EXPECT_EQ(n.attr_f("epsilon", 0.0f), static_cast<float>(1e-12));
}

}  // namespace
