#include "exec/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "error.h"
#include "capture.h"
#include "errors.h"

namespace {

using quorvel::testing::error_text;
namespace prog = quorvel::exec::program;
namespace be = quorvel::exec::backend;
namespace ir = quorvel::ir;
using quorvel::error::Error;
using quorvel::host::tensor::HostTensor;
using quorvel::host::tensor::TensorPtr;
using quorvel::testing::Events;
using Shape = std::vector<std::size_t>;

TensorPtr constant(HostTensor t) { return std::make_shared<const HostTensor>(std::move(t)); }

HostTensor iota_f32(const Shape& s, float base = 0) {
  std::vector<float> v(quorvel::host::tensor::numel_of(s));
  std::iota(v.begin(), v.end(), base);
  return HostTensor::f32(v, s);
}

ir::ValueDesc desc(std::string name, ir::DType t = ir::DType::F32) {
  ir::ValueDesc d;
  d.name = std::move(name);
  d.dtype = t;
  return d;
}

ir::Node node(std::string_view op, std::string_view name, std::vector<std::string_view> in,
              std::vector<std::string_view> out) {
  return ir::Node::make(op, name, in, out);
}

const ir::Node& find(const ir::Graph& g, std::string_view name) {
  for (const auto& n : g.nodes)
    if (n.name == name) return n;
  throw std::runtime_error("no node " + std::string(name));
}

// ---- constant folding ----

TEST(FoldConstants, ConstantCastUnsqueezeChainFoldsInOneWalk) {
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
  EXPECT_EQ(prog::fold_constants(g), 2u);
  std::vector<std::string> left;
  for (const auto& n : g.nodes) left.push_back(n.name);
  EXPECT_EQ(left, (std::vector<std::string>{"shape_x", "relu_out", "rnd", "bad", "if"}));
  EXPECT_EQ(g.initializers.at("sk")->as_i64().to_vector(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(g.initializers.at("clipped")->as_f32()[5], 2.0f);
  ASSERT_EQ(ev.count("not folded"), 1u);
  EXPECT_EQ(ev.field("not folded", "node"), "Reshape(bad)");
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
  EXPECT_EQ(mm.inputs[1], "W__T");
  EXPECT_EQ(mm.attr_i("__b_transposed", 0), 1);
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
  g.nodes = {gemm,
             node("MatMul", "m_input", {"x", "B"}, {"b"}),
             node("MatMul", "m_rank3", {"x", "W3"}, {"c"}),
             node("MatMul", "m_int", {"x", "Wi"}, {"d"}),
             ct,
             node("ConvTranspose", "ct_rank4", {"x", "K4"}, {"f"}),
             node("MatMul", "m_one_input", {"x"}, {"h"}),
             marked};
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
  prog::prune_constants(g);
  std::vector<std::string> left;
  for (const auto& [k, v] : g.initializers) left.push_back(k);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"captured", "out_const", "read"}));
  EXPECT_EQ(ev.field("constants pruned", "before"), "5");
  EXPECT_EQ(ev.field("constants pruned", "after"), "3");
}

// ---- weight choice ----

TEST(MulMatWeights, OnlyWeightsUsedNowhereElse) {
  ir::Graph g;
  g.inputs = {desc("x"), desc("in_b")};
  g.outputs = {desc("y"), desc("Wout")};
  for (const char* n : {"W1", "W2", "Wout", "G", "bias", "Wplain"}) g.initializers[n] = constant(iota_f32({2, 2}));
  ir::Node m1 = node("MatMul", "m1", {"x", "W1"}, {"a"});
  m1.set_attr_i("__b_transposed", 1);
  ir::Node m2 = node("MatMul", "m2", {"x", "W2"}, {"b"});
  m2.set_attr_i("__b_transposed", 1);
  ir::Node m3 = node("MatMul", "m3", {"x", "Wout"}, {"c"});
  m3.set_attr_i("__b_transposed", 1);
  ir::Node m4 = node("MatMul", "m4", {"x", "in_b"}, {"d"});
  m4.set_attr_i("__b_transposed", 1);
  ir::Node gemm = node("Gemm", "g", {"x", "G", "bias"}, {"e"});
  gemm.set_attr_i("transB", 1);
  g.nodes = {m1, m2, m3, m4, gemm, node("Add", "add", {"W2", "a"}, {"f"}), node("MatMul", "plain", {"x", "Wplain"}, {"y"})};

  const auto f = prog::mul_mat_weights(g, be::WeightPrecision::F16);
  std::vector<std::string> got(f.begin(), f.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"G", "W1"}));
  EXPECT_EQ(prog::mul_mat_weights(g, be::WeightPrecision::Q8_0).size(), 2u);
  EXPECT_TRUE(prog::mul_mat_weights(g, be::WeightPrecision::F32).empty());
}

TEST(WeightStorage, Table) {
  using P = be::WeightPrecision;
  using S = prog::Storage;
  struct Case {
    P precision;
    bool narrowable;
    Shape shape;
    S want;
  };
  const std::vector<Case> cases = {
      {P::F32, true, {16, 64}, S::F32},   {P::F32, false, {16, 64}, S::F32},  {P::F16, true, {16, 64}, S::F16},
      {P::F16, false, {16, 64}, S::F32},  {P::Q8_0, true, {16, 64}, S::Q8_0}, {P::Q8_0, true, {16, 48}, S::F16},
      {P::Q8_0, true, {16, 32}, S::Q8_0}, {P::Q8_0, false, {16, 64}, S::F32}, {P::Q8_0, true, {64}, S::F16},
      {P::Q8_0, true, {2, 16, 64}, S::F16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prog::weight_storage(c.precision, c.narrowable, c.shape), c.want)
        << be::to_string(c.precision) << " " << c.narrowable << " " << quorvel::host::tensor::shape_text(c.shape);
}

TEST(DeviceChoice, ApproxWeightBytesAndThreshold) {
  ir::Graph g;
  g.initializers["f64"] = constant(HostTensor::f64(std::vector<double>(1000, 1.0), {1000}));
  g.initializers["i64"] = constant(HostTensor::i64(std::vector<std::int64_t>(1000, 1), {1000}));
  g.initializers["scalar"] = constant(HostTensor::scalar_f32(1));
  g.initializers["f32"] = constant(iota_f32({3, 4}));
  EXPECT_EQ(prog::approx_weight_bytes(g), 2000u + 2 + 24);

  struct Case {
    bool gpu;
    std::uint64_t approx, min;
    bool want;
  };
  const std::vector<Case> cases = {
      {false, 1u << 30, 0, false}, {true, 0, 0, true}, {true, 1999, 2000, false},
      {true, 2000, 2000, true},    {true, 268435456, 268435456, true}};
  for (const auto& c : cases) EXPECT_EQ(prog::use_gpu(c.gpu, c.approx, c.min), c.want);
}

// ---- compilation on the CPU backend ----

class Compile : public ::testing::Test {
 protected:
  std::shared_ptr<be::Backend> backend(be::WeightPrecision w, bool profile = false) {
    be::Options o;
    o.device = be::Device::Cpu;
    o.threads = 1;
    o.weights = w;
    o.profile = profile;
    return be::Backend::make(o);
  }

  // x [2, K] times a constant W [K, N], plus a bias made by a Constant node.
  static ir::Graph mlp(std::size_t k, std::size_t n) {
    ir::Graph g;
    g.name = "mlp";
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    g.initializers["W"] = constant(iota_f32({k, n}, -100.0f));
    ir::Node c = node("Constant", "bias_c", {}, {"bias"});
    c.attrs["value"] = ir::Attr::of_tensor(constant(iota_f32({n})));
    g.nodes = {c, node("MatMul", "mm", {"x", "W"}, {"h"}), node("Add", "add", {"h", "bias"}, {"y"})};
    return g;
  }

  static std::vector<float> read_back(const quorvel::exec::value::DeviceTensor& d) {
    const ggml_tensor* t = d.tensor;
    std::vector<std::uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out(static_cast<std::size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32)
      std::memcpy(out.data(), raw.data(), raw.size());
    else
      ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), static_cast<std::int64_t>(out.size()));
    return out;
  }
};

TEST_F(Compile, WeightsResidentOnCpuInTheChosenPrecision) {
  struct Case {
    be::WeightPrecision precision;
    std::size_t k;
    ggml_type want;
    std::size_t narrowed;
  };
  const std::vector<Case> cases = {
      {be::WeightPrecision::F32, 64, GGML_TYPE_F32, 0},
      {be::WeightPrecision::F16, 64, GGML_TYPE_F16, 1},
      {be::WeightPrecision::Q8_0, 64, GGML_TYPE_Q8_0, 1},
      {be::WeightPrecision::Q8_0, 48, GGML_TYPE_F16, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(be::to_string(c.precision)) + " K=" + std::to_string(c.k));
    const std::size_t n = 8;
    auto b = backend(c.precision);
    Events ev;
    auto p = prog::Program::compile("fused_1", mlp(c.k, n), b);

    EXPECT_EQ(p->device, b->cpu());
    EXPECT_EQ(p->device_name, "CPU");
    ASSERT_NE(p->weights.buffer, nullptr);
    EXPECT_TRUE(ggml_backend_buffer_is_host(p->weights.buffer));
    ASSERT_EQ(p->weights.tensors.size(), 2u);  // W__T and the folded bias; W itself was pruned
    const auto& wt = p->weights.tensors.at("W__T");
    EXPECT_EQ(wt.tensor->type, c.want);
    EXPECT_EQ(wt.shape(), (Shape{n, c.k}));
    EXPECT_EQ(std::string(ggml_get_name(wt.tensor)), "W__T");
    EXPECT_EQ(p->weights.tensors.at("bias").tensor->type, GGML_TYPE_F32);
    EXPECT_EQ(p->weights.f16, c.narrowed);

    // The resident values are W transposed: [j, i] = W[i, j] = n*i + j - 100.
    const auto got = read_back(wt);
    const double tol = c.want == GGML_TYPE_Q8_0 ? 2.0 : 0.0;  // Q8_0: a block's max |x| / 127 / 2 < 2 here
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < c.k; ++i)
        ASSERT_NEAR(got[j * c.k + i], static_cast<double>(n * i + j) - 100.0, tol) << j << "," << i;

    EXPECT_EQ(p->graph.initializers.count("W"), 0u);
    EXPECT_EQ(ev.field("compiled", "nodes_in"), "3");
    EXPECT_EQ(p->graph.nodes.size(), 2u);
    EXPECT_EQ(ev.field("compiled", "folded"), "1");
    EXPECT_EQ(ev.field("compiled", "weights_transposed"), "1");
    EXPECT_EQ(ev.field("compiled", "gelu_fused"), "0");
    EXPECT_EQ(ev.field("graph allocation", "single_backend"), "true");
    EXPECT_EQ(ev.field("graph imported", "nodes"), "3");
    EXPECT_EQ(ev.field("graph imported", "constants"), "1");
    EXPECT_EQ(ev.count("weight quantised q8_0"), c.want == GGML_TYPE_Q8_0 ? 1u : 0u);
    ASSERT_FALSE(ev.with("compiled").empty());
    EXPECT_EQ(ev.with("compiled")[0]->spans, "compile{graph=fused_1}");

    const std::size_t f32_bytes = n * 4;
    const std::size_t w_bytes = c.want == GGML_TYPE_F32 ? c.k * n * 4
                                : c.want == GGML_TYPE_F16 ? c.k * n * 2
                                                          : n * ggml_row_size(GGML_TYPE_Q8_0, static_cast<std::int64_t>(c.k));
    EXPECT_EQ(p->weights.bytes, w_bytes + f32_bytes);
    EXPECT_EQ(p->weights.f16_bytes, c.narrowed ? w_bytes : 0u);

    EXPECT_EQ(p->input_names, (std::unordered_set<std::string>{"x"}));
    EXPECT_EQ(p->last_use.at("h"), 1u);
    EXPECT_TRUE(p->sticky_cache.entries.empty());
    EXPECT_TRUE(p->streams.states.empty());
  }
}

TEST_F(Compile, WeightUsedElsewhereStaysF32) {
  auto b = backend(be::WeightPrecision::F16);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y"), desc("z")};
  g.initializers["W"] = constant(iota_f32({4, 4}));
  g.nodes = {node("MatMul", "mm", {"x", "W"}, {"y"}), node("Add", "add", {"x", "W__T"}, {"z"})};
  // "W__T" read by the Add is a missing value, so the copy gets a fresh name;
  // then make the Add read the copy itself.
  auto p = prog::Program::compile("p", g, b);
  EXPECT_EQ(p->weights.tensors.count("W__T"), 0u);
  const std::string copy = p->graph.nodes[0].inputs[1];
  EXPECT_EQ(copy, "W__T_1");
  EXPECT_EQ(p->weights.tensors.at(copy).tensor->type, GGML_TYPE_F16);

  ir::Graph h;
  h.inputs = {desc("x")};
  h.outputs = {desc("y"), desc("z")};
  h.initializers["WT"] = constant(iota_f32({4, 4}));
  ir::Node mm = node("MatMul", "mm", {"x", "WT"}, {"y"});
  mm.set_attr_i("__b_transposed", 1);
  h.nodes = {mm, node("Add", "add", {"x", "WT"}, {"z"})};
  auto q = prog::Program::compile("q", h, b);
  EXPECT_EQ(q->weights.tensors.at("WT").tensor->type, GGML_TYPE_F32);
  EXPECT_EQ(q->weights.f16, 0u);
}

TEST_F(Compile, WithoutFloatConstantsNoBuffer) {
  auto b = backend(be::WeightPrecision::F16, /*profile=*/true);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.initializers["shape"] = constant(HostTensor::i64({-1}, {1}));
  g.nodes = {node("Reshape", "r", {"x", "shape"}, {"y"})};
  Events ev;
  auto p = prog::Program::compile("p", g, b);
  EXPECT_EQ(p->weights.buffer, nullptr);
  EXPECT_TRUE(p->weights.tensors.empty());
  EXPECT_EQ(p->weights.bytes, 0u);
  EXPECT_EQ(p->galloc, nullptr);  // profiling computes through the scheduler
  EXPECT_EQ(ev.field("graph allocation", "single_backend"), "false");
  EXPECT_EQ(p->graph.initializers.count("shape"), 1u);
}

TEST_F(Compile, RefusedGraphsLeaveNothingBehind) {
  auto b = backend(be::WeightPrecision::F16);
  ir::Graph seq;
  seq.inputs = {desc("s")};
  seq.inputs[0].sequence = true;
  EXPECT_EQ(error_text([&] { prog::Program::compile("p", seq, b); }),
            "unsupported: sequence-valued external graph inputs or outputs");

  ir::Graph q;
  q.inputs = {desc("x")};
  q.outputs = {desc("y")};
  q.initializers["W"] = constant(iota_f32({4, 4}));
  q.nodes = {node("DynamicQuantizeLinear", "dq", {"x"}, {"xq", "s", "z"}),
             node("MatMulInteger", "mmi", {"xq", "W"}, {"y"})};
  EXPECT_EQ(error_text([&] { prog::Program::compile("p", q, b); }),
            "unsupported: DynamicQuantizeLinear(dq): quantised pattern not recognised (see "
            "exec::fusion::fuse_dynamic_quant_matmul)");
  EXPECT_EQ(b.use_count(), 1);
}

TEST_F(Compile, ProgramHoldingTheLastBackendShareReleasesCleanly) {
  auto b = backend(be::WeightPrecision::F16);
  auto p = prog::Program::compile("p", mlp(32, 4), b);
  std::vector<float> data(65536, 1.0f);
  ASSERT_TRUE(p->sticky_lock.with([&] { return p->sticky_cache.get_raw(p->device, "x", {256, 256}, data); }));
  b.reset();
  Events ev;
  p.reset();
  ASSERT_FALSE(ev.records.empty());
  EXPECT_EQ(ev.records.back().message, "backend released");
}

}  // namespace
