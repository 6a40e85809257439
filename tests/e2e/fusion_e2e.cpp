// End to end through ONNX Runtime 1.29: models whose chains the compiler
// fuses (decomposed layer normalisation and erf GELU, masked attention,
// dynamically quantised products) run with Quorvel and with ONNX Runtime's
// CPU provider; the fusions are read from the compiler's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ort_compare.h"
#include "stderr_capture.h"

namespace {

const std::string kEp = "quorvel";
const std::string kModels = QUORVEL_MODEL_DIR;

std::string model(const std::string& name) { return kModels + "/" + name + ".onnx"; }

using quorvel::testing::StderrCapture;

// The value of `field` on the compiler's "compiled" line (-1 when absent).
long compiled_field(const std::string& log, const std::string& field) {
  const std::regex re("compiled .*\\b" + field + "=(\\d+)");
  std::smatch m;
  if (!std::regex_search(log, m, re)) return -1;
  return std::stol(m[1]);
}

class Fusion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The compiler reports its pass counts at info level; read when the
    // library starts.
    setenv("QUORVEL_LOG", "warn,quorvel::exec::program=info", 1);
    env_ = std::make_unique<::Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "quorvel-fusion-e2e");
    env_->RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
  }
  static void TearDownTestSuite() {
    env_->UnregisterExecutionProviderLibrary(kEp.c_str());
    env_.reset();
  }

  struct Result {
    std::string log;
    std::vector<std::string> quorvel, cpu;  // nodes each provider ran
    double max_abs = 0;
  };

  // Quorvel's session (`quorvel`) or the CPU provider's; with `raw`, ONNX
  // Runtime's own graph optimisations (which fuse some chains themselves,
  // not always keeping their shape) off.
  static ::Ort::Session open(const std::string& name, bool raw, bool quorvel = true) {
    ::Ort::SessionOptions so;
    so.AddConfigEntry("session.record_ep_graph_assignment_info", "1");
    if (raw) so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    const std::unordered_map<std::string, std::string> none;
    if (quorvel) so.AppendExecutionProvider_V2(*env_, qvx::devices_of(*env_, kEp), none);
    return ::Ort::Session(*env_, model(name).c_str(), so);
  }

  // Runs `name` with Quorvel (its compile log captured) and with the CPU
  // provider, both `raw` or not; expects agreement within
  // atol + rtol * |want|.
  Result run(const std::string& name, qvx::Feeds feeds, double atol, double rtol, bool raw = false) {
    Result r;
    std::unique_ptr<::Ort::Session> q;
    {
      StderrCapture cap;
      q = std::make_unique<::Ort::Session>(open(name, raw));
      r.log = cap.text();
    }
    ::Ort::Session c = open(name, raw, false);
    const std::vector<qvx::Tensor> got = qvx::run(*q, feeds);
    const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
    EXPECT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size() && k < want.size(); ++k) {
      const qvx::Agreement a = qvx::compare(got[k], want[k], atol, rtol);
      EXPECT_TRUE(a.same_shape) << name << " output " << k << ": " << ::testing::PrintToString(got[k].shape)
                                << " where ONNX Runtime gives " << ::testing::PrintToString(want[k].shape);
      EXPECT_LE(a.worst, 1.0) << name << " output " << k << " max abs diff " << a.max_abs;
      r.max_abs = std::max(r.max_abs, a.max_abs);
    }
    r.quorvel = qvx::assigned_nodes(*q, kEp);
    r.cpu = qvx::assigned_nodes(*q, "CPUExecutionProvider");
    return r;
  }

  static std::unique_ptr<::Ort::Env> env_;
};

std::unique_ptr<::Ort::Env> Fusion::env_;

TEST_F(Fusion, EncoderBlockFusesGeluAndBothLayerNorms) {
  // ONNX Runtime's optimisations off: the provider sees the chains as written.
  const Result r = run("encoder", {{"x", qvx::Tensor::random({2, 8, 32}, 11)}}, 1e-2, 1e-2, true);
  EXPECT_EQ(compiled_field(r.log, "nodes_in"), 28) << r.log;
  EXPECT_EQ(compiled_field(r.log, "gelu_fused"), 1) << r.log;
  EXPECT_EQ(compiled_field(r.log, "layer_norms_fused"), 2) << r.log;
  EXPECT_TRUE(r.cpu.empty());
  // With them on, ONNX Runtime forms the layer normalisations itself.
  const Result o = run("encoder", {{"x", qvx::Tensor::random({2, 8, 32}, 11)}}, 1e-2, 1e-2);
  EXPECT_EQ(compiled_field(o.log, "gelu_fused"), 1) << o.log;
  EXPECT_TRUE(o.cpu.empty());
}

TEST_F(Fusion, MaskedAttentionFusesAndAFullyMaskedRowAgrees) {
  // Row 2 masks every key: the unfused graph spreads it evenly over the
  // values (every score is the same lowest float).
  std::vector<uint8_t> cond(36, 1);
  for (int j = 0; j < 6; ++j) cond[2 * 6 + j] = 0;
  for (int i = 0; i < 6; ++i)
    if (i != 2) cond[i * 6 + (i + 1) % 6] = 0;
  const Result r = run("attention",
                       {{"x", qvx::Tensor::random({2, 6, 16}, 12)}, {"cond", qvx::Tensor::boolean({6, 6}, cond)}},
                       1e-2, 1e-2, true);
  EXPECT_EQ(compiled_field(r.log, "attention_fused"), 1) << r.log;
  EXPECT_TRUE(r.cpu.empty());
}

TEST_F(Fusion, DynamicallyQuantisedMlpIsClaimedWholeAndAgrees) {
  // Quorvel multiplies the float activation by the dequantised weight; ONNX
  // Runtime quantises the activation to 8 bits first (steps of about 1/128
  // here), which the tolerance covers.
  for (const bool raw : {true, false}) {
    const Result r = run("dq_mlp", {{"x", qvx::Tensor::random({2, 6, 16}, 13)}}, 5e-2, 5e-2, raw);
    EXPECT_EQ(compiled_field(r.log, "int8_matmuls_fused"), 3) << r.log;
    EXPECT_TRUE(r.cpu.empty()) << r.cpu.size() << " node(s) left to the CPU provider";
    EXPECT_EQ(r.quorvel.size(), 17u);
    std::printf("dq_mlp: max |quorvel - cpu| = %.4g\n", r.max_abs);
  }
}

TEST_F(Fusion, QuantisedChainThatDoesNotFuseIsLeftToOnnxRuntime) {
  // The combined scale is a constant: the rewrite would drop the activation
  // scale, so the chain is not taken and the session still works.
  const Result r = run("dq_unfused", {{"x", qvx::Tensor::random({3, 8}, 14)}}, 1e-5, 1e-5);
  EXPECT_TRUE(r.quorvel.empty());
  EXPECT_EQ(r.cpu.size(), 5u);
}

TEST_F(Fusion, ChainsWhoseConstantsWidenTheResultKeepTheirShape) {
  // A divisor [1, 1], an epsilon and a scale [1, 1, 1, 1] and a fill
  // [3, 1, 1, 1] each give the unfused result a shape of its own.
  std::vector<uint8_t> cond(16, 1);
  cond[3] = cond[6] = 0;
  const Result r = run("fusion_shapes",
                       {{"g_x", qvx::Tensor::random({64}, 21)},
                        {"l_x", qvx::Tensor::random({8, 32}, 22)},
                        {"q", qvx::Tensor::random({2, 4, 8}, 23)},
                        {"kt", qvx::Tensor::random({2, 8, 4}, 24)},
                        {"v", qvx::Tensor::random({2, 4, 8}, 25)},
                        {"cond", qvx::Tensor::boolean({4, 4}, cond)}},
                       1e-4, 1e-4, true);
  EXPECT_EQ(compiled_field(r.log, "gelu_fused"), 0) << r.log;
  EXPECT_EQ(compiled_field(r.log, "layer_norms_fused"), 0) << r.log;
  EXPECT_EQ(compiled_field(r.log, "attention_fused"), 0) << r.log;
  EXPECT_TRUE(r.cpu.empty());
}

TEST_F(Fusion, GeluOfADeclaredScalarWithConstantsOfShapeOneKeepsItsShape) {
  // The graph as written gives [1]; a GeluErf of the scalar would give [].
  // (ONNX Runtime's own optimisations fuse the chain into a [] result, so
  // they stay off.)
  const Result r = run("gelu_scalar", {{"x", qvx::Tensor::f32({}, {0.75f})}}, 1e-5, 1e-5, true);
  EXPECT_EQ(compiled_field(r.log, "gelu_fused"), 0) << r.log;
  EXPECT_TRUE(r.cpu.empty());
}

TEST_F(Fusion, AttentionInF64IsComputedInF64AndTheSessionStaysUsable) {
  std::vector<double> q(64), kt(80), v(80);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = std::sin(0.7 * static_cast<double>(i));
  for (std::size_t i = 0; i < kt.size(); ++i) kt[i] = std::cos(0.3 * static_cast<double>(i));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.2 * static_cast<double>(i) + 1);
  const qvx::Feeds feeds = {{"q", qvx::Tensor::f64({2, 4, 8}, q)},
                            {"kt", qvx::Tensor::f64({2, 8, 5}, kt)},
                            {"v", qvx::Tensor::f64({2, 5, 8}, v)}};
  const Result r = run("attention_f64", feeds, 1e-6, 1e-6, true);
  EXPECT_EQ(compiled_field(r.log, "attention_fused"), 0) << r.log;
  EXPECT_TRUE(r.cpu.empty());
  // Later calls of one session still run.
  ::Ort::Session q_session = open("attention_f64", true);
  ::Ort::Session c = open("attention_f64", true, false);
  qvx::Feeds f = feeds;
  for (int call = 0; call < 3; ++call) {
    const std::vector<qvx::Tensor> got = qvx::run(q_session, f);
    const std::vector<qvx::Tensor> want = qvx::run(c, f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(qvx::compare(got[0], want[0], 1e-6, 1e-6).worst, 1.0) << "call " << call;
  }
}

TEST_F(Fusion, QuantisedChainsWhoseScaleIsNotPerColumnAreLeftToOnnxRuntime) {
  // Weight scales of shape [1, 1, 1] and [3, 1]: neither scales the columns
  // of the product, so neither chain is rewritten, and so not claimed.
  for (const bool raw : {true, false}) {
    const Result r = run("dq_shapes", {{"x", qvx::Tensor::random({3, 4}, 26)}}, 1e-5, 1e-5, raw);
    EXPECT_TRUE(r.quorvel.empty()) << r.quorvel.size() << " node(s) claimed";
  }
}

}  // namespace
