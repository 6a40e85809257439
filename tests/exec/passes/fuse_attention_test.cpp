/*
 * Tests fuse_attention on chains built by add_attention: a MatMul of q and kt, then zero or more
 * scale and mask steps, a Softmax, and a MatMul with v. Each case gives the number of fusions
 * expected and the scale and optional mask fill that the FusedAttention node must carry. When a
 * case fuses, the test checks the node's name, inputs and attributes, that the graph shrinks to
 * that one node, and the logged events. Every case, fused or not, must give the same values as the
 * graph before the pass. A second test checks that the fill producers are pruned and counted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "capture.h"
#include "exec/passes/fusion.h"
#include "exec/passes/graphs.h"

namespace {

namespace fu = quorvel::exec::fusion;
namespace ir = quorvel::ir;
using quorvel::host::tensor::Bool8;
using quorvel::host::tensor::HostTensor;
using quorvel::testing::Events;
using quorvel::testing::graphs::Builder;
using quorvel::testing::graphs::Shape;

// Expected mask fill for the chain whose Where fills with negative infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Steps between the score product and the Softmax, in graph order:
// "div:8", "mul:0.5", "cmul:0.5" (constant first), "where:<fill>" (fill
// initializer), "wherecos:<fill>" (fill from ConstantOfShape), "mul3" (a
// three-element scale).
void add_attention(Builder& b, const std::vector<std::string>& steps, std::int64_t axis = -1,
                   bool axis_attr = false) {
  // Scores are s0; each step i writes s(i+1) and reads the previous value, so steps apply in the
  // order listed.
  b.node("MatMul", "scores", {"q", "kt"}, {"s0"});
  std::string cur = "s0";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& st = steps[i];
    const std::string kind = st.substr(0, st.find(':'));
    // The text after the colon is the step's value, e.g. "div:8" gives kind "div" and 8; a step
    // with no colon, such as "mul3", gets 0.
    const float val = st.find(':') == std::string::npos ? 0.0f : std::stof(st.substr(st.find(':') + 1));
    // Constants are named by step position, so the first step's constant is always "c1"; the
    // uneven_fill case overwrites that name afterwards.
    const std::string out = "s" + std::to_string(i + 1), c = "c" + std::to_string(i + 1);
    if (kind == "div" || kind == "mul") {
      b.scalar(c, val);
      b.node(kind == "div" ? "Div" : "Mul", "step" + std::to_string(i), {cur, c}, {out});
    } else if (kind == "cmul") {
      b.scalar(c, val);
      // Same product as "mul", but with the constant as the first operand.
      b.node("Mul", "step" + std::to_string(i), {c, cur}, {out});
    } else if (kind == "mul3") {
      // The value after the colon is ignored; the constant has shape {3} rather than being a
      // single value.
      b.scalar(c, 0.5f, {3});
      b.node("Mul", "step" + std::to_string(i), {cur, c}, {out});
    } else if (kind == "where") {
      b.scalar(c, val);
      // Where keeps the score where cond is true and takes the fill where it is false.
      b.node("Where", "step" + std::to_string(i), {"cond", cur, c}, {out});
    } else if (kind == "wherecos") {
      // The fill is built by Identity and ConstantOfShape rather than stored as an initializer,
      // which adds two producer nodes that the pass must prune.
      b.constant(c + ".shape0", HostTensor::i64({1}, {1}));
      b.node("Identity", "shape" + std::to_string(i), {c + ".shape0"}, {c + ".shape"});
      b.node("ConstantOfShape", "fill" + std::to_string(i), {c + ".shape"}, {c})
          .attrs.insert_or_assign("value",
                                  ir::Attr::of_tensor(std::make_shared<const HostTensor>(HostTensor::f32({val}, {1}))));
      b.node("Where", "step" + std::to_string(i), {"cond", cur, c}, {out});
    }
    cur = out;
  }
  auto& sm = b.node("Softmax", "sm", {cur}, {"p"});
  // Without axis_attr the Softmax has no axis attribute and uses its default.
  if (axis_attr) sm.set_attr_i("axis", axis);
  b.node("MatMul", "values", {"p", "v"}, {"y"});
}

// One table row: the expected fusion count, plus the scale and mask_fill the fused node must carry
// when it fuses.
struct Case {
  const char* name;
  std::function<void(Builder&)> make;
  std::size_t fused;
  // Expected product of all scale steps, e.g. "div:8" then "mul:0.5" gives 1/8 * 0.5 = 0.0625.
  float scale = 1.0f;
  // Set only for masked chains; the fill is scaled by the steps after the mask, e.g. "where:-1e38"
  // then "div:8" gives -1.25e37.
  std::optional<float> mask_fill = std::nullopt;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"no_steps", [](Builder& b) { add_attention(b, {}); }, 1, 1.0f},
    {"div_then_mul", [](Builder& b) { add_attention(b, {"div:8", "mul:0.5"}); }, 1, 0.0625f},
    {"explicit_last_axis", [](Builder& b) { add_attention(b, {"div:2"}, -1, true); }, 1, 0.5f},
    {"mask_then_scale", [](Builder& b) { add_attention(b, {"where:-1e38", "div:8"}); }, 1, 0.125f, -1.25e37f},
    {"scale_then_infinite_mask", [](Builder& b) { add_attention(b, {"div:8", "wherecos:-inf"}); }, 1, 0.125f,
     -kInf},
    {"three_steps", [](Builder& b) { add_attention(b, {"mul:0.5", "where:-1e38", "div:2"}); }, 1, 0.25f, -5e37f},
    {"four_steps", [](Builder& b) { add_attention(b, {"mul:0.5", "where:-1e38", "div:2", "mul:3"}); }, 0},
    {"two_masks", [](Builder& b) { add_attention(b, {"where:-1e38", "where:-1e38"}); }, 0},
    {"constant_first_mul", [](Builder& b) { add_attention(b, {"cmul:0.5"}); }, 0},
    {"three_element_scale", [](Builder& b) { add_attention(b, {"mul3"}); }, 0},
    {"fill_not_negative_enough", [](Builder& b) { add_attention(b, {"where:-1e29"}); }, 0},
    {"mask_turned_positive_by_a_later_step", [](Builder& b) { add_attention(b, {"where:-1e38", "mul:-1"}); }, 0},
    {"softmax_over_axis_1", [](Builder& b) { add_attention(b, {}, 1, true); }, 0},
    {"softmax_over_axis_2_written_as_a_number", [](Builder& b) { add_attention(b, {}, 2, true); }, 0},
    {"uneven_fill",
     [](Builder& b) {
       // The rewritten c1 holds three unequal fill values, so the fill is not uniform.
       add_attention(b, {"where:-1e38"});
       b.constant("c1", HostTensor::f32({-1e38f, -2e38f, -1e38f}, {3}));
     },
     0},
    {"scores_read_twice",
     [](Builder& b) {
       add_attention(b, {"div:8"});
       // s0 becomes a graph output as well, so the score product has a second reader.
       b.output("s0");
     },
     0},
    {"softmax_read_as_second_operand",
     [](Builder& b) {
       add_attention(b, {});
       // The last node is the values MatMul; it now reads the Softmax result as its second
       // operand.
       b.g.nodes.back().inputs = {"v2", "p"};
     },
     0},
};

class AttentionChains : public ::testing::TestWithParam<Case> {};

// cond masks a whole row (row 1) and one position of the others.
HostTensor mask() {
  std::vector<Bool8> m = {true, false, true, false, false, false, true, true, true};
  return HostTensor::boolean(m, {3, 3});
}

TEST_P(AttentionChains, FuseTheAttentionFormsAndKeepTheirValues) {
  const Case& c = GetParam();
  Builder b;
  // q [2,3,4] times kt [2,4,3] gives scores [2,3,3], and the [3,3] cond broadcasts over the batch;
  // v2 is read only by the swapped-operand case.
  b.input("q", {2, 3, 4}).input("kt", {2, 4, 3}).input("v", {2, 3, 4}).input("v2", {3, 3}).input("cond", {3, 3});
  b.output("y");
  c.make(b);
  // Copy taken before the pass, used for the unchanged-size check and the value comparison.
  const ir::Graph before = b.g;
  Events ev;
  EXPECT_EQ(fu::fuse_attention(b.g), c.fused);
  const ir::Node* n = quorvel::testing::graphs::find_op(b.g, "FusedAttention");
  EXPECT_EQ(n != nullptr, c.fused == 1);
  if (n != nullptr) {
    // The fused node takes the Softmax node's name "sm" with "_fused" appended.
    EXPECT_EQ(n->name, "sm_fused");
    EXPECT_EQ(n->outputs, std::vector<std::string>{"y"});
    EXPECT_FLOAT_EQ(n->attr_f("scale", 0.0f), c.scale);
    if (c.mask_fill) {
      EXPECT_EQ(n->inputs, (std::vector<std::string>{"q", "kt", "v", "cond"}));
      EXPECT_FLOAT_EQ(n->attr_f("mask_fill", 0.0f), *c.mask_fill);
    } else {
      EXPECT_EQ(n->inputs, (std::vector<std::string>{"q", "kt", "v"}));
      EXPECT_EQ(n->attr("mask_fill"), nullptr);
    }
    EXPECT_EQ(b.g.nodes.size(), 1u);  // fill producers pruned too
    EXPECT_EQ(ev.count("fused attention"), 1u);
  } else {
    EXPECT_EQ(b.g.nodes.size(), before.nodes.size());
    EXPECT_EQ(ev.count("attention fusion"), 0u);
  }
  namespace gr = quorvel::testing::graphs;
  // Both graphs are evaluated on the same feeds and must agree within 1e-5, whether or not the
  // pass fused anything.
  gr::expect_same_values(before, b.g,
                         {{"q", gr::wave({2, 3, 4})},
                          {"kt", gr::wave({2, 4, 3}, 1.0f)},
                          {"v", gr::wave({2, 3, 4}, 2.0f)},
                          {"v2", gr::wave({3, 3}, 3.0f)},
                          {"cond", mask()}},
                         1e-5);
}

INSTANTIATE_TEST_SUITE_P(Fusion, AttentionChains, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AttentionFusion, PrunesTheFillProducersAndCountsThem) {
  Builder b;
  b.input("q").input("kt").input("v").input("cond").output("y");
  add_attention(b, {"wherecos:-inf"});
  Events ev;
  ASSERT_EQ(fu::fuse_attention(b.g), 1u);
  // Identity and ConstantOfShape are the two fill producers built for the "wherecos" step.
  EXPECT_EQ(ev.field("attention fusion", "pruned"), "2");
  EXPECT_EQ(ev.field("fused attention", "inputs"), R"(["q", "kt", "v", "cond"])");
}

}  // namespace
