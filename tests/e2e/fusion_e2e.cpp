// End to end through ONNX Runtime 1.29: models whose chains the compiler
// fuses (decomposed layer normalisation and erf GELU, masked attention,
// dynamically quantised products) run with Quorvel and with ONNX Runtime's
// CPU provider; the fusions are read from the compiler's log.
#include <gtest/gtest.h>
#include <unistd.h>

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

  // Quorvel's session; with `raw`, ONNX Runtime's own graph optimisations
  // (which fuse some chains themselves before the provider sees them) off.
  static ::Ort::Session open(const std::string& name, bool raw) {
    ::Ort::SessionOptions so;
    so.AddConfigEntry("session.record_ep_graph_assignment_info", "1");
    if (raw) so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    const std::unordered_map<std::string, std::string> none;
    so.AppendExecutionProvider_V2(*env_, qvx::devices_of(*env_, kEp), none);
    return ::Ort::Session(*env_, model(name).c_str(), so);
  }

  // Runs `name` with Quorvel (its compile log captured) and with the CPU
  // provider; expects agreement within atol + rtol * |want|.
  Result run(const std::string& name, qvx::Feeds feeds, double atol, double rtol, bool raw = false) {
    Result r;
    std::unique_ptr<::Ort::Session> q;
    {
      StderrCapture cap;
      q = std::make_unique<::Ort::Session>(open(name, raw));
      r.log = cap.text();
    }
    ::Ort::Session c = qvx::open(*env_, model(name));
    const std::vector<qvx::Tensor> got = qvx::run(*q, feeds);
    const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
    EXPECT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size() && k < want.size(); ++k) {
      const qvx::Agreement a = qvx::compare(got[k], want[k], atol, rtol);
      EXPECT_TRUE(a.same_shape) << name << " output " << k;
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

}  // namespace
