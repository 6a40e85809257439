// End to end through ONNX Runtime 1.29: the provider library registered with
// ONNX Runtime, small generated models run with Quorvel and with ONNX
// Runtime's CPU provider, outputs compared.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "ort_compare.h"
#include "special_values.h"


namespace {

const std::string kEp = "quorvel";
const std::string kModels = QUORVEL_MODEL_DIR;

std::string model(const std::string& name) { return kModels + "/" + name + ".onnx"; }

// f16 weights keep about three significant digits.
constexpr double kAtol = 1e-2, kRtol = 1e-2;

class E2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<::Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "quorvel-e2e");
    env_->RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
  }
  static void TearDownTestSuite() {
    env_->UnregisterExecutionProviderLibrary(kEp.c_str());
    env_.reset();
  }

  // Runs `name` with Quorvel and with the CPU provider; expects agreement
  // and returns the nodes Quorvel ran and those the CPU provider ran.
  std::pair<std::vector<std::string>, std::vector<std::string>> expect_agreement(const std::string& name, qvx::Feeds feeds,
                                            const std::unordered_map<std::string, std::string>& options = {}) {
    ::Ort::Session q = qvx::open(*env_, model(name), kEp, options);
    ::Ort::Session c = qvx::open(*env_, model(name));
    const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
    const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
    EXPECT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size() && k < want.size(); ++k) {
      const qvx::Agreement a = qvx::compare(got[k], want[k], kAtol, kRtol);
      EXPECT_TRUE(a.same_shape) << name << " output " << k;
      EXPECT_LE(a.worst, 1.0) << name << " output " << k << " max abs diff " << a.max_abs;
    }
    return {qvx::assigned_nodes(q, kEp), qvx::assigned_nodes(q, "CPUExecutionProvider")};
  }

  static std::unique_ptr<::Ort::Env> env_;
};

std::unique_ptr<::Ort::Env> E2e::env_;

TEST_F(E2e, ListsOneCpuDeviceWithItsIdentity) {
  const auto devs = qvx::devices_of(*env_, kEp);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_STREQ(devs[0].EpVendor(), "quorvel");
  EXPECT_STREQ(devs[0].EpMetadata().GetValue("backend"), "ggml");
  EXPECT_EQ(devs[0].Device().Type(), OrtHardwareDeviceType_CPU);
}

struct Case {
  const char* model;
  qvx::Feeds (*feeds)();
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.model; }

qvx::Feeds x_random(std::vector<int64_t> shape) { return {{"x", qvx::Tensor::random(std::move(shape), 7)}}; }

const Case kCases[] = {
    {"elementwise", [] { return x_random({2, 3, 4}); }},
    {"matmul_gemm", [] { return x_random({8, 64}); }},
    {"shapes", [] { return x_random({2, 3, 4}); }},
    {"if",
     [] {
       return qvx::Feeds{{"cond", qvx::Tensor::boolean({}, {1})}, {"x", qvx::Tensor::random({2, 3}, 3)}};
     }},
    {"if",
     [] {
       return qvx::Feeds{{"cond", qvx::Tensor::boolean({}, {0})}, {"x", qvx::Tensor::random({2, 3}, 4)}};
     }},
    {"if_outer", [] { return x_random({2, 3}); }},
    {"if_outer", [] { return qvx::Feeds{{"x", qvx::Tensor::f32({2, 3}, {-1, -1, -1, -1, -1, 0.5f})}}; }},
    {"loop",
     [] {
       return qvx::Feeds{{"trips", qvx::Tensor::i64({}, {4})},
                         {"v0", qvx::Tensor::f32({3}, {1.0f, -2.0f, 0.5f})},
                         {"x", qvx::Tensor::f32({3}, {0.25f, 1.0f, -1.0f})}};
     }},
    {"lstm", [] { return x_random({5, 2, 4}); }},
    {"softmax_v11", [] { return x_random({2, 3, 4}); }},
    {"legacy_forms", [] { return x_random({2, 4}); }},
    {"overridable", [] { return x_random({2, 3}); }},
    {"overridable",
     [] {
       return qvx::Feeds{{"x", qvx::Tensor::random({2, 3}, 5)}, {"scale", qvx::Tensor::f32({3}, {-1.0f, 0.0f, 7.0f})}};
     }},
    {"mlp", [] { return x_random({2, 64, 256}); }},
    {"conv1d", [] { return x_random({2, 4, 10}); }},
    // 1-D convolutions in If branches, where ONNX Runtime knows no input rank.
    {"if_conv1d",
     [] {
       return qvx::Feeds{{"cond", qvx::Tensor::boolean({}, {1})}, {"x", qvx::Tensor::random({2, 4, 10}, 8)},
                         {"shape", qvx::Tensor::i64({3}, {2, 4, 10})}};
     }},
    {"if_conv1d",
     [] {
       return qvx::Feeds{{"cond", qvx::Tensor::boolean({}, {0})}, {"x", qvx::Tensor::random({2, 4, 10}, 9)},
                         {"shape", qvx::Tensor::i64({3}, {2, 4, 10})}};
     }},
    {"decoder", [] { return x_random({1, 4, 12}); }},
    {"transformer_small", [] { return qvx::Feeds{{"ids", qvx::Tensor::i64({8}, {3, 0, 49, 7, 7, 12, 48, 1})}}; }},
    {"conv_stack", [] { return x_random({2, 8, 16}); }},
    // noop_with_empty_axes without axes: every reduction returns its input.
    {"noop_reduce_sum13", [] { return x_random({4, 5, 6}); }},
    {"noop_reductions18", [] { return x_random({4, 5, 6}); }},
    // Scale [1] and B [1]; Scale [1, 8] from axis 1 of [2, 4, 8].
    {"layer_norm_broadcast", [] { return x_random({2, 4, 8}); }},
    // 10 x 2.3 gives 23 columns in ONNX Runtime's f32 product.
    {"resize_f32_length", [] { return x_random({1, 1, 10, 10}); }},
    // Rank-4 activations, as fed and transposed, times a constant 2-D weight.
    {"matmul_rank4",
     [] {
       return qvx::Feeds{{"x", qvx::Tensor::random({2, 4, 128, 256}, 10)},
                         {"z", qvx::Tensor::random({2, 128, 4, 256}, 11)}};
     }},
};

class Models : public E2e, public ::testing::WithParamInterface<Case> {};

TEST_P(Models, AgreeWithTheCpuProvider) {
  const Case& c = GetParam();
  const auto [quorvel, cpu] = expect_agreement(c.model, c.feeds());
  EXPECT_FALSE(quorvel.empty()) << c.model;
  EXPECT_TRUE(cpu.empty()) << c.model << " left " << cpu.size() << " node(s) to the CPU provider";
}

INSTANTIATE_TEST_SUITE_P(E2e, Models, ::testing::ValuesIn(kCases), [](const auto& info) {
  return std::string(info.param.model) + "_" + std::to_string(info.index);
});

TEST_F(E2e, SpecialValuesAgreeWithTheCpuProvider) {
  // ONNX Runtime's own optimisations off, so that it computes the GELU as
  // its five nodes (Quorvel fuses them).
  ::Ort::SessionOptions so;
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
  so.AddConfigEntry("session.record_ep_graph_assignment_info", "1");
  so.AppendExecutionProvider_V2(*env_, qvx::devices_of(*env_, kEp), std::unordered_map<std::string, std::string>{});
  ::Ort::Session q(*env_, model("special_values").c_str(), so);
  ::Ort::Session c = qvx::open(*env_, model("special_values"));
  qvx::Feeds feeds = quorvel::testing::specials::feeds();
  quorvel::testing::specials::expect_same(qvx::run(q, feeds), qvx::run(c, feeds), qvx::output_names(c), 1e-5);
  EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty());
}

// The decoder's upsamplers and LSTM are lowered, none sent to the host
// evaluator: the same run in a child process whose provider logs every
// decline (the log level is read once, when the library first logs).
TEST_F(E2e, DecoderUpsamplersAndLstmRunOnTheDevice) {
  if (std::getenv("QUORVEL_E2E_CHILD") != nullptr) {
    expect_agreement("decoder", x_random({1, 4, 12}));
    return;
  }
  const quorvel::testing::Respawned r = quorvel::testing::respawn(
      "E2e.DecoderUpsamplersAndLstmRunOnTheDevice",
      {{"QUORVEL_LOG", "warn,quorvel::exec::runtime=debug"}, {"QUORVEL_E2E_CHILD", "1"}});
  ASSERT_EQ(r.code, 0) << r.output;
  std::istringstream text(r.output);
  std::string line;
  std::size_t runs = 0;
  while (std::getline(text, line)) {
    if (line.find("quorvel::exec::runtime: run ") != std::string::npos) ++runs;
    if (line.find("device emitter declined") == std::string::npos) continue;
    EXPECT_EQ(line.find("ConvTranspose("), std::string::npos) << line;
    EXPECT_EQ(line.find("LSTM("), std::string::npos) << line;
  }
  EXPECT_GE(runs, 1u) << text.str();
}

// ---- shape rules, Split refusals and Resize coordinates ----

// Shape's start beyond the rank, empty axes and sizes inputs, and a graph
// input of rank 9 large enough to be borrowed in place (256 KiB): the same
// results as the CPU provider, every node claimed.
TEST_F(E2e, OnnxShapeRulesAgreeWithTheCpuProvider) {
  const Case cases[] = {
      {"shape_start_above_rank", [] { return x_random({2, 3, 4, 5}); }},
      {"squeeze_empty_axes", [] { return x_random({1, 3, 1, 2}); }},
      {"split_empty_sizes", [] { return x_random({4, 3}); }},
      {"rank9_input", [] { return x_random({2, 2, 2, 2, 2, 2, 2, 2, 256}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    try {
      const auto [quorvel, cpu] = expect_agreement(c.model, c.feeds());
      EXPECT_FALSE(quorvel.empty());
      EXPECT_TRUE(cpu.empty());
    } catch (const ::Ort::Exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Splits the CPU provider refuses (three sizes for two outputs; no sizes and
// a length that does not divide evenly) fail with Quorvel too, naming the
// node; the session then runs a good input as the CPU provider does.
TEST_F(E2e, SplitRefusalsFailAsOnTheCpuProvider) {
  struct Refusal {
    const char* model;
    std::vector<int64_t> bad;
    std::vector<int64_t> good;  // empty: every input fails
  };
  const Refusal cases[] = {{"split_three_sizes", {4}, {}},
                           {"split_uneven", {5}, {4}},
                           // 4 parts of 2 from 5 leave none for the last; 4 from 2 cannot be had.
                           {"split_num_outputs", {5}, {7}},
                           {"split_num_outputs", {2}, {8}}};
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.model);
    ::Ort::Session q = qvx::open(*env_, model(c.model), kEp);
    ::Ort::Session cpu = qvx::open(*env_, model(c.model));
    EXPECT_EQ(qvx::assigned_nodes(q, kEp), (std::vector<std::string>{"split"}));
    const auto failure = [&](::Ort::Session& s) {
      qvx::Feeds feeds = x_random(c.bad);
      try {
        qvx::run(s, feeds);
      } catch (const ::Ort::Exception& e) {
        return std::string(e.what());
      }
      return std::string();
    };
    const std::string ours = failure(q);
    const std::size_t at = ours.find("Split(split): ");
    EXPECT_NE(at, std::string::npos) << ours;
    EXPECT_EQ(ours.find("Split(split)", at + 1), std::string::npos) << "the node is named twice: " << ours;
    EXPECT_FALSE(failure(cpu).empty()) << "the CPU provider ran it";
    if (!c.good.empty()) expect_agreement(c.model, x_random(c.good));
  }
}

// Coordinate rules that read the output length floored from the scale:
// align_corners over 7, 3, 4 and 2 x 7 inputs scaled by 0.5 and 0.6, and
// pytorch_half_pixel where one output is left.
TEST_F(E2e, ResizeCoordinatesAgreeWithTheCpuProvider) {
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1, 7}, {1, 3}, {1, 4}, {2, 7}}) {
    SCOPED_TRACE(shape[0] * 100 + shape[1]);
    const auto [quorvel, cpu] = expect_agreement("resize_coordinates", x_random(shape));
    EXPECT_EQ(quorvel.size(), 5u);
    EXPECT_TRUE(cpu.empty());
  }
}

TEST_F(E2e, LargeInputsAreBorrowedAndStillAgree) {
  // 4 x 64 x 256 floats = 256 KiB: the provider reads it in place.
  expect_agreement("mlp", x_random({4, 64, 256}));
}

TEST_F(E2e, RepeatedRunsGiveTheSameOutputs) {
  ::Ort::Session q = qvx::open(*env_, model("elementwise"), kEp);
  qvx::Feeds feeds = x_random({2, 3, 4});
  const auto first = qvx::run(q, feeds);
  const auto second = qvx::run(q, feeds);
  ASSERT_EQ(first.size(), second.size());
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(first[k].f, second[k].f);
}

// One session called again and again with new values, another shape and the
// first shape again (calls that reuse the device graph of an earlier call):
// every call agrees with the CPU provider.
TEST_F(E2e, CallsWithChangingInputsAgreeWithTheCpuProvider) {
  struct Model {
    const char* name;
    std::vector<std::vector<int64_t>> shapes;
  };
  const Model models[] = {
      {"mlp", {{1, 64, 256}, {1, 64, 256}, {1, 64, 256}, {2, 64, 256}, {2, 64, 256}, {1, 64, 256}, {1, 64, 256}}},
      {"elementwise", {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}, {2, 3, 4}}},
      {"matmul_gemm", {{8, 64}, {8, 64}, {8, 64}, {8, 64}}},
      {"decoder", {{1, 4, 12}, {1, 4, 12}, {1, 4, 12}, {1, 4, 12}}},
      {"lstm", {{5, 2, 4}, {5, 2, 4}, {5, 2, 4}, {5, 2, 4}}},
      {"conv_stack", {{2, 8, 16}, {2, 8, 16}, {2, 8, 16}, {2, 8, 16}}},
  };
  for (const Model& m : models) {
    ::Ort::Session q = qvx::open(*env_, model(m.name), kEp);
    ::Ort::Session c = qvx::open(*env_, model(m.name));
    for (size_t k = 0; k < m.shapes.size(); ++k) {
      qvx::Feeds feeds{{"x", qvx::Tensor::random(m.shapes[k], static_cast<uint32_t>(100 + k))}};
      const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
      const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
      ASSERT_EQ(got.size(), want.size()) << m.name;
      for (size_t o = 0; o < got.size(); ++o) {
        const qvx::Agreement a = qvx::compare(got[o], want[o], kAtol, kRtol);
        EXPECT_TRUE(a.same_shape) << m.name << " call " << k << " output " << o;
        EXPECT_LE(a.worst, 1.0) << m.name << " call " << k << " output " << o << " max abs diff " << a.max_abs;
      }
    }
  }
}

TEST_F(E2e, UnsupportedOperatorLeavesTheGraphToTheCpuProviderByDefault) {
  const auto [quorvel, cpu] = expect_agreement("unsupported", x_random({2, 5}));
  EXPECT_TRUE(quorvel.empty());
  EXPECT_EQ(cpu.size(), 4u);
}

TEST_F(E2e, TwoDimensionalConvolutionIsLeftToTheCpuProvider) {
  // Only 1-D convolutions are ours: claiming this one would fail every run.
  const auto [quorvel, cpu] = expect_agreement("conv2d", x_random({2, 4, 10, 10}));
  EXPECT_TRUE(quorvel.empty());
  EXPECT_EQ(cpu.size(), 2u);
  const auto [q2, cpu2] = expect_agreement("conv2d", x_random({2, 4, 10, 10}), {{"partial", "1"}});
  EXPECT_EQ(q2.size(), 1u);  // the Relu
  EXPECT_EQ(cpu2.size(), 1u);
}

TEST_F(E2e, NodeWithAttributesTheHostRefusesIsLeftToTheCpuProvider) {
  // A cubic Resize between two supported nodes: claimed, every run would fail.
  const auto [quorvel, cpu] = expect_agreement("resize_cubic", x_random({1, 2, 3, 4}));
  EXPECT_TRUE(quorvel.empty());
  EXPECT_EQ(cpu.size(), 3u);
  const auto [q2, cpu2] = expect_agreement("resize_cubic", x_random({1, 2, 3, 4}), {{"partial", "1"}});
  EXPECT_EQ(q2, (std::vector<std::string>{"a_relu", "m_mul"}));
  EXPECT_EQ(cpu2, (std::vector<std::string>{"r_resize"}));
}

TEST_F(E2e, PartialClaimsTheSupportedNodesAroundAnUnsupportedOne) {
  // a_relu -> s_softplus -> c_add, and a_relu -> c_add directly: the claim
  // must split so that ONNX Runtime accepts it.
  const auto [quorvel, cpu] = expect_agreement("unsupported", x_random({2, 5}), {{"partial", "1"}});
  EXPECT_EQ(quorvel, (std::vector<std::string>{"a_relu", "c_add", "d_mul"}));
  EXPECT_EQ(cpu, (std::vector<std::string>{"s_softplus"}));
}

TEST_F(E2e, SequencesNeverCrossAFusedNode) {
  // SequenceErase is ONNX Runtime's: the split writing its sequence and the
  // concatenation reading its result stay with it.
  const auto [quorvel, cpu] = expect_agreement("sequence_boundary", x_random({3, 2}), {{"partial", "1"}});
  EXPECT_EQ(quorvel.size(), 1u);  // the Relu
  EXPECT_EQ(cpu.size(), 3u);
}

TEST_F(E2e, BadInputReturnsAnErrorAndTheProcessGoesOn) {
  ::Ort::Session q = qvx::open(*env_, model("matmul_dynamic"), kEp);
  ASSERT_EQ(qvx::assigned_nodes(q, kEp).size(), 2u);
  qvx::Feeds bad = {{"x", qvx::Tensor::random({4, 15}, 1)}};
  try {
    qvx::run(q, bad);
    FAIL() << "a 4x15 by 16x8 product ran";
  } catch (const ::Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("shape: "), std::string::npos) << e.what();
  }
  qvx::Feeds good = {{"x", qvx::Tensor::random({4, 16}, 1)}};
  const auto out = qvx::run(q, good);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape, (std::vector<int64_t>{4, 8}));
}

TEST_F(E2e, OptionsReachAProviderRegisteredUnderACapitalisedName) {
  const std::string name = "QuorvelUpper";
  env_->RegisterExecutionProviderLibrary(name.c_str(), std::string(QUORVEL_LIB_PATH));
  {
    ::Ort::Session q = qvx::open(*env_, model("unsupported"), name, {{"partial", "1"}});
    EXPECT_EQ(qvx::assigned_nodes(q, name).size(), 3u);
  }
  env_->UnregisterExecutionProviderLibrary(name.c_str());
}

TEST_F(E2e, UnregisteringAfterUseDoesNotCrash) {
  const std::string name = "quorvel_unload";
  for (int round = 0; round < 2; ++round) {
    env_->RegisterExecutionProviderLibrary(name.c_str(), std::string(QUORVEL_LIB_PATH));
    {
      ::Ort::Session q = qvx::open(*env_, model("elementwise"), name);
      qvx::Feeds feeds = x_random({2, 3, 4});
      EXPECT_EQ(qvx::run(q, feeds).size(), 2u);
    }
    env_->UnregisterExecutionProviderLibrary(name.c_str());
    EXPECT_TRUE(qvx::devices_of(*env_, name).empty());
  }
}

// ---- device residency ----

// This test program again, with the run statistics logged, and the gtest
// filter `filter`; returns the lines of its log (stdout and stderr).
std::vector<std::string> run_logged_child(const std::string& filter) {
  const quorvel::testing::Respawned r = quorvel::testing::respawn(
      filter, {{"QUORVEL_LOG", "warn,quorvel::exec::runtime=debug"}, {"QUORVEL_E2E_CHILD", "1"}});
  if (r.code != 0) ADD_FAILURE() << "child failed:\n" << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of `key=` in a log line, or "".
std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

TEST_F(E2e, LoweredModelsRunInChild) {
  if (std::getenv("QUORVEL_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs in a child of StayOnTheDevice";
  for (const Case& c : kCases) {
    const std::string name = c.model;
    if (name != "transformer_small" && name != "conv_stack") continue;
    const auto [quorvel, cpu] = expect_agreement(c.model, c.feeds());
    EXPECT_FALSE(quorvel.empty()) << c.model;
    EXPECT_TRUE(cpu.empty()) << c.model;
  }
}

// A transformer-style block (embedding Gather, Concat, Unsqueeze, Pow,
// heads through Reshape/Transpose) and a 1-D convolution stack (reflect Pad,
// LeakyRelu, InstanceNormalization) agree with the CPU provider with no node
// falling back to the host evaluator: they stay on the device throughout.
TEST_F(E2e, StayOnTheDevice) {
  if (std::getenv("QUORVEL_E2E_CHILD") != nullptr) GTEST_SKIP() << "inside the child";
  const auto lines = run_logged_child("E2e.LoweredModelsRunInChild");
  std::size_t runs = 0;
  for (const auto& l : lines) {
    if (l.find("quorvel::exec::runtime: run ") == std::string::npos) continue;
    runs += 1;
    EXPECT_EQ(field(l, "fallbacks"), "0") << l;
    EXPECT_NE(field(l, "device_ops"), "0") << l;
    EXPECT_EQ(field(l, "flushes"), "1") << l;  // only for the graph outputs
  }
  EXPECT_EQ(runs, 2u);
}

// Weights beyond f16's range: a MatMul weight holding +-70000 and a Gemm
// weight holding 9e6 (beyond what a Q8_0 block's f16 scale carries). Under
// each weights precision the outputs agree with the CPU provider (finite),
// and the log names every weight kept in f32 with the storage it missed.
TEST_F(E2e, WeightsBeyondTheirStorageAgreeInChild) {
  if (std::getenv("QUORVEL_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs in a child of WeightsBeyondTheirStorageStayF32";
  qvx::Feeds feeds = x_random({4, 256});
  ::Ort::Session c = qvx::open(*env_, model("wide_weights"));
  const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
  for (const char* weights : {"f16", "q8_0", "f32"}) {
    SCOPED_TRACE(weights);
    ::Ort::Session q = qvx::open(*env_, model("wide_weights"), kEp, {{"weights", weights}});
    EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty());
    const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      // Q8_0 quantises the activations too, in blocks of 32: the error
      // follows the largest output (as the example's tolerance does).
      double largest = 0;
      for (const float w : want[k].f) largest = std::max(largest, static_cast<double>(std::fabs(w)));
      const bool q8 = std::string(weights) == "q8_0";
      const qvx::Agreement a = qvx::compare(got[k], want[k], q8 ? 3e-2 * largest : kAtol, q8 ? 0 : kRtol);
      EXPECT_TRUE(a.same_shape) << "output " << k;
      EXPECT_LE(a.worst, 1.0) << "output " << k << " max abs diff " << a.max_abs;
    }
  }
}

TEST_F(E2e, WeightsBeyondTheirStorageStayF32) {
  if (std::getenv("QUORVEL_E2E_CHILD") != nullptr) GTEST_SKIP() << "inside the child";
  std::vector<std::string> kept;
  for (const auto& l : run_logged_child("E2e.WeightsBeyondTheirStorageAgreeInChild"))
    if (l.find("weight kept in f32") != std::string::npos) kept.push_back(field(l, "name") + " " + field(l, "storage"));
  // The MatMul weight is stored transposed (w1__T); 70000 fits a Q8_0 block.
  EXPECT_EQ(kept, (std::vector<std::string>{"w1__T f16", "w2 f16", "w2 q8_0"}));
}

// Provider options the provider does not read, as ONNX Runtime hands them
// over: each is warned about once for the session, naming the key.
TEST_F(E2e, UnreadProviderOptionsAreWarnedAboutInChild) {
  if (std::getenv("QUORVEL_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs in a child of UnreadProviderOptionsAreWarnedAbout";
  ::Ort::Session q = qvx::open(*env_, model("elementwise"), kEp, {{"threds", "4"}, {"gpu_min_weight_mb", "0"}});
  qvx::Feeds feeds = x_random({2, 3, 4});
  EXPECT_EQ(qvx::run(q, feeds).size(), 2u);
}

TEST_F(E2e, UnreadProviderOptionsAreWarnedAbout) {
  if (std::getenv("QUORVEL_E2E_CHILD") != nullptr) GTEST_SKIP() << "inside the child";
  std::vector<std::string> warned;
  for (const auto& l : run_logged_child("E2e.UnreadProviderOptionsAreWarnedAboutInChild")) {
    if (l.find("quorvel::ep::options") == std::string::npos || l.find(" WARN ") == std::string::npos) continue;
    warned.push_back(field(l, "key") + (l.find("known=device, threads,") != std::string::npos ? " known" : "") +
                     (l.find("variable=QUORVEL_GPU_MIN_WEIGHT_MB") != std::string::npos ? " environment" : ""));
  }
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{"ep.quorvel.gpu_min_weight_mb environment", "ep.quorvel.threds known"}));
}

// The exported entry points called directly, as ONNX Runtime would.
TEST(EntryPoints, CreateEpFactoriesAndReleaseEpFactory) {
  void* lib = dlopen(QUORVEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = reinterpret_cast<CreateEpApiFactoriesFn>(dlsym(lib, "CreateEpFactories"));
  auto release = reinterpret_cast<ReleaseEpApiFactoryFn>(dlsym(lib, "ReleaseEpFactory"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(release, nullptr);
  const OrtApi& api = ::Ort::GetApi();
  OrtEpFactory* factories[2] = {};
  size_t count = 7;

  // Without ONNX Runtime's tables: success, and no factory.
  EXPECT_EQ(create("x", nullptr, nullptr, factories, 2, &count), nullptr);
  EXPECT_EQ(count, 0u);

  // No room: code 2, the count untouched.
  count = 7;
  OrtStatus* st = create("x", OrtGetApiBase(), nullptr, factories, 0, &count);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(api.GetErrorCode(st), ORT_INVALID_ARGUMENT);
  EXPECT_STREQ(api.GetErrorMessage(st), "need room for at least one factory");
  api.ReleaseStatus(st);
  EXPECT_EQ(count, 7u);

  // A null registration name gives the provider the name "ggml".
  EXPECT_EQ(create(nullptr, OrtGetApiBase(), nullptr, factories, 2, &count), nullptr);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(factories[0]->GetName(factories[0]), "ggml");
  EXPECT_EQ(release(factories[0]), nullptr);
  EXPECT_EQ(release(nullptr), nullptr);
  dlclose(lib);
}


// ---- single operators, exactly ----

// A tensor of any element type as its raw bytes.
struct Raw {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::vector<int64_t> shape;
  std::vector<uint8_t> bytes;
};

template <typename T>
Raw raw(ONNXTensorElementDataType type, std::vector<int64_t> shape, std::vector<T> values) {
  Raw r{type, std::move(shape), std::vector<uint8_t>(values.size() * sizeof(T))};
  if (!values.empty()) std::memcpy(r.bytes.data(), values.data(), r.bytes.size());
  return r;
}
Raw i32(std::vector<int64_t> shape, std::vector<int32_t> v) {
  return raw(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, std::move(shape), std::move(v));
}
Raw i64(std::vector<int64_t> shape, std::vector<int64_t> v) {
  return raw(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, std::move(shape), std::move(v));
}
Raw f32(std::vector<int64_t> shape, std::vector<float> v) {
  return raw(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, std::move(shape), std::move(v));
}
Raw f64(std::vector<int64_t> shape, std::vector<double> v) {
  return raw(ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, std::move(shape), std::move(v));
}

using RawFeeds = std::vector<std::pair<std::string, Raw>>;

// Every output of one run on the feeds (copied out, type and shape kept).
std::vector<Raw> run_raw(::Ort::Session& s, RawFeeds feeds) {
  static const ::Ort::MemoryInfo mem = ::Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<const char*> names;
  std::vector<::Ort::Value> values;
  for (auto& [name, t] : feeds) {
    names.push_back(name.c_str());
    values.push_back(::Ort::Value::CreateTensor(mem, t.bytes.data(), t.bytes.size(), t.shape.data(), t.shape.size(),
                                                t.type));
  }
  const std::vector<std::string> outs = qvx::output_names(s);
  std::vector<const char*> out_names;
  for (const std::string& n : outs) out_names.push_back(n.c_str());
  std::vector<::Ort::Value> results =
      s.Run(::Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), out_names.data(), outs.size());
  std::vector<Raw> got;
  for (const ::Ort::Value& v : results) {
    auto info = v.GetTensorTypeAndShapeInfo();
    const auto* p = static_cast<const uint8_t*>(v.GetTensorRawData());
    got.push_back(Raw{info.GetElementType(), info.GetShape(),
                      std::vector<uint8_t>(p, p + v.GetTensorSizeInBytes())});
  }
  return got;
}

// "" when `got` is `want`: the same element type and shape, integers and
// booleans bit for bit, f64 within 1e-12 relative (ONNX Runtime's Range adds
// the delta up where Quorvel multiplies it).
std::string raw_mismatch(const Raw& got, const Raw& want) {
  if (got.type != want.type) return "element type " + std::to_string(got.type) + ", expected " + std::to_string(want.type);
  if (got.shape != want.shape || got.bytes.size() != want.bytes.size()) return "shape or size differs";
  if (got.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) return got.bytes == want.bytes ? "" : "values differ";
  for (size_t k = 0; k < got.bytes.size() / 8; ++k) {
    double g = 0, w = 0;
    std::memcpy(&g, got.bytes.data() + 8 * k, 8);
    std::memcpy(&w, want.bytes.data() + 8 * k, 8);
    if (!(std::fabs(g - w) <= 1e-12 * std::fabs(w))) {
      std::ostringstream m;
      m.precision(17);
      m << "element " << k << ": " << g << ", expected " << w;
      return m.str();
    }
  }
  return "";
}

struct NodeCase {
  const char* label;
  const char* model;
  RawFeeds feeds;
};


constexpr int64_t kTwo53 = int64_t{1} << 53, kTwo40 = int64_t{1} << 40, kTwo30 = int64_t{1} << 30;

// Integer and f64 data computed in their own type: ONNX Runtime's CPU
// provider and Quorvel give the same bits (through f32 or f64 they would not).
TEST_F(E2e, IntegerAndF64ResultsAreExact) {
  const std::vector<NodeCase> cases{
      {"Relu of i32 beyond 2^24", "exact_relu_i32", {{"x", i32({3}, {16777217, -5, 123456789})}}},
      {"comparisons of i64 beyond 2^53", "exact_compare_i64",
       {{"a", i64({2}, {kTwo53 + 1, kTwo53})}, {"b", i64({2}, {kTwo53, kTwo53 + 1})}}},
      {"ReduceMean of i32 beyond 2^24, truncated toward zero", "exact_mean_i32",
       {{"x", i32({2, 2}, {16777217, 16777217, -1, -2})}}},
      {"ReduceMean of i64 beyond 2^24", "exact_mean_i64", {{"x", i64({2}, {kTwo40 + 1, kTwo40 + 3})}}},
      {"Range of f64", "exact_range_f64", {{"s", f64({}, {0.0})}, {"l", f64({}, {1.0})}, {"d", f64({}, {0.1})}}},
      {"MatMul of f64 by a constant weight of 256 x 256", "exact_matmul_f64_weight",
       {{"x", f64({2, 256}, std::vector<double>(512, 1.0 / 3.0))}}},
      {"MatMul of i64", "exact_matmul_i64",
       {{"a", i64({1, 2}, {kTwo30 + 1, 1})}, {"b", i64({2, 1}, {kTwo30 + 1, 1})}}},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ::Ort::Session q = qvx::open(*env_, model(c.model), kEp);
    ::Ort::Session cpu = qvx::open(*env_, model(c.model));
    EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty());
    const std::vector<Raw> got = run_raw(q, c.feeds);
    const std::vector<Raw> want = run_raw(cpu, c.feeds);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(raw_mismatch(got[k], want[k]), "") << "output " << k;
  }
}

// Operators ONNX Runtime's CPU provider has no kernel for (Gemm of
// integers, LSTM of f64): Quorvel claims them and gives the exact result.
TEST_F(E2e, IntegerGemmAndF64LstmGiveTheExactResult) {
  const auto one = [](const Raw& r, auto v) {
    decltype(v) got{};
    EXPECT_EQ(r.bytes.size(), sizeof got);
    if (r.bytes.size() == sizeof got) std::memcpy(&got, r.bytes.data(), sizeof got);
    return got;
  };
  {
    SCOPED_TRACE("Gemm of i64 beyond 2^53");
    ::Ort::Session q = qvx::open(*env_, model("exact_gemm_i64"), kEp);
    const std::vector<Raw> got =
        run_raw(q, {{"a", i64({1, 2}, {kTwo30 + 1, kTwo30 + 1})}, {"b", i64({2, 1}, {kTwo30 + 1, 1})}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    EXPECT_EQ(one(got[0], int64_t{}), int64_t{1152921507828072450});
  }
  {
    SCOPED_TRACE("Gemm of i32 beyond 2^24 plus C");
    ::Ort::Session q = qvx::open(*env_, model("exact_gemm_i32"), kEp);
    const std::vector<Raw> got =
        run_raw(q, {{"a", i32({1, 1}, {16777217})}, {"b", i32({1, 1}, {1})}, {"c", i32({1}, {1})}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
    EXPECT_EQ(one(got[0], int32_t{}), 16777218);
  }
  {
    // One step of one unit whose input 1e-9 against a bias of 1 vanishes
    // in f32.
    SCOPED_TRACE("LSTM of f64");
    const double x = 1e-9;
    const std::vector<double> w = {1.0, -2.0, 0.5, 3.0}, b = {1.0, 0.25, -1.0, 1.0, 0, 0, 0, 0};
    ::Ort::Session q = qvx::open(*env_, model("lstm_f64"), kEp);
    EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty());
    const std::vector<Raw> got = run_raw(q, {{"x", f64({1, 1, 1}, {x})}, {"w", f64({1, 4, 1}, w)},
                                             {"r", f64({1, 4, 1}, {0, 0, 0, 0})}, {"b", f64({1, 8}, b)}});
    const auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    const double c = sigmoid(w[0] * x + b[0]) * std::tanh(w[3] * x + b[3]);
    const double h = sigmoid(w[1] * x + b[1]) * std::tanh(c);
    ASSERT_EQ(got.size(), 3u);
    for (const Raw& r : got) EXPECT_EQ(r.type, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE);
    EXPECT_NEAR(one(got[0], double{}), h, 1e-15);
    EXPECT_NEAR(one(got[1], double{}), h, 1e-15);
    EXPECT_NEAR(one(got[2], double{}), c, 1e-15);
  }
}

// Inputs ONNX Runtime's CPU provider refuses with an error: Quorvel, which
// claims the node, refuses them too, naming the node, and gives no result.
TEST_F(E2e, InvalidInputsAreRefusedNamingTheNode) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Refusal {
    NodeCase c;
    const char* node;    // the node's text form in Quorvel's message
    const char* detail;  // a further part of the message
  };
  const std::vector<Refusal> cases{
      {{"ConstantOfShape value of two elements", "refuse_constant_of_shape", {{"shape", i64({1}, {3})}}},
       "ConstantOfShape(fill)", "holds 2 elements"},
      {{"Range to NaN", "refuse_range", {{"s", f32({}, {0})}, {"l", f32({}, {nan})}, {"d", f32({}, {1})}}},
       "Range(range)", "no finite length"},
      {{"Range by NaN", "refuse_range", {{"s", f32({}, {0})}, {"l", f32({}, {5})}, {"d", f32({}, {nan})}}},
       "Range(range)", "no finite length"},
      {{"ConvTranspose cropped below nothing", "refuse_conv_transpose",
        {{"x", f32({1, 3, 2}, std::vector<float>(6, 1))}, {"w", f32({3, 3, 2}, std::vector<float>(18, 1))}}},
       "ConvTranspose(upsample)", "output length -1"},
      {{"ConvTranspose cropped to nothing", "refuse_conv_transpose_empty",
        {{"x", f32({1, 3, 2}, std::vector<float>(6, 1))}, {"w", f32({3, 3, 2}, std::vector<float>(18, 1))}}},
       "ConvTranspose(upsample)", "output length 0"},
      {{"Gather index below the axis", "refuse_gather", {{"x", f32({4}, {1, 2, 3, 4})}, {"i", i64({1}, {-5})}}},
       "Gather(pick)", "gather index -5 out of range 4"},
  };
  auto refused = [](auto&& run) -> std::string {
    try {
      run();
    } catch (const ::Ort::Exception& e) {
      return e.what();
    }
    return "";
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.c.label);
    const std::string cpu = refused([&] {
      ::Ort::Session s = qvx::open(*env_, model(r.c.model));
      run_raw(s, r.c.feeds);
    });
    EXPECT_NE(cpu, "") << "ONNX Runtime's CPU provider gave a result";
    ::Ort::Session q = qvx::open(*env_, model(r.c.model), kEp);
    EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty());
    const std::string ours = refused([&] { run_raw(q, r.c.feeds); });
    EXPECT_NE(ours.find(r.node), std::string::npos) << ours;
    EXPECT_NE(ours.find(r.detail), std::string::npos) << ours;
  }
}
}  // namespace

namespace {

using quorvel::testing::address_space;

// Oversized requests through ONNX Runtime, in a child whose address space is
// capped: each fails with an error status (not a crash, not a poisoned
// session), and the same session then gives the right answer.
TEST_F(E2e, OversizedRequestsLeaveTheSessionUsableInChild) {
  if (std::getenv("QUORVEL_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs in a child of OversizedRequestsLeaveTheSessionUsable";
  ::Ort::Session q = qvx::open(*env_, model("broadcast_add"), kEp);
  const rlim_t cap = static_cast<rlim_t>(address_space() + (std::uint64_t{3} << 30));
  const rlimit r{cap, cap};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
  auto feeds = [](int64_t n, int64_t m) {
    std::vector<float> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(m));
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<float>(j % 5) - 1.5f;
    return qvx::Feeds{{"a", qvx::Tensor::f32({n, 1}, std::move(a))}, {"b", qvx::Tensor::f32({1, m}, std::move(b))}};
  };
  // 160 GB, then 1.6 GB (more than the cap with the broadcast held once on
  // the device and once in the output).
  for (const auto& [n, m] : {std::pair<int64_t, int64_t>{200000, 200000}, {20000, 20000}, {200000, 200000}}) {
    SCOPED_TRACE(std::to_string(n) + " x " + std::to_string(m));
    qvx::Feeds big = feeds(n, m);
    std::string what;
    try {
      qvx::run(q, big);
    } catch (const ::Ort::Exception& e) {
      what = e.what();
    }
    EXPECT_FALSE(what.empty()) << "an oversized run succeeded";
    EXPECT_EQ(what.find("poisoned"), std::string::npos) << what;
    EXPECT_EQ(what.find("panicked"), std::string::npos) << what;
    qvx::Feeds small = feeds(3, 4);
    const std::vector<qvx::Tensor> got = qvx::run(q, small);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].shape, (std::vector<int64_t>{3, 4}));
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        EXPECT_EQ(got[0].f[i * 4 + j], std::max(0.0f, (static_cast<float>(i % 7) - 3.0f) + (static_cast<float>(j % 5) - 1.5f)));
  }
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// An Add whose operands both broadcast ([n, 1] + [1, m]) writes its output
// once: the peak resident memory of the run stays well below the output's
// size twice over (the repeated operand is the output's buffer).
TEST_F(E2e, TwoSidedBroadcastHoldsTheOutputOnceInChild) {
  if (std::getenv("QUORVEL_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs in a child of TwoSidedBroadcastHoldsTheOutputOnce";
  ::Ort::Session q = qvx::open(*env_, model("broadcast_sum"), kEp);
  const int64_t n = 100000, m = 500;
  qvx::Tensor a = qvx::Tensor::f32({n, 1}, std::vector<float>(n)), b = qvx::Tensor::f32({1, m}, std::vector<float>(m));
  for (int64_t i = 0; i < n; ++i) a.f[i] = static_cast<float>(i % 1000);
  for (int64_t j = 0; j < m; ++j) b.f[j] = 0.25f * static_cast<float>(j);
  const char* in_names[] = {"a", "b"};
  const char* out_names[] = {"y"};
  {
    // A small call first: what the first call sets up is not counted.
    qvx::Feeds small{{"a", qvx::Tensor::f32({3, 1}, {1, 2, 3})}, {"b", qvx::Tensor::f32({1, 2}, {1, 2})}};
    qvx::run(q, small);
  }
  ::Ort::Value ins[] = {qvx::to_value(a), qvx::to_value(b)};
  const std::uint64_t before = status_bytes("VmRSS");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // peak resident size := current
  }
  if (status_bytes("VmHWM") > before + (std::uint64_t{16} << 20)) GTEST_SKIP() << "cannot reset the peak resident size";
  const std::vector<::Ort::Value> out = q.Run(::Ort::RunOptions{nullptr}, in_names, ins, 2, out_names, 1);
  const std::uint64_t peak = status_bytes("VmHWM");
  const double out_bytes = static_cast<double>(n * m) * sizeof(float);
  const double grown = static_cast<double>(peak - std::min(peak, before));
  std::printf("output %.0f MiB, peak resident growth %.0f MiB (%.2f outputs)\n", out_bytes / 1048576, grown / 1048576,
              grown / out_bytes);
  EXPECT_LT(grown, 1.5 * out_bytes);
  ASSERT_EQ(out.size(), 1u);
  const float* y = out[0].GetTensorData<float>();
  for (const int64_t i : {int64_t{0}, int64_t{1}, int64_t{777}, n - 1})
    for (const int64_t j : {int64_t{0}, int64_t{3}, m - 1})
      EXPECT_EQ(y[i * m + j], a.f[i] + b.f[j]) << i << ", " << j;
}

TEST_F(E2e, TwoSidedBroadcastHoldsTheOutputOnce) {
  if (std::getenv("QUORVEL_E2E_CHILD") != nullptr) GTEST_SKIP() << "inside the child";
  run_logged_child("E2e.TwoSidedBroadcastHoldsTheOutputOnceInChild");
}

TEST_F(E2e, OversizedRequestsLeaveTheSessionUsable) {
  if (std::getenv("QUORVEL_E2E_CHILD") != nullptr) GTEST_SKIP() << "inside the child";
  run_logged_child("E2e.OversizedRequestsLeaveTheSessionUsableInChild");
}

// A Resize to 2^28 x 2^28 fails at once, naming the bytes of its output, as
// the CPU provider's does (in a child whose address space is capped); the
// session then agrees with the CPU provider on a small request.
TEST_F(E2e, OversizedResizeFailsBeforeItsCoordinatesInChild) {
  if (std::getenv("QUORVEL_E2E_CHILD") == nullptr)
    GTEST_SKIP() << "runs in a child of OversizedResizeFailsBeforeItsCoordinates";
  ::Ort::Session q = qvx::open(*env_, model("resize_sizes"), kEp);
  ::Ort::Session c = qvx::open(*env_, model("resize_sizes"));
  const auto feeds = [](int64_t n) {
    return qvx::Feeds{{"x", qvx::Tensor::random({1, 1, 2, 2}, 11)}, {"sizes", qvx::Tensor::i64({4}, {1, 1, n, n})}};
  };
  const auto failure = [&](::Ort::Session& s) {
    qvx::Feeds big = feeds(int64_t{1} << 28);
    try {
      qvx::run(s, big);
    } catch (const ::Ort::Exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The CPU provider's answer to the small request comes first: under the
  // cap, its arena's own attempts at the large request leave it too little
  // room for later calls.
  qvx::Feeds small = feeds(3);
  const std::vector<qvx::Tensor> want = qvx::run(c, small);
  const rlim_t cap = static_cast<rlim_t>(address_space() + (std::uint64_t{3} << 30));
  const rlimit r{cap, cap};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
  const std::string ours = failure(q);
  EXPECT_NE(ours.find("out of memory: could not allocate 288230376151711744 bytes"), std::string::npos) << ours;
  const std::vector<qvx::Tensor> got = qvx::run(q, small);
  const std::string theirs = failure(c);
  EXPECT_NE(theirs.find("288230376151711744"), std::string::npos) << theirs;
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(got[0].shape, want[0].shape);
  EXPECT_EQ(got[0].f, want[0].f);
}

TEST_F(E2e, OversizedResizeFailsBeforeItsCoordinates) {
  if (std::getenv("QUORVEL_E2E_CHILD") != nullptr) GTEST_SKIP() << "inside the child";
  run_logged_child("E2e.OversizedResizeFailsBeforeItsCoordinatesInChild");
}

}  // namespace
