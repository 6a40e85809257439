// End to end through ONNX Runtime 1.29: the library's life in a process.
// A process that exits while other threads' calls run, a fork while another
// thread makes the process's first session, and the files named like ggml's
// backend modules in the folders a program runs in. Every case runs in
// forked children (ggml's registry is made once per process); the test
// process itself never loads the library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "ort_compare.h"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::CHILD_SKIP;
using quorvel::testing::CHILD_TIMED_OUT;
using quorvel::testing::in_child;

const std::string kEp = "quorvel";

std::string model(const std::string& name) { return std::string(QUORVEL_MODEL_DIR) + "/" + name + ".onnx"; }

std::unique_ptr<Ort::Env> make_env() {
  auto env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "quorvel-process-e2e");
  env->RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
  return env;
}

std::string describe(int rc) {
  if (rc == CHILD_TIMED_OUT) return "hung";
  if (rc >= 100) return "killed by signal " + std::to_string(rc - 100);
  return "exit status " + std::to_string(rc);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- exit() while calls run ----

// A process whose other threads call sessions of the mlp model ([16, 64,
// 256] inputs) in a loop calls exit(0) while their calls run: it ends with
// status 0, run after run. (ONNX Runtime's own CPU provider in the same
// program is no exact reference: its runs end with status 0 too, but once
// in a while its exit waits for ever.)
int exit_while_calls_run() {
  constexpr int kCallers = 2;
  auto env = make_env();
  std::vector<std::unique_ptr<Ort::Session>> sessions;
  for (int i = 0; i < kCallers; ++i)
    sessions.push_back(std::make_unique<Ort::Session>(
        qvx::open(*env, model("mlp"), kEp, {{"device", "cpu"}, {"threads", "2"}})));
  std::atomic<int> calls{0};
  for (int i = 0; i < kCallers; ++i)
    std::thread([&, i] {
      // The input and the output are made once, over memory of the thread's
      // own: between calls the thread uses nothing of ONNX Runtime's, whose
      // own objects exit() destroys too (a tensor made from ONNX Runtime's
      // API then may crash inside ONNX Runtime, with or without Quorvel).
      const std::vector<int64_t> shape = {16, 64, 256};
      qvx::Tensor x = qvx::Tensor::random(shape, 11 + i);
      std::vector<float> y(x.f.size());
      const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.f.data(), x.f.size(), shape.data(), shape.size());
      Ort::Value out = Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), shape.data(), shape.size());
      const char* in_name = "x";
      const char* out_name = "y";
      const Ort::RunOptions options{nullptr};
      for (;;) {
        try {
          sessions[i]->Run(options, &in_name, &in, 1, &out_name, &out, 1);
        } catch (const Ort::Exception&) {
          // ONNX Runtime's own state may be gone once exit() has begun.
        }
        calls.fetch_add(1);
      }
    }).detach();
  while (calls.load() < 2 * kCallers) std::this_thread::sleep_for(1ms);
  std::exit(0);
}

TEST(ProcessLife, ExitWhileOtherThreadsCallEndsWithTheStatusAskedFor) {
  constexpr int kRuns = 6;
  int failed = 0;
  std::string seen;
  for (int run = 0; run < kRuns; ++run) {
    const int rc = in_child([] { return exit_while_calls_run(); }, 60s);
    if (rc != 0) {
      failed += 1;
      seen += " " + describe(rc);
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << kRuns << " runs did not end with status 0:" << seen;
}

// ---- a fork while the first session is made ----

// A process forks while another thread makes its first session: ggml's
// backend registry (with the Vulkan probe) is made then, once per process.
// The child must be able to make and run a session of its own. The first
// session's time is measured in a process of its own, and the fork comes at
// fractions of it, each in a fresh process.
TEST(ProcessLife, ForkWhileAnotherThreadMakesTheFirstSession) {
  const auto first_session = [](Ort::Env& env) {
    qvx::open(env, model("matmul_gemm"), kEp, {{"device", "cpu"}});
  };
  const auto fresh = [] {
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    setenv("QUORVEL_LOG", "off", 1);
    unsetenv("QUORVEL_DEVICE");
  };
  long took_us = 0;  // the first session's time, in microseconds
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int rc = in_child(
        [&] {
          fresh();
          auto env = make_env();
          const auto t0 = std::chrono::steady_clock::now();
          first_session(*env);
          const long us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
          return write(fds[1], &us, sizeof us) == sizeof us ? 0 : 1;
        },
        300s);
    long us = 0;
    close(fds[1]);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(read(fds[0], &us, sizeof us), static_cast<ssize_t>(sizeof us));
    close(fds[0]);
    took_us = us;
  }
  std::string hung;
  constexpr int kChildHung = 3;
  // The child's own session may have to make everything again (a fork
  // before the backend's making began): it gets ample time for that.
  const auto limit = std::chrono::seconds(20) + std::chrono::microseconds(4 * took_us);
  for (int percent = 5; percent <= 55; percent += 10) {
    const auto at = std::chrono::microseconds(took_us * percent / 100);
    const int rc = in_child(
        [&] {
          fresh();
          auto env = make_env();
          std::thread first([&] { first_session(*env); });
          std::this_thread::sleep_for(at);
          const int child = in_child(
              [&] {
                Ort::Session s = qvx::open(*env, model("matmul_gemm"), kEp, {{"device", "cpu"}});
                qvx::Feeds feeds = {{"x", qvx::Tensor::random({8, 64}, 7)}};
                return qvx::run(s, feeds).size() == 1 ? 0 : 1;
              },
              std::chrono::duration_cast<std::chrono::milliseconds>(limit));
          first.join();
          return child == CHILD_TIMED_OUT ? kChildHung : child;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit + 120s));
    if (rc != 0) hung += " " + std::to_string(percent) + "%: " + (rc == kChildHung ? "hung" : describe(rc)) + ";";
  }
  EXPECT_EQ(hung, "") << "forks at these fractions of the first session's " << took_us / 1000 << " ms";
}

// ---- backend modules in the folders a program runs in ----

// A library named like ggml's BLAS backend module lies next to this test
// program (the build puts it there), another in the working folder, and a
// third is named by GGML_BACKEND_PATH: a session is made and run, and none
// of them is loaded (each would announce itself in the marker file).
TEST(ProcessLife, NoBackendModuleIsLoadedFromTheProgramsFolders) {
  const std::string planted = QUORVEL_PLANTED_MODULE;
  ASSERT_EQ(std::filesystem::path(planted).parent_path(), std::filesystem::canonical("/proc/self/exe").parent_path());
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("quorvel_planted_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(planted, dir / "libggml-blas-anything.so");
  std::filesystem::copy_file(planted, dir / "out-of-tree-backend.so");
  const std::string marker = (dir / "marker").string();

  // The module announces itself when it is loaded.
  const int announced = in_child([&] {
    setenv("QUORVEL_PLANTED_MARKER", (dir / "announced").c_str(), 1);
    return dlopen((dir / "libggml-blas-anything.so").c_str(), RTLD_NOW) != nullptr ? 0 : 1;
  });
  ASSERT_EQ(announced, 0);
  ASSERT_NE(read_file((dir / "announced").string()).find("libggml-blas-anything.so"), std::string::npos);

  const int rc = in_child(
      [&] {
        if (chdir(dir.c_str()) != 0) return 1;
        setenv("QUORVEL_PLANTED_MARKER", marker.c_str(), 1);
        setenv("GGML_BACKEND_PATH", (dir / "out-of-tree-backend.so").c_str(), 1);
        auto env = make_env();
        for (const std::string device : {"cpu", "auto"}) {
          Ort::Session s = qvx::open(*env, model("matmul_gemm"), kEp, {{"device", device}});
          qvx::Feeds feeds = {{"x", qvx::Tensor::random({8, 64}, 7)}};
          EXPECT_EQ(qvx::run(s, feeds).size(), 1u);
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      120s);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(marker)) << read_file(marker);
  std::filesystem::remove_all(dir);
}

}  // namespace
