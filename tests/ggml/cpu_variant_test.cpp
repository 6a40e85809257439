#include "ggml/cpu_variant.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "child.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace cv = quorvel::ggml::cpu_variant;

namespace {

cv::Features full() {
  cv::Features f;
  f.avx = f.avx2 = f.fma = f.f16c = f.bmi2 = f.xsave = f.osxsave = f.xcr0_avx = true;
  return f;
}

TEST(CpuVariant, ChoiceTable) {
  cv::Features all = full();
  cv::Features no_avx2 = all;
  no_avx2.avx2 = false;
  cv::Features no_bmi2 = all;
  no_bmi2.bmi2 = false;
  cv::Features no_fma = all;
  no_fma.fma = false;
  cv::Features no_os = all;  // the OS has not enabled the AVX register state
  no_os.xcr0_avx = false;
  cv::Features no_osxsave = all;
  no_osxsave.osxsave = false;

  struct Case {
    const char* env;  // nullptr: unset
    cv::Features f;
    cv::Build want;
    bool refused;
    bool unknown = false;
  };
  const std::vector<Case> cases = {
      {nullptr, all, cv::Build::Hsw, false},
      {nullptr, no_avx2, cv::Build::X64, false},
      {nullptr, no_bmi2, cv::Build::X64, false},
      {nullptr, no_fma, cv::Build::X64, false},
      {nullptr, no_os, cv::Build::X64, false},
      {nullptr, no_osxsave, cv::Build::X64, false},
      {"x64", all, cv::Build::X64, false},
      {"baseline", all, cv::Build::X64, false},
      {"hsw", all, cv::Build::Hsw, false},
      {"avx2", all, cv::Build::Hsw, false},
      // Exact comparison: other spellings are unknown and let the processor
      // decide.
      {"HSW", no_avx2, cv::Build::X64, false, true},
      {"avx2 ", no_avx2, cv::Build::X64, false, true},
      {"Baseline", all, cv::Build::Hsw, false, true},
      {"", all, cv::Build::Hsw, false, true},
      // A forced AVX2 build the processor cannot run is refused.
      {"hsw", no_avx2, cv::Build::X64, true},
      {"avx2", no_os, cv::Build::X64, true},
  };
  for (const auto& c : cases) {
    auto env = c.env ? std::optional<std::string_view>(c.env) : std::nullopt;
    auto got = cv::choose(env, c.f);
    EXPECT_EQ(got.build, c.want) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(got.refused_forced, c.refused) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(got.unknown_value, c.unknown) << (c.env ? c.env : "(unset)");
  }
}

// Runs in a child process (the registry asks for the CPU build once per
// process): lists the CPU device, checks which build serves it and computes
// a small matrix product. Returns 0 on success.
int child_matmul(cv::Build expect) {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (!dev) return 2;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  ggml_backend_reg_t want = expect == cv::Build::Hsw ? ggml_backend_cpu_reg_hsw() : ggml_backend_cpu_reg_x64();
  if (reg != want) return 3;
  ggml_backend_t be = ggml_backend_dev_init(dev, nullptr);
  if (!be) return 4;
  ggml_init_params ip = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  // A is 2x3 (rows x cols), B is 3x2; ggml_mul_mat(a, b) = b * a^T with
  // both operands stored row-major over their shared inner dimension K=3.
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);  // A, K=3 by M=2
  ggml_tensor* bt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2); // B^T, K=3 by N=2
  ggml_tensor* c = ggml_mul_mat(ctx, bt, a);                       // ne = [N=2, M=2]
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, c);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
  const float av[6] = {1, 2, 3, 4, 5, 6};
  const float btv[6] = {7, 9, 11, 8, 10, 12};  // B = [[7, 8], [9, 10], [11, 12]]
  ggml_backend_tensor_set(a, av, 0, sizeof av);
  ggml_backend_tensor_set(bt, btv, 0, sizeof btv);
  if (ggml_backend_graph_compute(be, g) != GGML_STATUS_SUCCESS) return 5;
  float out[4];
  ggml_backend_tensor_get(c, out, 0, sizeof out);
  const float want_c[4] = {58, 64, 139, 154};  // A * B
  for (int i = 0; i < 4; ++i)
    if (std::fabs(out[i] - want_c[i]) > 1e-4f) return 6;
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(be);
  return 0;
}

int run_child(const char* env, cv::Build expect) {
  return quorvel::testing::in_child([&] {
    if (env) setenv("QUORVEL_CPU_VARIANT", env, 1);
    else unsetenv("QUORVEL_CPU_VARIANT");
    return child_matmul(expect);
  });
}

TEST(CpuVariant, RegistryServesChosenBuildAndComputes) {
  cv::Features here = cv::detect();
  ASSERT_TRUE(cv::can_run_baseline(here)) << "this machine cannot run either CPU build";
  const cv::Build native = cv::can_run_hsw(here) ? cv::Build::Hsw : cv::Build::X64;
  struct Case {
    const char* env;
    cv::Build want;
  };
  const std::vector<Case> cases = {
      {"x64", cv::Build::X64}, {"baseline", cv::Build::X64}, {"hsw", native}, {"avx2", native}, {nullptr, native},
  };
  for (const auto& c : cases) EXPECT_EQ(run_child(c.env, c.want), 0) << (c.env ? c.env : "(unset)");
}

// An unknown value is said once, with the build the processor chose.
TEST(CpuVariant, UnknownValueWarnsWithTheBuildUsed) {
  const cv::Build native = cv::can_run_hsw(cv::detect()) ? cv::Build::Hsw : cv::Build::X64;
  for (const char* env : {"HSW", "avx-512", "hsw"}) {
    const int rc = quorvel::testing::in_child([&] {
      setenv("QUORVEL_CPU_VARIANT", env, 1);
      quorvel::testing::Events ev;
      if (child_matmul(native) != 0) return 2;
      const auto warned = ev.with("unknown QUORVEL_CPU_VARIANT value, the processor decides");
      if (std::string_view(env) == "hsw") return warned.empty() ? 0 : 3;
      if (warned.size() != 1) return 4;
      if (warned[0]->field("value")->value != fmt::format("{:?}", std::string_view(env))) return 5;
      return warned[0]->field("using")->value == cv::build_name(native) ? 0 : 6;
    });
    EXPECT_EQ(rc, 0) << env;
  }
}

}  // namespace
