// The provider library in ONNX Runtime 1.30, loaded at run time from the
// dependency cache: it lists the provider's device and runs a model with the
// CPU provider's answers. Skipped when that library is absent.
#define ORT_API_MANUAL_INIT
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ort_compare.h"

namespace {

const std::string kEp = "quorvel";

TEST(Ort130, LoadsListsTheDeviceAndRunsModels) {
  struct stat st {};
  if (stat(QUORVEL_ORT130_LIB, &st) != 0) GTEST_SKIP() << "no " << QUORVEL_ORT130_LIB;
  void* lib = dlopen(QUORVEL_ORT130_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
  ASSERT_NE(get_base, nullptr);
  const OrtApiBase* base = get_base();
  EXPECT_EQ(std::string(base->GetVersionString()).rfind("1.30.", 0), 0u) << base->GetVersionString();
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr);
  Ort::InitApi(api);
  {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvel-e2e-130");
    env.RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
    ASSERT_EQ(qvx::devices_of(env, kEp).size(), 1u);
    for (const char* name : {"elementwise", "mlp"}) {
      const std::string path = std::string(QUORVEL_MODEL_DIR) + "/" + name + ".onnx";
      Ort::Session q = qvx::open(env, path, kEp);
      Ort::Session c = qvx::open(env, path);
      EXPECT_FALSE(qvx::assigned_nodes(q, kEp).empty()) << name;
      Ort::AllocatorWithDefaultOptions alloc;
      const Ort::TypeInfo type = q.GetInputTypeInfo(0);
      auto info = type.GetTensorTypeAndShapeInfo();
      std::vector<int64_t> shape = info.GetShape();
      for (int64_t& d : shape)
        if (d < 0) d = 2;
      qvx::Feeds feeds = {{q.GetInputNameAllocated(0, alloc).get(), qvx::Tensor::random(shape, 11)}};
      const auto got = qvx::run(q, feeds);
      const auto want = qvx::run(c, feeds);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) EXPECT_LE(qvx::compare(got[k], want[k], 1e-2, 1e-2).worst, 1.0) << name;
    }
    env.UnregisterExecutionProviderLibrary(kEp.c_str());
  }
  // ONNX Runtime stays loaded: its threads and static state outlive the Env.
}

}  // namespace
