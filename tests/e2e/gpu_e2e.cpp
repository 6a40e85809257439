// End to end through ONNX Runtime 1.29 with the device option. ggml's
// registry, and with it the Vulkan devices it sees, is built once per
// process (when the first provider is created), so each case runs in a
// forked child that sets the environment first; the parent never touches
// ONNX Runtime. The software Vulkan device (lavapipe) is listed by ggml only
// when GGML_VK_VISIBLE_DEVICES names it.
//
// tests/no_vulkan_loader.sh runs the cases below again with a Vulkan loader
// that cannot be opened, and checks from the log that only the CPU was used.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "child.h"
#include "ort_compare.h"
#include "special_values.h"
#include "stderr_capture.h"

namespace {

const std::string kEp = "quorvel";
const std::string kModels = QUORVEL_MODEL_DIR;
const std::string kNoGpu = "ggml: device=gpu requested but no gpu backend is available";

// Exit code of a child that found no device for its case.
constexpr int SKIP = quorvel::testing::CHILD_SKIP;

std::string model(const std::string& name) { return kModels + "/" + name + ".onnx"; }

[[noreturn]] void child_exit(int rc) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}

using quorvel::testing::in_child;

#define EXPECT_CHILD_PASSES(why_skipped, ...)                       \
  do {                                                              \
    const int rc_ = in_child(__VA_ARGS__);                          \
    if (rc_ == SKIP) GTEST_SKIP() << why_skipped;                   \
    EXPECT_EQ(rc_, 0) << "the child's failures are printed above"; \
  } while (0)

using quorvel::testing::StderrCapture;

std::unique_ptr<Ort::Env> make_env() {
  auto env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "quorvel-gpu-e2e");
  env->RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
  return env;
}

// Opens `name` once with `options` to learn whether a Vulkan device
// initialises; a child without one exits as skipped.
void skip_without_gpu(Ort::Env& env, const std::string& name,
                      const std::unordered_map<std::string, std::string>& options = {{"device", "gpu"}}) {
  try {
    Ort::Session probe = qvx::open(env, model(name), kEp, options);
  } catch (const Ort::Exception& e) {
    if (std::string(e.what()).find(kNoGpu) != std::string::npos) child_exit(SKIP);
    throw;
  }
}

// In a child: lavapipe made visible, QUORVEL_DEVICE set to `device` (or
// cleared) and QUORVEL_LOG to `log`; then the environment, probed with
// `probe` as skip_without_gpu does.
std::unique_ptr<Ort::Env> vulkan_env(const char* log, const std::string& probe, const char* device = nullptr,
                                     const std::unordered_map<std::string, std::string>& options = {{"device", "gpu"}}) {
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
  if (device != nullptr)
    setenv("QUORVEL_DEVICE", device, 1);
  else
    unsetenv("QUORVEL_DEVICE");
  setenv("QUORVEL_LOG", log, 1);
  auto env = make_env();
  skip_without_gpu(*env, probe, options);
  return env;
}

// Runs `name` with Quorvel (given `options`) and with the CPU provider and
// expects agreement and every node on Quorvel; a second Quorvel run (which
// finds a large input in the device's sticky cache) gives the same.
void expect_agreement(Ort::Env& env, const std::string& name, qvx::Feeds feeds,
                      const std::unordered_map<std::string, std::string>& options) {
  Ort::Session q = qvx::open(env, model(name), kEp, options);
  Ort::Session c = qvx::open(env, model(name));
  const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
  const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
  const std::vector<qvx::Tensor> again = qvx::run(q, feeds);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(again.size(), got.size());
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(again[k].f, got[k].f) << name << " output " << k;
  for (size_t k = 0; k < got.size(); ++k) {
    // f16 weights keep about three significant digits.
    const qvx::Agreement a = qvx::compare(got[k], want[k], 1e-2, 1e-2);
    EXPECT_TRUE(a.same_shape) << name << " output " << k;
    EXPECT_LE(a.worst, 1.0) << name << " output " << k << " max abs diff " << a.max_abs;
  }
  EXPECT_FALSE(qvx::assigned_nodes(q, kEp).empty());
  EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty());
}

TEST(GpuE2e, DeviceGpuWithoutAGpuFailsTheSessionWithTheBackendError) {
  EXPECT_CHILD_PASSES("a GPU is present", [] {
    unsetenv("GGML_VK_VISIBLE_DEVICES");  // ggml then leaves the software device out
    unsetenv("QUORVEL_DEVICE");
    auto env = make_env();
    try {
      Ort::Session q = qvx::open(*env, model("elementwise"), kEp, {{"device", "gpu"}});
      child_exit(SKIP);  // a hardware GPU initialised
    } catch (const Ort::Exception& e) {
      // ONNX Runtime wraps the provider's status (code 11, EP_FAIL, and its
      // message) in a failure of its own.
      EXPECT_NE(std::string(e.what()).find("11 : EP_FAIL : " + kNoGpu), std::string::npos) << e.what();
    }
    // The environment stays usable: the same model opens on the CPU.
    Ort::Session q = qvx::open(*env, model("elementwise"), kEp, {{"device", "cpu"}});
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({2, 3, 4}, 7)}};
    EXPECT_EQ(qvx::run(q, feeds).size(), 2u);
  });
}

TEST(GpuE2e, QuorvelDeviceVulkanRunsOnTheVulkanDeviceAndAgrees) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    StderrCapture log;
    auto env = vulkan_env("quorvel::exec=info,quorvel::exec::runtime::transfer=debug", "matmul_gemm", "vulkan", {});
    expect_agreement(*env, "matmul_gemm", {{"x", qvx::Tensor::random({8, 64}, 7)}}, {});
    // 4 x 64 x 256 floats: read in place from ONNX Runtime's buffer.
    expect_agreement(*env, "mlp", {{"x", qvx::Tensor::random({4, 64, 256}, 7)}}, {});
    // Every provider had the Vulkan device as its primary backend, every
    // program went there, and the matrix products were computed there.
    const std::string text = log.text();
    EXPECT_NE(text.find("\"Vulkan0:MUL_MAT\""), std::string::npos) << text;
    EXPECT_NE(text.find("backend ready primary=Vulkan"), std::string::npos) << text;
    EXPECT_EQ(text.find("gpu=false"), std::string::npos) << text;
    EXPECT_NE(text.find("program device device=Vulkan"), std::string::npos) << text;
    EXPECT_EQ(text.find("program device device=CPU"), std::string::npos) << text;
  });
}

// The decoder's weights are constants uploaded with the program: its
// transposed convolutions and its bidirectional LSTM run on the Vulkan
// device over resident weights, and the whole model agrees with the CPU
// provider.
TEST(GpuE2e, DecoderWithResidentWeightsOnDeviceGpuAgrees) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    StderrCapture log;
    auto env = vulkan_env("quorvel::exec=info,quorvel::exec::runtime::transfer=debug", "decoder");
    expect_agreement(*env, "decoder", {{"x", qvx::Tensor::random({1, 4, 12}, 7)}}, {{"device", "gpu"}});
    const std::string text = log.text();
    EXPECT_NE(text.find("program device device=Vulkan"), std::string::npos) << text;
    EXPECT_EQ(text.find("program device device=CPU"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Vulkan0:ACC\""), std::string::npos) << text;
  });
}

TEST(GpuE2e, DeviceAutoRunsOnWhatInitialisesAndAgrees) {
  EXPECT_CHILD_PASSES("", [] {
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    unsetenv("QUORVEL_DEVICE");
    auto env = make_env();
    expect_agreement(*env, "matmul_gemm", {{"x", qvx::Tensor::random({8, 64}, 7)}}, {{"device", "auto"}});
  });
}

TEST(GpuE2e, SpecialValuesOnTheVulkanDeviceAgreeWithTheCpuProvider) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    unsetenv("QUORVEL_DEVICE");
    auto env = make_env();
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    so.AppendExecutionProvider_V2(*env, qvx::devices_of(*env, kEp),
                                  std::unordered_map<std::string, std::string>{{"device", "gpu"}});
    std::unique_ptr<Ort::Session> q;
    try {
      q = std::make_unique<Ort::Session>(*env, model("special_values").c_str(), so);
    } catch (const Ort::Exception& e) {
      if (std::string(e.what()).find(kNoGpu) != std::string::npos) child_exit(SKIP);
      throw;
    }
    Ort::Session c = qvx::open(*env, model("special_values"));
    qvx::Feeds feeds = quorvel::testing::specials::feeds();
    // Finite values within 2e-4: the erf formulation off the CPU.
    quorvel::testing::specials::expect_same(qvx::run(*q, feeds), qvx::run(c, feeds), qvx::output_names(c), 2e-4);
  });
}

// Feeds of the rows model, each of 65536 values or more (kept on the device
// between calls, so that the operations reading them run there):
// LayerNormalization rows of `mean` + `spread` x a wave (with the given
// values set), InstanceNormalization channels of means 300 + 7c and spread
// 0.05, and Softmax rows of 20000 whose maximum sits in a late chunk (row 0:
// zeros and one 100) or between two others.
qvx::Feeds rows_feeds(float mean, float spread, const std::vector<std::pair<size_t, float>>& set = {}) {
  const size_t R = 16, D = 4096, C = 8, L = 8192, S = 20000;
  std::vector<float> ln(R * D), in(C * L), sm(4 * S, 0.0f);
  for (size_t i = 0; i < ln.size(); ++i) ln[i] = mean + spread * std::sin(0.37f * static_cast<float>(i) + 0.3f);
  for (const auto& [i, v] : set) ln[i] = v;
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = 300.0f + 7.0f * static_cast<float>(i / L) + 0.05f * std::sin(0.37f * static_cast<float>(i));
  sm[S - 1] = 100;
  for (size_t i = S; i < 2 * S; ++i) sm[i] = -50;
  sm[S + 3] = 40;
  sm[S + 17000] = 41;
  for (size_t i = 2 * S; i < 4 * S; ++i) sm[i] = 5 * std::sin(0.01f * static_cast<float>(i));
  return {{"ln_x", qvx::Tensor::f32({static_cast<int64_t>(R), static_cast<int64_t>(D)}, ln)},
          {"in_x", qvx::Tensor::f32({1, static_cast<int64_t>(C), static_cast<int64_t>(L)}, in)},
          {"sm_x", qvx::Tensor::f32({4, static_cast<int64_t>(S)}, sm)}};
}

// LayerNormalization over rows whose mean is large against their spread,
// or that hold the largest floats, InstanceNormalization over such
// channels, and Softmax over rows of 20000 whose maximum sits late: the
// Vulkan device computes all three and agrees with the CPU provider, as the
// CPU backend does.
TEST(GpuE2e, NormalisationAndLongSoftmaxRowsAgreeWithTheCpuProvider) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    StderrCapture log;
    auto env = vulkan_env("quorvel::exec=info,quorvel::exec::runtime::transfer=debug", "rows_numerics");
    const float big = 3.4028235e38f;
    // The CPU provider's own rounding: its normalisations at mean 1000 stand
    // about 0.02 from the exact answer, at mean 300 about 4e-3.
    struct Case {
      std::string label;
      qvx::Feeds feeds;
      double atol;
    };
    std::vector<Case> cases = {
        {"mean 1000, spread 0.01", rows_feeds(1000, 0.01f), 5e-2},
        {"mean 30, spread 0.1", rows_feeds(30, 0.1f), 1e-2},
        {"rows holding the largest float", rows_feeds(0, 1, {{0, big}, {4096 + 6, -big}}), 1e-2},
    };
    Ort::Session c = qvx::open(*env, model("rows_numerics"));
    for (const std::string device : {"cpu", "gpu"}) {
      for (auto& [label, feeds, atol] : cases) {
        // A session of its own: the device keeps only inputs that repeat.
        Ort::Session q = qvx::open(*env, model("rows_numerics"), kEp, {{"device", device}});
        EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty());
        const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
        const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
          const qvx::Agreement a = qvx::compare(got[k], want[k], atol, 1e-3);
          EXPECT_TRUE(a.same_shape) << device << ", " << label << ", output " << k;
          EXPECT_LE(a.worst, 1.0) << device << ", " << label << ", output " << k << ": max abs diff " << a.max_abs;
        }
      }
    }
    const std::string text = log.text();
    // Every operation of the GPU sessions ran on the Vulkan device.
    EXPECT_NE(text.find("ggml backend placement placement={\"Vulkan0:"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"CPU:"), std::string::npos) << text;
  });
}

// The lines of `log` that hold `what`.
std::vector<std::string> lines_with(const std::string& log, const std::string& what) {
  std::vector<std::string> out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(what) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// How many operations the placement event `line` counts under `key`
// ("Vulkan0:MUL_MAT", say): 0 when it names none.
size_t placed_count(const std::string& line, const std::string& key) {
  const std::string quoted = "\"" + key + "\": ";
  const size_t at = line.find(quoted);
  return at == std::string::npos ? 0 : std::stoul(line.substr(at + quoted.size()));
}

// A large input read in place from ONNX Runtime's buffer, `rows` x `cols`
// floats, on device=gpu; its row sums agree with the CPU provider, call
// after call. With `on_device`, every operation of both calls ran on the
// Vulkan device, and the second call found the input kept there.
void expect_row_sums_agree(int64_t rows, int64_t cols, bool on_device) {
  StderrCapture log;
  auto env = vulkan_env("quorvel::exec=info,quorvel::exec::runtime=debug", "row_sums");
  // Zeros and ones (and one large last value): exact sums in any order.
  std::vector<float> v(static_cast<size_t>(rows * cols), 0.0f);
  for (size_t i = 0; i < v.size(); i += 3) v[i] = 1.0f;
  v.back() = 1000.0f;
  expect_agreement(*env, "row_sums", {{"x", qvx::Tensor::f32({rows, cols}, std::move(v))}}, {{"device", "gpu"}});
  const std::string text = log.text();
  // Every program was compiled for the Vulkan device (the probe's session
  // alone gives one such line).
  EXPECT_NE(text.find("program device device=Vulkan"), std::string::npos) << text;
  EXPECT_EQ(text.find("program device device=CPU"), std::string::npos) << text;
  if (!on_device) return;
  const std::vector<std::string> placed = lines_with(text, ": ggml backend placement placement=");
  EXPECT_EQ(placed.size(), 2u) << text;
  for (const std::string& line : placed) {
    EXPECT_NE(line.find("\"Vulkan0:SUM_ROWS\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"CPU:"), std::string::npos) << line;
  }
  const std::vector<std::string> runs = lines_with(text, " quorvel::exec::runtime: run ");
  ASSERT_EQ(runs.size(), 2u) << text;
  EXPECT_NE(runs[0].find(" sticky_hits=0 "), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find(" sticky_hits=1 "), std::string::npos) << runs[1];
}

// One row beyond the software device's largest storage buffer (128 MiB) the
// input is not kept on the device (ggml's scheduler stopped the process at
// the first call) and its rows are summed on the CPU backend.
TEST(GpuE2e, InputOneRowBeyondTheDeviceRangeAgrees) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] { expect_row_sums_agree(8193, 4096, false); });
}

// Exactly at that size (within every Vulkan device's range) it is kept on
// the device and summed there.
TEST(GpuE2e, InputAtTheDeviceRangeAgrees) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] { expect_row_sums_agree(8192, 4096, true); });
}

// Rows of 2^20 + 3 values are summed whole on the device, in chunks (ggml's
// Vulkan row sum alone adds up only the first 131072 of them on lavapipe).
TEST(GpuE2e, LongRowSumsAgree) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] { expect_row_sums_agree(2, (1 << 20) + 3, true); });
}

// Attention cases of the batched_attention models: q [B, H, T, D], kt
// [B, H, D, S], v [B, H, S, D]; q and kt uniform in +-`qk` (for qk = 5 and
// D = 32 the scores, scaled by 0.25, reach about 50), v in [-1, 1).
struct BatchedCase {
  int64_t b, h, t, s, d;
  // "", "where2" (a [T, S] condition), "where4" (a [MB, MH, T, S] one) or
  // "add4" (an additive [MB, MH, T, S] mask).
  std::string mask;
  int64_t mb = 1, mh = 1;  // the mask's batch and heads
  float qk = 1.0f;
  std::string setting = "matmul";
  bool blocks = false;  // the scores go in query blocks on lavapipe
  std::string weights = "f32";

  std::string label() const {
    std::string m = mask.empty() ? "no mask" : mask + " [" + std::to_string(mb) + ", " + std::to_string(mh) + "]";
    return std::to_string(b) + "x" + std::to_string(h) + "x" + std::to_string(t) + "x" + std::to_string(s) + "x" +
           std::to_string(d) + ", " + m + ", qk " + std::to_string(qk) + ", " + setting + ", weights " + weights;
  }
  std::string model_name() const { return "batched_attention" + (mask.empty() ? "" : "_" + mask); }
};

qvx::Feeds batched_feeds(const BatchedCase& k) {
  const auto scaled = [&](std::vector<int64_t> shape, uint32_t seed) {
    qvx::Tensor t = qvx::Tensor::random(std::move(shape), seed);
    for (float& x : t.f) x *= k.qk;
    return t;
  };
  qvx::Feeds feeds = {{"q", scaled({k.b, k.h, k.t, k.d}, 1)},
                      {"kt", scaled({k.b, k.h, k.d, k.s}, 2)},
                      {"v", qvx::Tensor::random({k.b, k.h, k.s, k.d}, 3)}};
  if (k.mask.empty()) return feeds;
  // Every fifth key dropped in a pattern that varies by row and by (batch,
  // head) slice, and all of row 1 of the first slice.
  const int64_t slices = k.mb * k.mh;
  std::vector<uint8_t> keep(static_cast<size_t>(slices * k.t * k.s));
  for (int64_t sl = 0; sl < slices; ++sl)
    for (int64_t r = 0; r < k.t; ++r)
      for (int64_t c = 0; c < k.s; ++c)
        keep[static_cast<size_t>((sl * k.t + r) * k.s + c)] = !(sl == 0 && r == 1) && (c * 7 + r + 3 * sl) % 5 != 0;
  if (k.mask == "where2") {
    feeds.emplace_back("cond", qvx::Tensor::boolean({k.t, k.s}, std::move(keep)));
  } else if (k.mask == "where4") {
    feeds.emplace_back("cond", qvx::Tensor::boolean({k.mb, k.mh, k.t, k.s}, std::move(keep)));
  } else {
    std::vector<float> add(keep.size());
    for (size_t i = 0; i < add.size(); ++i) add[i] = keep[i] ? 0.0f : -1e4f;
    feeds.emplace_back("mask", qvx::Tensor::f32({k.mb, k.mh, k.t, k.s}, std::move(add)));
  }
  return feeds;
}

const std::vector<std::string> kAttentionSettings = {"auto", "matmul", "flash", "flash-f32"};

// Attention over long key rows on the Vulkan device, under every attention
// setting: ggml's Vulkan flash kernel drifts from the exact answer as a
// workgroup takes in more keys (a third of the outputs' size at 16384 keys
// of head size 128 with 512 queries), so these rows take the matrix
// products there and agree with the CPU provider to f32 accuracy, the fully
// masked row included (NaN on both sides). Each case takes a route of its
// own, under one setting (above 8192 keys all four take the same one), and
// each of its two calls computes on the device.
TEST(GpuE2e, LongKeyAttentionAgreesWithTheCpuProviderOnEverySetting) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    auto env = vulkan_env("quorvel::exec=info,quorvel::exec::runtime=debug,quorvel::exec::attention=debug",
                          "batched_attention");
    struct Case {
      std::string setting;
      int64_t d, t, s;
      bool masked;
      std::string why;  // of the matmul route, "" where the setting names it
      size_t blocks;    // of queries, each with its two products
    };
    const std::string f16 = "the device's flash kernel computes in f16";
    // Queries enough for a workgroup of ggml's Vulkan flash kernel to take
    // in every key. Up to 16384 keys the scores go through ggml's soft-max,
    // beyond in chunks; the scores of 1024 queries over 40001 keys exceed
    // the software device's largest buffer (128 MiB) and go in blocks.
    const std::vector<Case> cases = {
        {"flash", 128, 512, 16384, false, "keys beyond the device's flash kernel", 1},
        {"auto", 128, 512, 16385, false, f16, 1},
        {"flash-f32", 128, 512, 40001, true, f16, 1},
        {"matmul", 64, 1024, 40001, true, "", 2},
    };
    for (const Case& k : cases) {
      const std::string label = k.setting + ", head size " + std::to_string(k.d) + ", " + std::to_string(k.t) +
                                " queries, " + std::to_string(k.s) + " keys" + (k.masked ? ", masked" : "");
      const BatchedCase one{1, 1, k.t, k.s, k.d, k.masked ? "where2" : ""};
      const std::string name = one.model_name();
      qvx::Feeds feeds = batched_feeds(one);
      Ort::Session c = qvx::open(*env, model(name));
      const qvx::Tensor want = qvx::run(c, feeds).at(0);
      Ort::Session q =
          qvx::open(*env, model(name), kEp, {{"device", "gpu"}, {"weights", "f32"}, {"attention", k.setting}});
      EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty()) << label;
      // The first call reads the large inputs in place, the second finds
      // them kept on the device.
      for (const std::string call : {"first", "second"}) {
        StderrCapture log;
        const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
        const std::string text = log.text();
        const qvx::Agreement a = qvx::compare(got.at(0), want, 1e-4, 1e-3);
        EXPECT_TRUE(a.same_shape) << label;
        EXPECT_LE(a.worst, 1.0) << label << ", " << call << " call: max abs diff " << a.max_abs;
        const std::string where = label + ", " + call + " call:\n" + text;
        // Compiled on the first call: the route, and the query blocks.
        if (call == "first") {
          const std::vector<std::string> route = lines_with(text, "attention on the matmul route");
          EXPECT_EQ(route.size(), k.why.empty() ? 0u : 1u) << where;
          for (const std::string& line : route) EXPECT_NE(line.find("why=" + k.why), std::string::npos) << where;
          const std::vector<std::string> blocked = lines_with(text, "attention scores in query blocks");
          EXPECT_EQ(blocked.size(), k.blocks > 1 ? 1u : 0u) << where;
          for (const std::string& line : blocked)
            EXPECT_NE(line.find(" blocks=" + std::to_string(k.blocks) + " "), std::string::npos) << where;
        }
        // Every product of this call, and every other operation, on the
        // Vulkan device; q, kt and v kept there for the second.
        const std::vector<std::string> placed = lines_with(text, ": ggml backend placement placement=");
        EXPECT_EQ(placed.size(), 1u) << where;
        for (const std::string& line : placed) {
          EXPECT_EQ(placed_count(line, "Vulkan0:MUL_MAT"), 2 * k.blocks) << where;
          EXPECT_EQ(line.find("\"CPU:"), std::string::npos) << where;
          EXPECT_EQ(line.find("FLASH_ATTN_EXT"), std::string::npos) << where;
        }
        const std::vector<std::string> runs = lines_with(text, " quorvel::exec::runtime: run ");
        EXPECT_EQ(runs.size(), 1u) << where;
        for (const std::string& line : runs)
          EXPECT_NE(line.find(call == "first" ? " sticky_hits=0 " : " sticky_hits=3 "), std::string::npos) << where;
      }
    }
  });
}

// ggml's Vulkan flash kernel computes in f16 on devices with f16 arithmetic
// whatever the types of K and V: `flash-f32` (and `auto`, which takes it
// from 32 queries on) keeps f32 accuracy there, where `flash` rounds.
TEST(GpuE2e, FlashF32OnTheVulkanDeviceKeepsF32Accuracy) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    StderrCapture log;
    auto env = vulkan_env("quorvel::exec::runtime::transfer=debug,quorvel::exec::attention=debug", "batched_attention");
    qvx::Feeds feeds = batched_feeds({1, 1, 1024, 4096, 64, ""});
    Ort::Session c = qvx::open(*env, model("batched_attention"));
    const qvx::Tensor want = qvx::run(c, feeds).at(0);
    std::unordered_map<std::string, qvx::Tensor> got;
    std::unordered_map<std::string, double> diff;
    for (const std::string& setting : kAttentionSettings) {
      Ort::Session q =
          qvx::open(*env, model("batched_attention"), kEp, {{"device", "gpu"}, {"weights", "f32"}, {"attention", setting}});
      got[setting] = qvx::run(q, feeds).at(0);
      diff[setting] = qvx::compare(got[setting], want, 1, 0).max_abs;
    }
    for (const std::string setting : {"auto", "matmul", "flash-f32"})
      EXPECT_LE(diff[setting], 5e-5) << setting;
    EXPECT_NE(got["flash-f32"].f, got["flash"].f);
    EXPECT_LT(diff["flash-f32"], diff["flash"]);
    // On the device: the flash kernel there for `flash`, the matrix
    // products for the others.
    const std::string text = log.text();
    EXPECT_NE(text.find("\"Vulkan0:FLASH_ATTN_EXT\""), std::string::npos) << text;
    EXPECT_NE(text.find("why=the device's flash kernel computes in f16"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"CPU:"), std::string::npos) << text;
  });
}

// Runs each case on device=gpu with its weights setting, twice per session (the
// second call finds the large inputs kept on the device), against the CPU
// provider within `atol` + 1e-3 relative; every call's products ran on the
// Vulkan device and no operation on the CPU backend, and a case marked so
// went in query blocks on every call.
void expect_batched_attention_agrees(const std::vector<BatchedCase>& cases, double atol) {
  auto env = vulkan_env("warn,quorvel::exec::runtime::transfer=debug,quorvel::exec::attention=debug",
                        "batched_attention");
  for (const BatchedCase& k : cases) {
    qvx::Feeds feeds = batched_feeds(k);
    qvx::Tensor want;
    {
      Ort::Session c = qvx::open(*env, model(k.model_name()));
      want = qvx::run(c, feeds).at(0);
    }
    Ort::Session q = qvx::open(*env, model(k.model_name()), kEp,
                               {{"device", "gpu"}, {"weights", k.weights}, {"attention", k.setting}});
    EXPECT_TRUE(qvx::assigned_nodes(q, "CPUExecutionProvider").empty()) << k.label();
    for (const char* call : {"first", "second"}) {
      StderrCapture log;
      const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
      const std::string text = log.text();
      const qvx::Agreement a = qvx::compare(got.at(0), want, atol, 1e-3);
      EXPECT_TRUE(a.same_shape) << k.label();
      EXPECT_LE(a.worst, 1.0) << k.label() << ", " << call << " call: max abs diff " << a.max_abs;
      std::printf("%s, %s call: max abs diff %.3g\n", k.label().c_str(), call, a.max_abs);
      const std::vector<std::string> placed = lines_with(text, ": ggml backend placement placement=");
      EXPECT_FALSE(placed.empty()) << k.label() << ", " << call << " call:\n" << text;
      for (const std::string& line : placed) {
        EXPECT_NE(line.find("\"Vulkan0:MUL_MAT\""), std::string::npos) << k.label() << ", " << call << ": " << line;
        EXPECT_EQ(line.find("\"CPU:"), std::string::npos) << k.label() << ", " << call << ": " << line;
      }
      EXPECT_EQ(text.find("attention scores in query blocks") != std::string::npos, k.blocks)
          << k.label() << ", " << call << " call:\n" << text;
    }
  }
}

// Scores too large for one device buffer go in blocks of queries; a block
// is a view of every (batch, head) slice's rows, so with more than one slice
// each slice's rows must be read at that slice's own offset.
TEST(GpuE2e, BlockedAttentionOverBatchesAndHeadsAgrees) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    // lavapipe's largest buffer is 128 MiB: 2 slices x 1100 x 16384 f32
    // scores take two blocks of 1024 rows, 8 x 600 x 8193 two of 512.
    const std::vector<BatchedCase> cases = {
        {1, 2, 1100, 16384, 32, "", 1, 1, 1.0f, "matmul", true},
        {2, 1, 1100, 16384, 32, "", 1, 1, 1.0f, "auto", true},
        {1, 2, 1100, 16384, 32, "", 1, 1, 5.0f, "flash-f32", true},
        {2, 4, 600, 8193, 32, "where2", 1, 1, 1.0f, "flash-f32", true},
        {2, 4, 600, 8193, 32, "where4", 1, 1, 1.0f, "flash", true},
        {2, 4, 600, 8193, 32, "where4", 2, 1, 1.0f, "matmul", true},
        {2, 4, 600, 8193, 32, "where4", 2, 4, 1.0f, "auto", true},
    };
    expect_batched_attention_agrees(cases, 1e-4);
  });
}

// Scores of real transformer layers (q and k in +-5, scores up to about 50)
// over long key rows: the f32 routes compute in f32 on the device.
TEST(GpuE2e, LargeScoreAttentionKeepsF32AccuracyOnTheDevice) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    // On the device every f32 setting takes the matrix products at these
    // lengths (ggml's soft-max up to 16384 keys, the long-row one above):
    // one setting per length.
    std::vector<BatchedCase> cases = {
        {1, 2, 256, 8192, 32, "", 1, 1, 5.0f, "flash-f32", false},
        {1, 2, 256, 12000, 32, "", 1, 1, 5.0f, "matmul", false},
        {1, 2, 256, 16385, 32, "where2", 1, 1, 5.0f, "auto", false},
        {1, 2, 256, 24577, 32, "where2", 1, 1, 5.0f, "flash-f32", false},
    };
    cases.push_back({1, 2, 256, 24577, 32, "where4", 1, 2, 5.0f, "matmul", false});
    cases.push_back({1, 2, 256, 16385, 32, "add4", 1, 2, 5.0f, "matmul", false});
    // The attention's products take activations only: f32 whatever the
    // weights are kept in.
    cases.push_back({1, 2, 256, 12000, 32, "where2", 1, 1, 5.0f, "auto", false, "f16"});
    cases.push_back({1, 2, 256, 12000, 32, "", 1, 1, 5.0f, "flash-f32", false, "q8_0"});
    expect_batched_attention_agrees(cases, 2e-5);
  });
}

// Under f32 weights every matrix product on the device computes in f32: the
// dense layers of the MLP (products of 256 rows), and the decoder's
// transposed convolutions and LSTM input projections, agree with the CPU
// provider far closer than f16 operands would.
TEST(GpuE2e, F32WeightsProductsComputeInF32OnTheDevice) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    StderrCapture log;
    auto env = vulkan_env("warn,quorvel::exec::runtime::transfer=debug", "matmul_gemm");
    struct Case {
      std::string name;
      qvx::Feeds feeds;
    };
    std::vector<Case> cases = {{"mlp", {{"x", qvx::Tensor::random({4, 64, 256}, 7)}}},
                               {"decoder", {{"x", qvx::Tensor::random({1, 4, 12}, 7)}}}};
    for (auto& [name, feeds] : cases) {
      Ort::Session q = qvx::open(*env, model(name), kEp, {{"device", "gpu"}, {"weights", "f32"}});
      Ort::Session c = qvx::open(*env, model(name));
      const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
      const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        const qvx::Agreement a = qvx::compare(got[k], want[k], 1e-4, 1e-4);
        std::printf("%s output %zu: max abs diff %.3g\n", name.c_str(), k, a.max_abs);
        EXPECT_LE(a.worst, 1.0) << name << " output " << k << ": max abs diff " << a.max_abs;
      }
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("\"Vulkan0:MUL_MAT\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"CPU:MUL_MAT\""), std::string::npos) << text;
  });
}

// Rank-4 activations (as fed, and transposed from [B, T, H, K]) times a
// constant 2-D weight: every product runs on the Vulkan device, under each
// weight precision, and agrees with the CPU provider.
TEST(GpuE2e, RankFourActivationsTimesAWeightRunOnTheDevice) {
  EXPECT_CHILD_PASSES("no Vulkan device", [] {
    auto env = vulkan_env("warn,quorvel::exec::runtime::transfer=debug", "matmul_gemm");
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({2, 4, 128, 256}, 7)},
                        {"z", qvx::Tensor::random({2, 128, 4, 256}, 8)}};
    Ort::Session c = qvx::open(*env, model("matmul_rank4"));
    const std::vector<qvx::Tensor> want = qvx::run(c, feeds);
    for (const auto& [weights, tolerance] : std::vector<std::pair<std::string, double>>{
             {"f32", 1e-4}, {"f16", 1e-2}, {"q8_0", 3e-2}}) {
      StderrCapture log;
      Ort::Session q = qvx::open(*env, model("matmul_rank4"), kEp, {{"device", "gpu"}, {"weights", weights}});
      const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        const qvx::Agreement a = qvx::compare(got[k], want[k], tolerance, tolerance);
        std::printf("%s output %zu: max abs diff %.3g\n", weights.c_str(), k, a.max_abs);
        EXPECT_LE(a.worst, 1.0) << weights << " output " << k << ": max abs diff " << a.max_abs;
      }
      const std::string text = log.text();
      EXPECT_NE(text.find("\"Vulkan0:MUL_MAT\""), std::string::npos) << weights << ": " << text;
      EXPECT_EQ(text.find("\"CPU:MUL_MAT\""), std::string::npos) << weights << ": " << text;
    }
  });
}
}  // namespace
