/*
 * Tests fuse_gelu on erf-based GELU chains built by add_gelu in two arrangements, with Div or Mul
 * by the root constant, constants on either side of commutative nodes, and several constant
 * shapes. Each case gives the expected number of GeluErf nodes and the relative tolerance for
 * comparing with the unfused graph. A case with no fusion must keep its node count and log no
 * "gelu fusion" event. A second test checks that the new node is placed where the first matched
 * node stood, reads only x and has no attributes.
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

struct Gelu {
  std::string pre = "Div";  // Div by c1 or Mul by c1
  // About sqrt(2); Mul cases pass about 1/sqrt(2) instead, 0.70710677.
  float c1 = 1.41421356f;
  bool swapped = false;  // constants first, chain values second in every commutative node
  bool form2 = false;    // (0.5 * x) * (1 + erf) instead of (x * (1 + erf)) * 0.5
  Shape c_shape = {};
};

// y = gelu(x) as five nodes named p.pre, p.erf, ...; constants p.c1, p.one, p.half.
void add_gelu(Builder& b, const std::string& p, const std::string& x, const std::string& y, const Gelu& s) {
  b.scalar(p + ".c1", s.c1, s.c_shape);
  b.scalar(p + ".one", 1.0f, s.c_shape);
  b.scalar(p + ".half", 0.5f, s.c_shape);
  auto two = [&](std::string_view op, const std::string& name, const std::string& v, const std::string& c,
                 const std::string& out) {
    // Div is never swapped, since its operands do not commute.
    if (s.swapped && op != "Div") {
      b.node(op, name, {c, v}, {out});
    } else {
      b.node(op, name, {v, c}, {out});
    }
  };
  // In form2 the half product g.h comes first in node order, ahead of the pre node.
  if (s.form2) two("Mul", p + ".h", x, p + ".half", p + ".h");
  two(s.pre, p + ".pre", x, p + ".c1", p + ".u");
  b.node("Erf", p + ".erf", {p + ".u"}, {p + ".e"});
  two("Add", p + ".add", p + ".e", p + ".one", p + ".a");
  if (s.form2) {
    b.node("Mul", p + ".m1", {p + ".h", p + ".a"}, {y});
  } else {
    // Form1 multiplies the sum by x, then by half, in two nodes.
    two("Mul", p + ".m1", p + ".a", x, p + ".p");
    two("Mul", p + ".m2", p + ".p", p + ".half", y);
  }
}

struct Case {
  const char* name;
  std::function<void(Builder&)> make;
  std::size_t fused;
  // Largest relative difference from the unfused values: the fused node
  // computes the exact GELU whatever the constants were within tolerance.
  double tol = 1e-5;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Builder base() {
  Builder b;
  b.input("x", {2, 3}).output("y");
  return b;
}

const Case kCases[] = {
    {"div_form1", [](Builder& b) { add_gelu(b, "g", "x", "y", {}); }, 1},
    {"mul_form1_swapped", [](Builder& b) { add_gelu(b, "g", "x", "y", {"Mul", 0.70710677f, true}); }, 1},
    {"div_form2", [](Builder& b) { add_gelu(b, "g", "x", "y", {.form2 = true}); }, 1},
    {"mul_form2_swapped",
     [](Builder& b) { add_gelu(b, "g", "x", "y", {"Mul", 0.70710677f, true, true}); }, 1},
    {"constants_of_shape_1x1", [](Builder& b) { add_gelu(b, "g", "x", "y", {.c_shape = {1, 1}}); }, 1},
    {"divisor_within_tolerance", [](Builder& b) { add_gelu(b, "g", "x", "y", {.c1 = 1.41433f}); }, 1, 1e-4},
    {"f16_inverse_root_is_near", [](Builder& b) { add_gelu(b, "g", "x", "y", {"Mul", 0.70703125f}); }, 1, 1e-4},
    {"two_chains",
     [](Builder& b) {
       add_gelu(b, "g", "x", "t", {});
       add_gelu(b, "k", "t", "y", {.form2 = true});
     },
     2},
    {"f16_root_is_not_near", [](Builder& b) { add_gelu(b, "g", "x", "y", {.c1 = 1.4140625f}); }, 0},
    {"div_by_inverse_root", [](Builder& b) { add_gelu(b, "g", "x", "y", {.c1 = 0.7071f}); }, 0},
    {"mul_by_root", [](Builder& b) { add_gelu(b, "g", "x", "y", {"Mul", 1.4142f}); }, 0},
    {"three_element_constants", [](Builder& b) { add_gelu(b, "g", "x", "y", {.c_shape = {3}}); }, 0},
    {"sum_read_twice",
     [](Builder& b) {
       add_gelu(b, "g", "x", "y", {});
       b.node("Relu", "second", {"g.a"}, {"z"});
       b.output("z");
     },
     0},
    {"erf_is_a_graph_output",
     [](Builder& b) {
       add_gelu(b, "g", "x", "y", {});
       b.output("g.e");
     },
     0},
    {"half_product_read_twice_form2",
     [](Builder& b) {
       add_gelu(b, "g", "x", "y", {.form2 = true});
       b.node("Relu", "second", {"g.h"}, {"z"});
       b.output("z");
     },
     0},
    {"erf_of_a_graph_input",
     [](Builder& b) {
       // Erf reads x directly, with no scaling step before it, so the chain is not matched.
       b.node("Erf", "erf", {"x"}, {"e"});
       b.scalar("one", 1.0f);
       b.scalar("half", 0.5f);
       b.node("Add", "add", {"e", "one"}, {"a"});
       b.node("Mul", "m1", {"x", "a"}, {"p"});
       b.node("Mul", "m2", {"p", "half"}, {"y"});
     },
     0},
};

class GeluChains : public ::testing::TestWithParam<Case> {};

TEST_P(GeluChains, FuseExactlyTheGeluFormsAndKeepTheirValues) {
  const Case& c = GetParam();
  Builder b = base();
  c.make(b);
  const ir::Graph before = b.g;
  Events ev;
  EXPECT_EQ(fu::fuse_gelu(b.g), c.fused);
  std::size_t gelus = 0;
  for (const auto& n : b.g.nodes) gelus += n.op_type == "GeluErf";
  EXPECT_EQ(gelus, c.fused);
  if (c.fused == 0) {
    EXPECT_EQ(b.g.nodes.size(), before.nodes.size());
    EXPECT_EQ(ev.count("gelu fusion"), 0u);
  } else {
    EXPECT_EQ(ev.field("gelu fusion", "fused"), std::to_string(c.fused));
    EXPECT_EQ(ev.count("fused GeluErf"), c.fused);
  }
  quorvel::testing::graphs::expect_same_values(before, b.g, {{"x", quorvel::testing::graphs::wave({2, 3})}}, c.tol);
}

INSTANTIATE_TEST_SUITE_P(Fusion, GeluChains, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GeluFusion, NewNodeStandsWhereTheFirstMatchedNodeStood) {
  for (const bool form2 : {false, true}) {
    Builder b = base();
    b.node("Relu", "before", {"x"}, {"r"});
    add_gelu(b, "g", "x", "y", {.form2 = form2});
    b.output("r");
    ASSERT_EQ(fu::fuse_gelu(b.g), 1u);
    ASSERT_EQ(b.g.nodes.size(), 2u);
    // Index 1 follows the Relu "before" at index 0.
    const ir::Node& n = b.g.nodes[1];
    EXPECT_EQ(n.op_type, "GeluErf");
    // In both forms the name is the Erf node's name with "_gelu" appended, although in form2 the
    // first matched node is g.h.
    EXPECT_EQ(n.name, "g.erf_gelu");
    EXPECT_EQ(n.inputs, std::vector<std::string>{"x"});
    EXPECT_EQ(n.outputs, std::vector<std::string>{"y"});
    EXPECT_TRUE(n.attrs.empty());
  }
}

}  // namespace
