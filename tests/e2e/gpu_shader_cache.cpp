// Fills Mesa's shader cache, before the GPU children run, with the shaders
// lavapipe compiles for their first calls: with the cache empty that
// compilation takes minutes of a loaded 2-core machine, against under a
// second from the cache. CTest runs this program as the set-up of the
// fixture gpu_shader_cache. It passes whatever the cache holds (empty, full,
// or none where Mesa cannot write one), and skips without a Vulkan device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ort_compare.h"

namespace {

const std::string kEp = "quorvel";
const std::string kNoGpu = "ggml: device=gpu requested but no gpu backend is available";

std::string model(const std::string& name) { return std::string(QUORVEL_MODEL_DIR) + "/" + name + ".onnx"; }

// The sessions on device=gpu that the GPU children make, each called once
// with feeds of their shapes.
TEST(GpuShaderCache, FirstCallsOfTheGpuChildren) {
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
  unsetenv("QUORVEL_DEVICE");
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvel-gpu-shader-cache");
  env.RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
  struct Case {
    std::string model;
    std::unordered_map<std::string, std::string> options;
    qvx::Feeds feeds;
  };
  std::vector<Case> cases = {
      {"matmul_gemm", {{"device", "gpu"}}, {{"x", qvx::Tensor::random({8, 64}, 7)}}},
      {"matmul_gemm", {{"device", "gpu"}, {"dump", "1"}}, {{"x", qvx::Tensor::random({8, 64}, 7)}}},
      {"elementwise", {{"device", "gpu"}}, {{"x", qvx::Tensor::random({2, 3, 4}, 7)}}},
  };
  for (Case& c : cases) {
    std::unique_ptr<Ort::Session> s;
    try {
      s = std::make_unique<Ort::Session>(qvx::open(env, model(c.model), kEp, c.options));
    } catch (const Ort::Exception& e) {
      if (std::string(e.what()).find(kNoGpu) != std::string::npos) GTEST_SKIP() << "no Vulkan device";
      throw;
    }
    EXPECT_FALSE(qvx::run(*s, c.feeds).empty()) << c.model;
  }
}

}  // namespace
