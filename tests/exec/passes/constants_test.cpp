/*
 * Tests three graph passes on small hand-built graphs: fold_constants, which evaluates nodes with
 * constant inputs on the host and replaces their outputs with initializers; pretranspose_weights,
 * which adds transposed or repacked copies of constant MatMul, Gemm and ConvTranspose weights and
 * rewires the nodes to read them; and prune_constants, which drops initializers that nothing
 * reads. Each test holds an Events recorder while the pass runs and checks the events it logged as
 * well as the rewritten graph.
 */
#include "exec/passes/constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "capture.h"
#include "exec/run_support.h"
#include "host/tensor.h"

namespace {

namespace prog = quorvel::exec::program;
namespace ir = quorvel::ir;
using quorvel::host::tensor::HostTensor;
using quorvel::host::tensor::TensorPtr;
using quorvel::testing::Events;
using Shape = std::vector<std::size_t>;

using quorvel::testing::constant;
using quorvel::testing::desc;
using quorvel::testing::iota_f32;
using quorvel::testing::node;

// Finds a node by name and throws if none matches, so assertions do not depend on node positions.
const ir::Node& find(const ir::Graph& g, std::string_view name) {
  for (const auto& n : g.nodes)
    if (n.name == name) return n;
  throw std::runtime_error("no node " + std::string(name));
}

// ---- constant folding ----

TEST(FoldConstants, ConstantCastUnsqueezeChainFoldsInOneWalk) {
  // The Constant yields [2, 3] as i64, Cast with to = 1 (float in ONNX) makes it f32, and
  // Unsqueeze on axes [0] gives [1, 2]. Each step needs the previous result, so three folds in one
  // call show that a folded output feeds the next node in the same walk. Only add remains, because
  // x is a graph input.
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  ir::Node c = node("Constant", "c", {}, {"c0"});
  c.attrs["value"] = ir::Attr::of_tensor(constant(HostTensor::i64({2, 3}, {2})));
  ir::Node cast = node("Cast", "cast", {"c0"}, {"c1"});
  cast.attrs["to"] = ir::Attr::of_int(1);
  g.initializers["axes"] = constant(HostTensor::i64({0}, {1}));
  g.nodes = {c, cast, node("Unsqueeze", "u", {"c1", "axes"}, {"c2"}), node("Add", "add", {"x", "c2"}, {"y"})};
  Events ev;
  EXPECT_EQ(prog::fold_constants(g), 3u);
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].name, "add");
  const auto& c2 = *g.initializers.at("c2");
  EXPECT_EQ(c2.shape, (Shape{1, 2}));
  EXPECT_EQ(c2.dtype(), ir::DType::F32);
  EXPECT_EQ(c2.as_f32()[1], 3.0f);
  EXPECT_EQ(ev.field("constant folding", "folded"), "3");
  EXPECT_EQ(ev.field("constant folding", "remaining"), "1");
  EXPECT_EQ(ev.count("folded"), 3u);
}

TEST(FoldConstants, WhatStaysANode) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("out"), desc("r")};
  g.initializers["k"] = constant(iota_f32({2, 3}));
  g.initializers["bad_shape"] = constant(HostTensor::i64({4, 4}, {2}));
  g.initializers["hi"] = constant(HostTensor::scalar_f32(2.0f));
  g.nodes = {
      node("Shape", "shape_x", {"x"}, {"sx"}),                    // input not constant
      node("Shape", "shape_k", {"k"}, {"sk"}),                    // folds
      node("Relu", "relu_out", {"k"}, {"out"}),                   // a graph output
      node("RandomUniformLike", "rnd", {"k"}, {"r"}),             // random
      node("Reshape", "bad", {"k", "bad_shape"}, {"rb"}),         // evaluation fails
      node("Clip", "clip", {"k", "", "hi"}, {"clipped"}),         // absent optional input
      node("If", "if", {"sk"}, {"if_out"}),                       // not a host operator
  };
  Events ev;
  // shape_k folds to [2, 3]. clip folds with an absent min (empty name) and max 2, so k's sixth
  // element, 5, becomes 2.
  EXPECT_EQ(prog::fold_constants(g), 2u);
  std::vector<std::string> left;
  for (const auto& n : g.nodes) left.push_back(n.name);
  EXPECT_EQ(left, (std::vector<std::string>{"shape_x", "relu_out", "rnd", "bad", "if"}));
  EXPECT_EQ(g.initializers.at("sk")->as_i64().to_vector(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(g.initializers.at("clipped")->as_f32()[5], 2.0f);
  // Only the Reshape whose evaluation failed (6 elements into [4, 4], which needs 16) logs "not
  // folded"; the other nodes that stay log nothing.
  ASSERT_EQ(ev.count("not folded"), 1u);
  EXPECT_EQ(ev.field("not folded", "node"), "Reshape(bad)");
}

// Results over 64 MiB stay nodes computed at run time; those known to be too
// large from their constant inputs are not even built.
TEST(FoldConstants, LargeResultsStayNodes) {
  // Worked sizes: 16 * MI f32 is exactly 64 MiB and folds, so the limit is inclusive. 9 * MI i64
  // is 72 MiB. Expanding [1, 1024] by [32768, 1] gives 2^25 f32, 128 MiB. 2^62 f32 elements need
  // 2^64 bytes, which does not fit in 64 bits, yet the node is still refused.
  constexpr std::int64_t MI = 1 << 20;
  const auto shape = [](std::vector<std::int64_t> v) {
    const std::size_t n = v.size();
    return constant(HostTensor::i64(std::move(v), {n}));
  };
  struct Case {
    const char* what;
    std::string op;
    std::vector<TensorPtr> inputs;
    TensorPtr value;  // ConstantOfShape's "value"
    bool folds;
  };
  const std::vector<Case> cases = {
      {"f32 zeros of exactly 64 MiB", "ConstantOfShape", {shape({16, MI})}, nullptr, true},
      {"f32 zeros of 128 MiB", "ConstantOfShape", {shape({32, MI})}, nullptr, false},
      {"i64 zeros of 72 MiB", "ConstantOfShape", {shape({9, MI})}, constant(HostTensor::i64({0}, {1})), false},
      {"zeros of 2^62 elements", "ConstantOfShape", {shape({1ll << 31, 1ll << 31})}, nullptr, false},
      {"expand to 128 MiB", "Expand", {constant(iota_f32({1, 1024})), shape({32 * 1024, 1})}, nullptr, false},
      {"expand to 2^60 elements", "Expand", {constant(iota_f32({1})), shape({1ll << 60})}, nullptr, false},
      {"small expand", "Expand", {constant(iota_f32({1, 4})), shape({3, 1})}, nullptr, true},
      {"range of 72 MiB", "Range",
       {constant(HostTensor::const_i64(0)), constant(HostTensor::const_i64(9 * MI)), constant(HostTensor::const_i64(1))},
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    std::vector<std::string_view> in;
    const std::vector<std::string> names = {"i0", "i1", "i2"};
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      g.initializers[names[i]] = c.inputs[i];
      in.push_back(names[i]);
    }
    ir::Node big = node(c.op, "big", in, {"big_out"});
    if (c.value) big.attrs["value"] = ir::Attr::of_tensor(c.value);
    // The Shape node writes the graph output y, so it stays a node whether or not big folds, and
    // it gives big_out a reader.
    g.nodes = {big, node("Shape", "s", {"big_out"}, {"y"})};
    Events ev;
    EXPECT_EQ(prog::fold_constants(g), c.folds ? 1u : 0u);
    EXPECT_EQ(g.initializers.count("big_out"), c.folds ? 1u : 0u);
    ASSERT_EQ(g.nodes.size(), c.folds ? 1u : 2u);
    EXPECT_EQ(g.nodes.back().name, "s");
    if (!c.folds) {
      // 67108864 bytes is 64 MiB.
      EXPECT_EQ(ev.field("not folded", "node"), c.op + "(big)");
      EXPECT_NE(ev.field("not folded", "err").find("exceed the folding limit of 67108864 bytes"), std::string::npos)
          << ev.field("not folded", "err");
    }
  }
}

// ---- pre-transposition ----

TEST(Pretranspose, MatMulWeight) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.initializers["W"] = constant(iota_f32({64, 32}));
  g.nodes = {node("MatMul", "mm", {"x", "W"}, {"y"})};
  Events ev;
  EXPECT_EQ(prog::pretranspose_weights(g), 1u);
  const ir::Node& mm = g.nodes[0];
  // W is [64, 32]; the copy is [32, 64], and __b_transposed tells the MatMul to read its B operand
  // already transposed.
  EXPECT_EQ(mm.inputs[1], "W__T");
  EXPECT_EQ(mm.attr_i("__b_transposed", 0), 1);
  // The original stays, since other readers may still use it.
  ASSERT_EQ(g.initializers.count("W"), 1u);
  const HostTensor& t = *g.initializers.at("W__T");
  EXPECT_EQ(t.shape, (Shape{32, 64}));
  // element [n, k] = W[k, n]; W[k, n] = 32k + n
  EXPECT_EQ(t.as_f32()[5 * 64 + 7], 7.0f * 32 + 5);
  EXPECT_EQ(ev.field("weights pre-transposed for mul_mat", "n"), "1");
}

TEST(Pretranspose, SharedWeightsShareOneCopy) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.initializers["W"] = constant(iota_f32({4, 3}));
  g.nodes = {node("MatMul", "a", {"x", "W"}, {"ya"}), node("MatMul", "b", {"x", "W"}, {"yb"}),
             node("Gemm", "c", {"x", "W"}, {"yc"})};
  Events ev;
  // All three readers share one W__T. Gemm gets transB set to 1 instead of the __b_transposed
  // marker that MatMul gets, and the initializers are W plus one copy.
  EXPECT_EQ(prog::pretranspose_weights(g), 3u);
  for (const auto& n : g.nodes) EXPECT_EQ(n.inputs[1], "W__T");
  EXPECT_EQ(find(g, "c").attr_i("transB", 0), 1);
  EXPECT_EQ(find(g, "c").attr_i("__b_transposed", 0), 0);
  EXPECT_EQ(find(g, "a").attr_i("__b_transposed", 0), 1);
  EXPECT_EQ(g.initializers.size(), 2u);
  EXPECT_EQ(ev.field("weights pre-transposed for mul_mat", "n"), "3");
}

TEST(Pretranspose, NodesLeftAlone) {
  ir::Graph g;
  g.inputs = {desc("x"), desc("B")};
  g.initializers["W"] = constant(iota_f32({4, 3}));
  g.initializers["W3"] = constant(iota_f32({2, 4, 3}));
  g.initializers["Wi"] = constant(HostTensor::i64({1, 2, 3, 4}, {2, 2}));
  g.initializers["K4"] = constant(iota_f32({2, 3, 1, 5}));
  ir::Node gemm = node("Gemm", "g", {"x", "W"}, {"a"});
  gemm.attrs["transB"] = ir::Attr::of_int(1);
  ir::Node marked = node("MatMul", "m_marked", {"x", "W"}, {"g"});  // already reads a transposed weight
  marked.set_attr_i("__b_transposed", 1);
  ir::Node ct = node("ConvTranspose", "ct2", {"x", "W3"}, {"e"});
  ct.attrs["group"] = ir::Attr::of_int(2);
  // Left alone: a Gemm already using transB, a weight that is a graph input, a rank-3 MatMul
  // weight, an i64 MatMul weight, a grouped ConvTranspose, a rank-4 ConvTranspose kernel, a MatMul
  // with one input, and a MatMul already marked.
  g.nodes = {gemm,
             node("MatMul", "m_input", {"x", "B"}, {"b"}),
             node("MatMul", "m_rank3", {"x", "W3"}, {"c"}),
             node("MatMul", "m_int", {"x", "Wi"}, {"d"}),
             ct,
             node("ConvTranspose", "ct_rank4", {"x", "K4"}, {"f"}),
             node("MatMul", "m_one_input", {"x"}, {"h"}),
             marked};
  // A full copy of the graph, so the check can show that every input list is unchanged.
  const ir::Graph before = g;
  Events ev;
  EXPECT_EQ(prog::pretranspose_weights(g), 0u);
  for (std::size_t i = 0; i < g.nodes.size(); ++i) EXPECT_EQ(g.nodes[i].inputs, before.nodes[i].inputs);
  EXPECT_EQ(g.initializers.size(), 4u);
  EXPECT_EQ(ev.count("weights pre-transposed for mul_mat"), 0u);
}

TEST(Pretranspose, GemmTakesAnyElementType) {
  ir::Graph g;
  g.initializers["Wi"] = constant(HostTensor::i64({1, 2, 3, 4, 5, 6}, {2, 3}));
  g.nodes = {node("Gemm", "g", {"x", "Wi"}, {"y"})};
  // Unlike the i64 MatMul weight left alone above, an i64 Gemm weight is transposed: [[1, 2, 3],
  // [4, 5, 6]] becomes [[1, 4], [2, 5], [3, 6]].
  EXPECT_EQ(prog::pretranspose_weights(g), 1u);
  const HostTensor& t = *g.initializers.at("Wi__T");
  EXPECT_EQ(t.shape, (Shape{3, 2}));
  EXPECT_EQ(t.as_i64().to_vector(), (std::vector<std::int64_t>{1, 4, 2, 5, 3, 6}));
}

TEST(Pretranspose, ConvTransposePrepacked) {
  ir::Graph g;
  g.initializers["W"] = constant(iota_f32({4, 3, 5}));
  g.initializers["B"] = constant(iota_f32({3}));
  g.nodes = {node("ConvTranspose", "no_bias", {"x", "W"}, {"y"}),
             node("ConvTranspose", "bias", {"x", "W", "B"}, {"z"})};
  EXPECT_EQ(prog::pretranspose_weights(g), 2u);
  // The packed weight is added as a fourth input; without a bias an empty name holds the third
  // slot. W itself stays an input.
  EXPECT_EQ(g.nodes[0].inputs, (std::vector<std::string>{"x", "W", "", "W__ct"}));
  EXPECT_EQ(g.nodes[1].inputs, (std::vector<std::string>{"x", "W", "B", "W__ct"}));
  EXPECT_EQ(g.nodes[0].attr_i("__w_prepacked", 0), 1);
  const HostTensor& p = *g.initializers.at("W__ct");
  EXPECT_EQ(p.shape, (Shape{15, 4}));
  // [m*5 + k, c] = W[c, m, k] = 15c + 5m + k; check m = 2, k = 3, c = 1
  EXPECT_EQ(p.as_f32()[(2 * 5 + 3) * 4 + 1], 15.0f * 1 + 5 * 2 + 3);
}

TEST(Pretranspose, ForeignNamesAreNeverReused) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.initializers["W"] = constant(iota_f32({2, 3}));
  g.initializers["W__T"] = constant(HostTensor::f32({9, 9}, {1, 2}));  // somebody else's constant
  g.initializers["V"] = constant(iota_f32({2, 2}));
  g.nodes = {node("Relu", "r", {"x"}, {"V__T"}),  // a computed value with the copy's name
             node("MatMul", "a", {"x", "W"}, {"ya"}), node("MatMul", "b", {"x", "W"}, {"yb"}),
             node("MatMul", "c", {"V__T", "V"}, {"yc"}), node("Add", "d", {"W__T", "ya"}, {"yd"})};
  // W__T is already a foreign initializer and V__T a node output, so the copies take the suffix
  // _1, and a and b still share W__T_1. d keeps reading the untouched foreign W__T. W's values
  // 0..5 transposed give 0, 3, 1, 4, 2, 5.
  EXPECT_EQ(prog::pretranspose_weights(g), 3u);
  EXPECT_EQ(find(g, "a").inputs[1], "W__T_1");
  EXPECT_EQ(find(g, "b").inputs[1], "W__T_1");
  EXPECT_EQ(find(g, "c").inputs[1], "V__T_1");
  EXPECT_EQ(g.initializers.at("W__T")->shape, (Shape{1, 2}));  // untouched
  EXPECT_EQ(g.initializers.at("W__T_1")->as_f32().to_vector(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(g.initializers.count("V__T"), 0u);
}

// ---- pruning ----

TEST(PruneConstants, KeepsWhatIsReadCapturedOrOutput) {
  ir::Graph g;
  g.outputs = {desc("out_const")};
  for (const char* n : {"read", "captured", "out_const", "unused", "W"}) g.initializers[n] = constant(iota_f32({2}));
  auto branch = std::make_shared<ir::Graph>();
  branch->outputs = {desc("b_out")};
  branch->nodes = {node("Identity", "id", {"captured"}, {"b_out"})};
  ir::Node iff = node("If", "if", {"read"}, {"y"});
  iff.attrs["then_branch"] = ir::Attr::of_graph(branch);
  iff.attrs["else_branch"] = ir::Attr::of_graph(branch);
  g.nodes = {iff};
  Events ev;
  // "captured" is read only inside the If branches and still counts as read, "out_const" stays as
  // a graph output, and "unused" and W go, leaving 3 of 5.
  prog::prune_constants(g);
  std::vector<std::string> left;
  for (const auto& [k, v] : g.initializers) left.push_back(k);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"captured", "out_const", "read"}));
  EXPECT_EQ(ev.field("constants pruned", "before"), "5");
  EXPECT_EQ(ev.field("constants pruned", "after"), "3");
}

}  // namespace
