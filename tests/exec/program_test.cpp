/*
 * Tests how graphs are compiled into programs on the CPU backend. The free functions are checked
 * first: which MatMul/Gemm weights may be narrowed, what storage a precision and shape give,
 * whether a weight's values fit that storage, how weight bytes are estimated, and when the GPU is
 * used. The Compile fixture then builds small graphs and checks the weights Program::compile makes
 * resident: their ggml types, exact bytes, shapes, and byte counts. It also checks what stays in
 * the host graph, the log events captured by Events, refused graphs, and release order when the
 * program holds the last backend share.
 */
#include "exec/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "error.h"
#include "capture.h"
#include "errors.h"
#include "exec/run_support.h"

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

using quorvel::testing::constant;
using quorvel::testing::desc;
using quorvel::testing::iota_f32;
using quorvel::testing::node;

// ---- weight choice ----

TEST(MulMatWeights, OnlyWeightsUsedNowhereElse) {
  // Only W1 (fed to a transposed MatMul alone) and G (Gemm's B with transB) should qualify. W2 is
  // also read by an Add, Wout is a graph output, in_b is a graph input rather than an initializer,
  // bias is Gemm's third input, and Wplain feeds a MatMul without the transposed marker.
  ir::Graph g;
  g.inputs = {desc("x"), desc("in_b")};
  g.outputs = {desc("y"), desc("Wout")};
  // Every initializer is the same 2x2 constant, so only the way nodes use it decides whether it is
  // chosen.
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

  // The result is copied and sorted so the comparison does not depend on its iteration order.
  const auto f = prog::mul_mat_weights(g, be::WeightPrecision::F16);
  std::vector<std::string> got(f.begin(), f.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"G", "W1"}));
  // Q8_0 narrows the same two weights, while F32 has nothing to narrow and chooses none.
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
  // The cases show that a weight that is not narrowable always stays F32. Q8_0 is kept only for
  // 2-D weights whose last dimension is a multiple of the 32-value Q8_0 block (64, 32). Otherwise
  // it falls back to F16, as for 48, 1-D {64} or 3-D shapes.
  const std::vector<Case> cases = {
      {P::F32, true, {16, 64}, S::F32},   {P::F32, false, {16, 64}, S::F32},  {P::F16, true, {16, 64}, S::F16},
      {P::F16, false, {16, 64}, S::F32},  {P::Q8_0, true, {16, 64}, S::Q8_0}, {P::Q8_0, true, {16, 48}, S::F16},
      {P::Q8_0, true, {16, 32}, S::Q8_0}, {P::Q8_0, false, {16, 64}, S::F32}, {P::Q8_0, true, {64}, S::F16},
      {P::Q8_0, true, {2, 16, 64}, S::F16},
  };
  // The streamed text names the failing precision, flag and shape.
  for (const auto& c : cases)
    EXPECT_EQ(prog::weight_storage(c.precision, c.narrowable, c.shape), c.want)
        << be::to_string(c.precision) << " " << c.narrowable << " " << quorvel::host::tensor::shape_text(c.shape);
}

// Whether a weight's values survive its narrower storage: f16 rounds
// magnitudes from 65520 on to infinity (infinities and NaN keep their
// meaning); a Q8_0 block stores its scale, the largest magnitude / 127, in
// f16, and an infinity or NaN spoils the block.
TEST(WeightStorage, ValuesThatFit) {
  using S = prog::Storage;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    bool f16, q8_0;
  };
  const std::vector<Case> cases = {
      {{1.0f, -2.0f, 0.0f}, true, true},
      {{65504.0f, -65519.996f}, true, true},
      {{65520.0f}, false, true},
      {{1.0f, -70000.0f}, false, true},
      {{inf, -inf, nan, 3.0f}, true, false},
      {{nan}, true, false},
      {{8321000.0f}, false, true},   // scale 65519.7 rounds to 65504
      {{-8321100.0f}, false, false},  // scale 65520.5 rounds to infinity
      {{1e30f}, false, false},
  };
  for (const auto& c : cases) {
    // Each case becomes a 1-D f32 tensor whose range is measured once and tested against every
    // storage.
    const HostTensor t = HostTensor::f32(c.values, {c.values.size()});
    const prog::ValueRange r = prog::value_range(t);
    EXPECT_EQ(prog::fits(r, S::F16), c.f16) << ::testing::PrintToString(c.values);
    EXPECT_EQ(prog::fits(r, S::Q8_0), c.q8_0) << ::testing::PrintToString(c.values);
    // F32 holds any value, including NaN, infinities and 1e30.
    EXPECT_TRUE(prog::fits(r, S::F32));
  }
  // f64 data, and a range found across the threads' shares of a long tensor.
  EXPECT_FALSE(prog::fits(prog::value_range(HostTensor::f64({1.0, 1e6}, {2})), S::F16));
  // The outlier sits near the end of 2^20 values, so it lands in a later thread's share. `largest`
  // is a magnitude, so -70000 reports as 70000.
  std::vector<float> long_values(1 << 20, 0.5f);
  long_values[(1 << 20) - 3] = -70000.0f;
  const prog::ValueRange r = prog::value_range(HostTensor::f32(long_values, {long_values.size()}));
  EXPECT_EQ(r.largest, 70000.0);
  EXPECT_FALSE(r.non_finite);
}

TEST(DeviceChoice, ApproxWeightBytesAndThreshold) {
  ir::Graph g;
  g.initializers["f64"] = constant(HostTensor::f64(std::vector<double>(1000, 1.0), {1000}));
  g.initializers["i64"] = constant(HostTensor::i64(std::vector<std::int64_t>(1000, 1), {1000}));
  g.initializers["scalar"] = constant(HostTensor::scalar_f32(1));
  g.initializers["f32"] = constant(iota_f32({3, 4}));
  // The f32 tensors count two bytes an element: the scalar gives 2 and the 12-element [3,4] gives
  // 24. The two 1000-element constants add 2000 between them.
  EXPECT_EQ(prog::approx_weight_bytes(g), 2000u + 2 + 24);

  struct Case {
    bool gpu;
    std::uint64_t approx, min;
    bool want;
  };
  // Without a GPU the answer is always false. Otherwise the GPU is used when the estimate reaches
  // the minimum: 1999 < 2000 refuses, and 2000 == 2000 accepts.
  const std::vector<Case> cases = {
      {false, 1u << 30, 0, false}, {true, 0, 0, true}, {true, 1999, 2000, false},
      {true, 2000, 2000, true},    {true, 268435456, 268435456, true}};
  for (const auto& c : cases) EXPECT_EQ(prog::use_gpu(c.gpu, c.approx, c.min), c.want);
}

// ---- compilation on the CPU backend ----

class Compile : public ::testing::Test {
 protected:
  // One thread keeps the conversion and compute deterministic across runs.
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
    // This bias comes from a Constant node, so compilation folds it into a weight; the events
    // below report folded=1.
    c.attrs["value"] = ir::Attr::of_tensor(constant(iota_f32({n})));
    g.nodes = {c, node("MatMul", "mm", {"x", "W"}, {"h"}), node("Add", "add", {"h", "bias"}, {"y"})};
    return g;
  }

  // Copies the tensor's raw bytes off the backend. F32 is taken as it is, and any other type (F16,
  // Q8_0) is widened through ggml's to_float for that type.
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
  // Q8_0 with K=48 still narrows, but only to F16, so `narrowed` stays 1 with type F16.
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
    // Compilation transposes W into W__T of shape [n, k] and folds the Constant bias.
    auto p = prog::Program::compile("fused_1", mlp(c.k, n), b);

    EXPECT_EQ(p->device, b->cpu());
    EXPECT_EQ(p->device_name, "CPU");
    ASSERT_NE(p->weights.buffer, nullptr);
    EXPECT_TRUE(ggml_backend_buffer_is_host(p->weights.buffer.get()));
    ASSERT_EQ(p->weights.tensors.size(), 2u);  // W__T and the folded bias; W itself was pruned
    const auto& wt = p->weights.tensors.at("W__T");
    EXPECT_EQ(wt.tensor->type, c.want);
    EXPECT_EQ(wt.shape(), (Shape{n, c.k}));
    EXPECT_EQ(std::string(ggml_get_name(wt.tensor)), "W__T");
    EXPECT_EQ(p->weights.tensors.at("bias").tensor->type, GGML_TYPE_F32);
    // weights.f16 counts every narrowed weight, Q8_0 included, not only the F16 ones.
    EXPECT_EQ(p->weights.f16, c.narrowed);

    // The resident values are W transposed: [j, i] = W[i, j] = n*i + j - 100.
    const auto got = read_back(wt);
    const double tol = c.want == GGML_TYPE_Q8_0 ? 2.0 : 0.0;  // Q8_0: a block's max |x| / 127 / 2 < 2 here
    // Worked bound for K=64: the largest value is 8*63+7-100 = 411, and 411/127/2 is about 1.62,
    // within the tolerance of 2.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < c.k; ++i)
        ASSERT_NEAR(got[j * c.k + i], static_cast<double>(n * i + j) - 100.0, tol) << j << "," << i;

    // Once transposed, the original W is pruned from the host graph.
    EXPECT_EQ(p->graph.initializers.count("W"), 0u);
    // Too small to be resident only: the host keeps W transposed, exactly.
    ASSERT_EQ(p->graph.initializers.count("W__T"), 1u);
    const HostTensor& host_wt = *p->graph.initializers.at("W__T");
    ASSERT_EQ(host_wt.shape, (Shape{n, c.k}));
    const std::vector<float> host_values = host_wt.as_f32().to_vector();
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < c.k; ++i)
        ASSERT_EQ(host_values[j * c.k + i], static_cast<float>(n * i + j) - 100.0f) << j << "," << i;
    // Three nodes go in (Constant, MatMul, Add). Folding the Constant leaves two.
    EXPECT_EQ(ev.field("compiled", "nodes_in"), "3");
    EXPECT_EQ(p->graph.nodes.size(), 2u);
    EXPECT_EQ(ev.field("compiled", "folded"), "1");
    EXPECT_EQ(ev.field("compiled", "weights_transposed"), "1");
    EXPECT_EQ(ev.field("compiled", "gelu_fused"), "0");
    EXPECT_EQ(ev.field("graph allocation", "single_backend"), "true");
    EXPECT_EQ(ev.field("graph imported", "nodes"), "3");
    EXPECT_EQ(ev.field("graph imported", "constants"), "1");
    // The quantisation event appears only when the weight really ends up as Q8_0, not for the K=48
    // fallback.
    EXPECT_EQ(ev.count("weight quantised q8_0"), c.want == GGML_TYPE_Q8_0 ? 1u : 0u);
    ASSERT_FALSE(ev.with("compiled").empty());
    EXPECT_EQ(ev.with("compiled")[0]->spans, "compile{graph=fused_1}");

    // The bias is n f32 values, 32 bytes. For F32 with K=64 the weight is 64*8*4 = 2048 bytes, so
    // the total is 2080.
    const std::size_t f32_bytes = n * 4;
    const std::size_t w_bytes = c.want == GGML_TYPE_F32 ? c.k * n * 4
                                : c.want == GGML_TYPE_F16 ? c.k * n * 2
                                                          : n * ggml_row_size(GGML_TYPE_Q8_0, static_cast<std::int64_t>(c.k));
    EXPECT_EQ(p->weights.bytes, w_bytes + f32_bytes);
    // f16_bytes counts only the narrowed weight's bytes; the f32 bias never adds to it.
    EXPECT_EQ(p->weights.f16_bytes, c.narrowed ? w_bytes : 0u);

    EXPECT_EQ(p->input_names, (std::unordered_set<std::string>{"x"}));
    // After folding, the MatMul is node 0 and the Add is node 1, so h is last read at index 1.
    EXPECT_EQ(p->last_use.at("h"), 1u);
    EXPECT_TRUE(p->sticky_cache.entries.empty());
    EXPECT_TRUE(p->streams.states.empty());
  }
}

// Weights large enough to be transposed and converted by several threads,
// with values at the edges of f16 (infinities, NaN, overflow, subnormals,
// signed zero) and lengths that leave partial vectors: the resident bytes
// are exactly the host's conversion of W transposed (f16, f32) and ggml's
// quantisation of it as a whole (Q8_0).
TEST_F(Compile, LargeWeightsStoredExactlyAsTheHostConvertsThem) {
  struct Case {
    be::WeightPrecision precision;
    std::size_t k, n;
    ggml_type want;
  };
  // K=97 leaves partial vectors for f16/f32. Q8_0 needs whole 32-value blocks, hence 96 and 16416.
  const std::vector<Case> cases = {
      {be::WeightPrecision::F16, 97, 1001, GGML_TYPE_F16},
      {be::WeightPrecision::F32, 97, 1001, GGML_TYPE_F32},
      {be::WeightPrecision::Q8_0, 96, 1001, GGML_TYPE_Q8_0},
      // Long rows: the transposition goes a few result rows at a time.
      {be::WeightPrecision::F16, 16390, 5, GGML_TYPE_F16},
      {be::WeightPrecision::Q8_0, 16416, 3, GGML_TYPE_Q8_0},
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The largest magnitudes that still round to a finite f16 (65520 and
  // beyond keep the weight in f32, below).
  const std::vector<float> edge = {std::numeric_limits<float>::quiet_NaN(), -inf, inf, 65504.0f, 65519.0f, -65519.996f,
                                   1e-8f, -3e-8f, 6.1e-5f, 5.96e-8f, -0.0f, 0.0f, 1.0f / 3.0f, 2049.0f, 1e-40f};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(be::to_string(c.precision)));
    std::vector<float> w(c.k * c.n);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(static_cast<float>(i) * 0.37f) * 3.0f;
    if (c.want != GGML_TYPE_Q8_0)
      for (std::size_t i = 0; i < edge.size(); ++i) w[i * 131] = edge[i];
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    g.initializers["W"] = constant(HostTensor::f32(w, {c.k, c.n}));
    g.nodes = {node("MatMul", "mm", {"x", "W"}, {"y"})};
    auto p = prog::Program::compile("p", g, backend(c.precision));
    const ggml_tensor* t = p->weights.tensors.at("W__T").tensor;
    ASSERT_EQ(t->type, c.want);
    EXPECT_EQ(p->graph.initializers.count("W__T"), 0u);  // resident only

    // Host-side transpose: wt[j, i] = w[i, j], laid out as n rows of k.
    std::vector<float> wt(w.size());
    for (std::size_t i = 0; i < c.k; ++i)
      for (std::size_t j = 0; j < c.n; ++j) wt[j * c.k + i] = w[i * c.n + j];
    std::vector<std::uint8_t> want;
    if (c.want == GGML_TYPE_Q8_0) {
      want.resize(c.n * ggml_row_size(GGML_TYPE_Q8_0, static_cast<std::int64_t>(c.k)));
      // Quantises all n rows of k in one call; the resident bytes must match this exactly.
      ggml_quantize_chunk(GGML_TYPE_Q8_0, wt.data(), want.data(), 0, static_cast<std::int64_t>(c.n),
                          static_cast<std::int64_t>(c.k), nullptr);
    } else {
      // The host's own f16 or f32 conversion of the transposed values is the expected byte image.
      want = HostTensor::f32(wt, {c.n, c.k}).to_bytes(c.want == GGML_TYPE_F16 ? ir::DType::F16 : ir::DType::F32);
    }
    std::vector<std::uint8_t> got(ggml_nbytes(t));
    ggml_backend_tensor_get(t, got.data(), 0, got.size());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
  }
}

// A narrowable weight whose values its storage cannot hold stays in f32,
// resident, and the log names it with the storage it missed; a transposed
// MatMul weight (resident only) and a Gemm weight taken as it is alike.
TEST_F(Compile, WeightsBeyondTheirStorageStayF32) {
  struct Case {
    be::WeightPrecision precision;
    float value;
    ggml_type want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Worked values: 70000 passes 65520, so F16 keeps f32, while -inf keeps its meaning in f16. For
  // Q8_0, 70000/127 is about 551 and fits as a scale, but 9e6/127 is about 70866 and overflows
  // f16. An infinity spoils its block.
  const std::vector<Case> cases = {
      {be::WeightPrecision::F16, 70000.0f, GGML_TYPE_F32}, {be::WeightPrecision::F16, -inf, GGML_TYPE_F16},
      {be::WeightPrecision::Q8_0, 70000.0f, GGML_TYPE_Q8_0}, {be::WeightPrecision::Q8_0, 9e6f, GGML_TYPE_F32},
      {be::WeightPrecision::Q8_0, inf, GGML_TYPE_F32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(be::to_string(c.precision)) + " " + std::to_string(c.value));
    // Apart from the one planted value, every entry lies within ±0.1.
    std::vector<float> w(256 * 256);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(static_cast<float>(i)) * 0.1f;
    w[3 * 256 + 5] = c.value;
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y"), desc("z")};
    g.initializers["W"] = constant(HostTensor::f32(w, {256, 256}));
    g.initializers["G"] = constant(HostTensor::f32(w, {256, 256}));
    ir::Node gemm = node("Gemm", "gemm", {"x", "G"}, {"z"});
    gemm.set_attr_i("transB", 1);
    // W reaches the program transposed (W__T), while G is taken as it is because Gemm already has
    // transB.
    g.nodes = {node("MatMul", "mm", {"x", "W"}, {"y"}), gemm};
    Events ev;
    auto p = prog::Program::compile("p", g, backend(c.precision));
    const bool kept = c.want == GGML_TYPE_F32;
    for (const char* name : {"W__T", "G"}) {
      SCOPED_TRACE(name);
      const auto& d = p->weights.tensors.at(name);
      EXPECT_EQ(d.tensor->type, c.want);
      const std::vector<float> got = read_back(d);
      if (kept) {
        // G keeps the planted value at row 3, column 5; in the transposed W__T it moves to row 5,
        // column 3.
        EXPECT_EQ(got[std::string(name) == "G" ? 3 * 256 + 5 : 5 * 256 + 3], c.value);
      }
    }
    // Both weights are narrowed or both kept, since they hold the same values.
    EXPECT_EQ(p->weights.f16, kept ? 0u : 2u);
    const auto events = ev.with("weight kept in f32, its values beyond the narrower storage");
    // Each kept weight logs one warning, so there are two.
    ASSERT_EQ(events.size(), kept ? 2u : 0u);
    for (const auto* e : events) {
      EXPECT_EQ(e->level, quorvel::logging::Level::Warn);
      EXPECT_EQ(e->field("storage")->value, c.precision == be::WeightPrecision::F16 ? "f16" : "q8_0");
    }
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
  // The renamed copy is still chosen and narrowed to F16.
  EXPECT_EQ(p->weights.tensors.at(copy).tensor->type, GGML_TYPE_F16);

  // WT is already marked as transposed but also read by the Add. That use elsewhere keeps it in
  // F32, as for W2 in the first test.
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
  // The only constant is i64, so there is nothing to place in a float weight buffer.
  g.initializers["shape"] = constant(HostTensor::i64({-1}, {1}));
  g.nodes = {node("Reshape", "r", {"x", "shape"}, {"y"})};
  Events ev;
  auto p = prog::Program::compile("p", g, b);
  EXPECT_EQ(p->weights.buffer, nullptr);
  EXPECT_TRUE(p->weights.tensors.empty());
  EXPECT_EQ(p->weights.bytes, 0u);
  EXPECT_EQ(p->galloc, nullptr);  // profiling computes through the scheduler
  EXPECT_EQ(ev.field("graph allocation", "single_backend"), "false");
  // The shape constant stays with the host graph for Reshape to read.
  EXPECT_EQ(p->graph.initializers.count("shape"), 1u);
}

TEST_F(Compile, RefusedGraphsLeaveNothingBehind) {
  auto b = backend(be::WeightPrecision::F16);
  ir::Graph seq;
  seq.inputs = {desc("s")};
  seq.inputs[0].sequence = true;
  // A sequence-valued graph input is refused before anything is built.
  EXPECT_EQ(error_text([&] { prog::Program::compile("p", seq, b); }),
            "unsupported: sequence-valued external graph inputs or outputs");

  ir::Graph q;
  q.inputs = {desc("x")};
  q.outputs = {desc("y")};
  q.initializers["W"] = constant(iota_f32({4, 4}));
  // MatMulInteger reads W directly rather than a quantised weight, so the fusion does not
  // recognise the pattern and compilation throws.
  q.nodes = {node("DynamicQuantizeLinear", "dq", {"x"}, {"xq", "s", "z"}),
             node("MatMulInteger", "mmi", {"xq", "W"}, {"y"})};
  EXPECT_EQ(error_text([&] { prog::Program::compile("p", q, b); }),
            "unsupported: DynamicQuantizeLinear(dq): quantised pattern not recognised (see "
            "exec::fusion::fuse_dynamic_quant_matmul)");
  // After both refusals no program or partial state still holds a share of the backend.
  EXPECT_EQ(b.use_count(), 1);
}

TEST_F(Compile, ProgramHoldingTheLastBackendShareReleasesCleanly) {
  auto b = backend(be::WeightPrecision::F16);
  auto p = prog::Program::compile("p", mlp(32, 4), b);
  std::vector<float> data(65536, 1.0f);
  // A 256x256 entry is placed in the sticky cache under its lock, so the program owns device data
  // when it is released.
  ASSERT_TRUE(p->sticky_lock.with([&] { return p->sticky_cache.get_raw(p->device, "x", {256, 256}, data); }));
  b.reset();
  Events ev;
  // Destroying the program drops the last backend share; the backend's release must be the last
  // record logged.
  p.reset();
  ASSERT_FALSE(ev.records.empty());
  EXPECT_EQ(ev.records.back().message, "backend released");
}

}  // namespace
