// End to end through ONNX Runtime 1.29 in processes of their own: what a
// process forked after its sessions computed on the Vulkan device can still
// do, and what ggml's Vulkan backend writes to standard error as it loads.
// Each case runs in a forked child that sets the environment first (ggml's
// registry and the log filter are made once per process); the parent never
// touches ONNX Runtime. The software Vulkan device (lavapipe) is listed by
// ggml only when GGML_VK_VISIBLE_DEVICES names it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "child.h"
#include "ort_compare.h"
#include "stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::CHILD_SKIP;
using quorvel::testing::child_outcome;
using quorvel::testing::in_child;
using quorvel::testing::Limits;
using quorvel::testing::Ready;
using quorvel::testing::StderrCapture;

const std::string kEp = "quorvel";
const std::string kNoGpu = "ggml: device=gpu requested but no gpu backend is available";
const std::string kAfterFork = "device context is not usable after fork";

std::string model(const std::string& name) { return std::string(QUORVEL_MODEL_DIR) + "/" + name + ".onnx"; }

std::unique_ptr<Ort::Env> make_env() {
  auto env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "quorvel-gpu-child-e2e");
  env->RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
  return env;
}

// A session of `name` with Quorvel given `options`, whose ONNX Runtime side
// runs on the calling thread: ONNX Runtime cannot release, in a forked
// child, a session that has a thread pool of its own (it waits for pool
// threads the child does not have).
Ort::Session open_session(Ort::Env& env, const std::string& name,
                          const std::unordered_map<std::string, std::string>& options) {
  Ort::SessionOptions so;
  so.AddConfigEntry("session.record_ep_graph_assignment_info", "1");
  so.SetIntraOpNumThreads(1);
  so.AppendExecutionProvider_V2(env, qvx::devices_of(env, kEp), options);
  return Ort::Session(env, model(name).c_str(), so);
}

// A session of `name` on device=gpu, or nothing when no Vulkan device
// initialises.
std::unique_ptr<Ort::Session> open_gpu(Ort::Env& env, const std::string& name) {
  try {
    return std::make_unique<Ort::Session>(open_session(env, name, {{"device", "gpu"}}));
  } catch (const Ort::Exception& e) {
    if (std::string(e.what()).find(kNoGpu) != std::string::npos) return nullptr;
    throw;
  }
}

void expect_same(const std::vector<qvx::Tensor>& got, const std::vector<qvx::Tensor>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].shape, want[k].shape) << what << " output " << k;
    EXPECT_EQ(got[k].f, want[k].f) << what << " output " << k;
  }
}

// The bound on a child's set-up: ggml's Vulkan device made and the first
// calls' shaders compiled by lavapipe, which with Mesa's shader cache empty
// takes minutes of a loaded 2-core machine (the CTest fixture
// gpu_shader_cache fills the cache first). The time limits of the cases
// count from the end of the set-up.
constexpr std::chrono::seconds kSetup = 480s;

// Runs `body` (which gives an exit code) in a child that sees lavapipe; a
// child that found no Vulkan device skips the test. A body given the child's
// Ready has kSetup until it calls it and `run` from then; any other has
// kSetup + `run` in all. `outcome` is set to what a failing code says.
template <typename F>
int in_lavapipe_child(F body, std::chrono::seconds run, std::string& outcome) {
  const auto lavapipe = [] {
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    unsetenv("QUORVEL_DEVICE");
  };
  int rc = 0;
  if constexpr (std::is_invocable_v<F&, const Ready&>) {
    const Limits limits{kSetup, run};
    rc = in_child(
        [&](const Ready& ready) {
          lavapipe();
          return body(ready);
        },
        limits);
    outcome = child_outcome(rc, limits);
  } else {
    rc = in_child(
        [&] {
          lavapipe();
          return body();
        },
        kSetup + run);
    outcome = child_outcome(rc, kSetup + run);
  }
  return rc;
}
#define EXPECT_LAVAPIPE_CHILD_PASSES(run, ...)                     \
  do {                                                             \
    std::string outcome_;                                          \
    const int rc_ = in_lavapipe_child(__VA_ARGS__, run, outcome_); \
    if (rc_ == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device";     \
    EXPECT_EQ(rc_, 0) << outcome_;                                 \
  } while (0)

// The exit code of a child forked by a test's own child (within `limit`),
// and the code that child gives in turn.
template <typename L = std::chrono::seconds>
void expect_forked_child_passed(int rc, L limit = 60s) {
  EXPECT_EQ(rc, 0) << "forked: " << child_outcome(rc, limit);
}
int exit_code() { return ::testing::Test::HasFailure() ? 1 : 0; }

// Sessions made and run once before a fork: one on the Vulkan device, one
// on device=cpu, and one on device=auto whose small weights keep it on the
// CPU backend of a provider that also has the Vulkan device.
struct Sessions {
  std::unique_ptr<Ort::Env> env = make_env();
  std::unique_ptr<Ort::Session> gpu = open_gpu(*env, "matmul_gemm");
  Ort::Session cpu = open_session(*env, "matmul_gemm", {{"device", "cpu"}});
  Ort::Session automatic = open_session(*env, "matmul_gemm", {{"device", "auto"}});
  // On the CPU backend too, but profiled: through the scheduler, which also
  // holds the Vulkan device.
  Ort::Session profiled = open_session(*env, "matmul_gemm", {{"device", "auto"}, {"profile", "1"}});
  qvx::Feeds feeds = {{"x", qvx::Tensor::random({8, 64}, 7)}};
  std::vector<qvx::Tensor> want_gpu, want_cpu;

  void first_calls() {
    want_gpu = qvx::run(*gpu, feeds);
    want_cpu = qvx::run(cpu, feeds);
    expect_same(qvx::run(automatic, feeds), want_cpu, "device=auto before the fork");
    qvx::run(profiled, feeds);
  }

  // In a forked child: the GPU session's call fails at once, naming the
  // fork, call after call; the sessions on the CPU backend answer as before.
  void expect_child_behaviour() {
    for (Ort::Session* refused : {gpu.get(), gpu.get(), &profiled}) {
      const auto t0 = std::chrono::steady_clock::now();
      try {
        qvx::run(*refused, feeds);
        ADD_FAILURE() << "a call that needs the GPU succeeded in the child";
      } catch (const Ort::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Vulkan0 " + kAfterFork), std::string::npos) << e.what();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    expect_same(qvx::run(cpu, feeds), want_cpu, "device=cpu in the child");
    expect_same(qvx::run(automatic, feeds), want_cpu, "device=auto (on the CPU backend) in the child");
    // New sessions: device=gpu fails, naming the fork; device=auto leaves
    // the device out and computes on the CPU, even where its weights would
    // go to the GPU.
    try {
      qvx::open(*env, model("matmul_gemm"), kEp, {{"device", "gpu"}});
      ADD_FAILURE() << "a new device=gpu session in the child opened";
    } catch (const Ort::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("device=gpu requested but the Vulkan0 " + kAfterFork), std::string::npos)
          << e.what();
    }
    setenv("QUORVEL_GPU_MIN_WEIGHT_MB", "0", 1);
    StderrCapture log;
    Ort::Session fresh = open_session(*env, "matmul_gemm", {{"device", "auto"}});
    const std::string text = log.text();
    EXPECT_NE(text.find("device left out"), std::string::npos) << text;
    expect_same(qvx::run(fresh, feeds), want_cpu, "a new device=auto session in the child");
    unsetenv("QUORVEL_GPU_MIN_WEIGHT_MB");
    // The GPU session is released without waiting for the device either.
    gpu.reset();
  }
};

// A child forked while the parent is idle.
TEST(GpuChild, ForkedChildRefusesGpuCallsAndKeepsCpuSessions) {
  EXPECT_LAVAPIPE_CHILD_PASSES(180s, [](const Ready& ready) {
    Sessions s;
    if (s.gpu == nullptr) return CHILD_SKIP;
    s.first_calls();
    ready();
    expect_forked_child_passed(in_child([&] { s.expect_child_behaviour(); }, 60s));
    // The parent's sessions are unaffected.
    expect_same(qvx::run(*s.gpu, s.feeds), s.want_gpu, "device=gpu in the parent after the fork");
    expect_same(qvx::run(s.cpu, s.feeds), s.want_cpu, "device=cpu in the parent after the fork");
    return exit_code();
  });
}

// A child made by glibc's _Fork(), which runs no fork handlers: told by its
// process id, its GPU session's calls are refused as in a fork() child, and
// its CPU sessions' calls, whose compute threads stayed in the parent, fail
// at once with an error that says why. Nothing waits.
TEST(GpuChild, ChildMadeWithoutForkHandlersRefusesCallsAtOnce) {
  EXPECT_LAVAPIPE_CHILD_PASSES(180s, [](const Ready& ready) {
    Sessions s;
    if (s.gpu == nullptr) return CHILD_SKIP;
    s.first_calls();
    ready();
    const int rc = quorvel::testing::in_child_without_fork_handlers(
        [&] {
          const auto refused = [&](Ort::Session& session, const std::string& why) {
            const auto t0 = std::chrono::steady_clock::now();
            try {
              qvx::run(session, s.feeds);
              ADD_FAILURE() << "a call succeeded in the _Fork() child";
            } catch (const Ort::Exception& e) {
              EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            }
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
          };
          refused(*s.gpu, "Vulkan0 " + kAfterFork);
          refused(s.cpu, "this process was forked without fork handlers (by _Fork() or a raw clone)");
          refused(s.automatic, "this process was forked without fork handlers (by _Fork() or a raw clone)");
          return exit_code();
        },
        60s);
    expect_forked_child_passed(rc);
    expect_same(qvx::run(*s.gpu, s.feeds), s.want_gpu, "device=gpu in the parent after the _Fork()");
    return exit_code();
  });
}

// A child forked while another thread of the parent keeps calling the GPU
// session: the fork waits for the call in flight, the child behaves as
// above, and the parent's calls go on giving the same answer.
TEST(GpuChild, ForkWhileTheParentCallsTheGpu) {
  EXPECT_LAVAPIPE_CHILD_PASSES(300s, [](const Ready& ready) {
    Sessions s;
    if (s.gpu == nullptr) return CHILD_SKIP;
    s.first_calls();
    ready();
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, wrong{0};
    std::thread caller([&] {
      qvx::Feeds feeds = s.feeds;
      while (!stop.load()) {
        if (qvx::run(*s.gpu, feeds)[0].f != s.want_gpu[0].f) wrong.fetch_add(1);
        calls.fetch_add(1);
      }
    });
    while (calls.load() < 2) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 3; ++i) expect_forked_child_passed(in_child([&] { s.expect_child_behaviour(); }, 60s));
    const int before = calls.load();
    while (calls.load() < before + 2) std::this_thread::sleep_for(1ms);
    stop.store(true);
    caller.join();
    EXPECT_EQ(wrong.load(), 0);
    return exit_code();
  });
}

// A process that never loaded ggml's backends (it registered the library
// and made no session) forks a child that may use the Vulkan device: its new
// session computes there. The forked child's set-up (the device made, the
// first call compiled) ends the set-up of both children.
TEST(GpuChild, ChildOfAProcessThatNeverUsedTheGpuMayUseIt) {
  EXPECT_LAVAPIPE_CHILD_PASSES(180s, [](const Ready& ready) {
    auto env = make_env();
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({8, 64}, 7)}};
    const Limits limits{kSetup, 60s};
    const int child = in_child(
        [&](const Ready& forked_ready) {
          std::unique_ptr<Ort::Session> gpu = open_gpu(*env, "matmul_gemm");
          if (gpu == nullptr) return CHILD_SKIP;
          Ort::Session cpu = qvx::open(*env, model("matmul_gemm"), kEp, {{"device", "cpu"}});
          const std::vector<qvx::Tensor> want = qvx::run(cpu, feeds);
          for (int call = 0; call < 2; ++call) {
            const std::vector<qvx::Tensor> got = qvx::run(*gpu, feeds);
            forked_ready();
            ready();
            if (got.size() != want.size()) return 1;
            EXPECT_LE(qvx::compare(got[0], want[0], 1e-2, 1e-2).worst, 1.0);
          }
          EXPECT_EQ(qvx::assigned_nodes(*gpu, "CPUExecutionProvider"), std::vector<std::string>{});
          return exit_code();
        },
        limits);
    if (child == CHILD_SKIP) return CHILD_SKIP;
    expect_forked_child_passed(child, limits);
    return exit_code();
  });
}

// A process whose sessions all ran on the CPU has loaded ggml's backends,
// and with them made the Vulkan instance, but set up no device: a child it
// forks leaves the Vulkan device out all the same (device=auto computes on
// the CPU, warning, even where its weights would go to the GPU; device=gpu
// fails, naming the fork).
TEST(GpuChild, ChildOfAProcessThatLoadedGgmlLeavesTheGpuOut) {
  EXPECT_LAVAPIPE_CHILD_PASSES(180s, [](const Ready& ready) {
    auto env = make_env();
    // Whether the device exists, asked in a child of its own before this
    // process loads ggml's backends; its set-up ends the set-up of both.
    const Limits limits{kSetup, 60s};
    const int probe = in_child(
        [&](const Ready& forked_ready) {
          const bool gpu = open_gpu(*env, "matmul_gemm") != nullptr;
          forked_ready();
          ready();
          return gpu ? 0 : CHILD_SKIP;
        },
        limits);
    if (probe == CHILD_SKIP) return CHILD_SKIP;
    expect_forked_child_passed(probe, limits);
    Ort::Session cpu = qvx::open(*env, model("matmul_gemm"), kEp, {{"device", "cpu"}});
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({8, 64}, 7)}};
    const std::vector<qvx::Tensor> want = qvx::run(cpu, feeds);
    const int child = in_child(
        [&] {
          setenv("QUORVEL_GPU_MIN_WEIGHT_MB", "0", 1);
          StderrCapture log;
          Ort::Session automatic = qvx::open(*env, model("matmul_gemm"), kEp, {{"device", "auto"}});
          const std::string text = log.text();
          EXPECT_NE(text.find("device left out"), std::string::npos) << text;
          EXPECT_NE(text.find("Vulkan0 " + kAfterFork), std::string::npos) << text;
          expect_same(qvx::run(automatic, feeds), want, "device=auto in the child");
          try {
            qvx::open(*env, model("matmul_gemm"), kEp, {{"device", "gpu"}});
            ADD_FAILURE() << "a device=gpu session in the child opened";
          } catch (const Ort::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("device=gpu requested but the Vulkan0 " + kAfterFork),
                      std::string::npos)
                << e.what();
          }
          return exit_code();
        },
        60s);
    expect_forked_child_passed(child);
    return exit_code();
  });
}

// A child releases the sessions it inherited, those on the Vulkan device
// among them: the parent's device objects (its buffers, fences and pools,
// which on a hardware GPU the child shares with the parent) are left alone,
// which the log says once.
TEST(GpuChild, ForkedChildLeavesTheParentsDeviceObjectsAlone) {
  EXPECT_LAVAPIPE_CHILD_PASSES(180s, [](const Ready& ready) {
    setenv("QUORVEL_LOG", "warn,quorvel::exec=info", 1);
    auto env = make_env();
    const auto open = [&](const std::string& device) {
      return std::make_unique<Ort::Session>(open_session(*env, "matmul_gemm", {{"device", device}}));
    };
    if (open_gpu(*env, "matmul_gemm") == nullptr) return CHILD_SKIP;
    std::vector<std::unique_ptr<Ort::Session>> sessions;
    for (const std::string device : {"gpu", "gpu", "auto", "cpu"}) sessions.push_back(open(device));
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({8, 64}, 7)}};
    for (auto& session : sessions) qvx::run(*session, feeds);
    ready();
    const int child = in_child(
        [&] {
          StderrCapture log;
          sessions.clear();
          const std::string text = log.text();
          const std::string left = "parent's device objects left alone";
          const std::size_t at = text.find(left);
          EXPECT_NE(at, std::string::npos) << text;
          if (at != std::string::npos) {
            EXPECT_EQ(text.find(left, at + 1), std::string::npos) << text;
          }
          return exit_code();
        },
        60s);
    expect_forked_child_passed(child);
    // The parent's sessions still answer.
    for (auto& session : sessions) EXPECT_EQ(qvx::run(*session, feeds).size(), 1u);
    return exit_code();
  });
}

// With `dump` on, the values a session computes on the Vulkan device (and
// on the CPU backend) are logged with their values (the first four, as host values are), and the
// session answers as it does without the dump.
TEST(GpuChild, DumpLogsTheValuesComputedOnTheVulkanDevice) {
  EXPECT_LAVAPIPE_CHILD_PASSES(120s, [](const Ready& ready) {
    setenv("QUORVEL_LOG", "warn,quorvel::exec::runtime=trace", 1);
    auto env = make_env();
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({8, 64}, 7)}};
    {
      std::unique_ptr<Ort::Session> probe = open_gpu(*env, "matmul_gemm");
      if (probe == nullptr) return CHILD_SKIP;
      qvx::run(*probe, feeds);
    }
    ready();
    // The CPU backend as well: there the output is computed straight into
    // ONNX Runtime's buffer.
    for (const std::string device : {"gpu", "cpu"}) {
      Ort::Session plain = qvx::open(*env, model("matmul_gemm"), kEp, {{"device", device}});
      const std::vector<qvx::Tensor> want = qvx::run(plain, feeds);
      Ort::Session dumping = qvx::open(*env, model("matmul_gemm"), kEp, {{"device", device}, {"dump", "1"}});
      StderrCapture log;
      const std::vector<qvx::Tensor> got = qvx::run(dumping, feeds);
      const std::string text = log.text();
      expect_same(got, want, device + " with the dump");
      char first[128];
      std::snprintf(first, sizeof first, "[%.4f, %.4f, %.4f, %.4f, ..]", want[0].f[0], want[0].f[1], want[0].f[2],
                    want[0].f[3]);
      EXPECT_NE(text.find(std::string("output=y value=device:f32[8, 32]") + first), std::string::npos)
          << device << "\n" << text;
      EXPECT_NE(text.find("output=r value=device:f32[8, 96]["), std::string::npos) << device << "\n" << text;
      EXPECT_EQ(text.find("value=device:f32[8, 96] "), std::string::npos) << device << "\n" << text;
    }
    return exit_code();
  });
}

// ggml's Vulkan backend lists the devices it finds as it loads, and warns
// that lavapipe is a CPU: each line goes through the library's logger (its
// level, its target) and only where QUORVEL_LOG lets it through.
TEST(GpuChild, GgmlVulkanMessagesFollowQuorvelLog) {
  struct Case {
    std::string filter;
    std::vector<std::string> shown;   // lines that appear, as the logger writes them
    std::vector<std::string> hidden;  // texts that do not appear at all
  };
  const std::string lead = " quorvel::ggml::log: ggml_vulkan: ";
  const std::vector<Case> cases = {
      {"off", {}, {"ggml_vulkan", "Found", "Device type is CPU"}},
      {"quorvel::exec=off,quorvel::ep=off,quorvel::ggml=debug",
       {"DEBUG" + lead + "Found 1 Vulkan devices:", "DEBUG" + lead + "0 = ",
        "WARN" + lead + "Warning: Device type is CPU"},
       {}},
      {"info", {"WARN" + lead + "Warning: Device type is CPU"}, {"Found 1 Vulkan devices"}},
  };
  for (const Case& c : cases) {
    std::string outcome;
    const int rc = in_lavapipe_child(
        [&](const Ready& ready) {
          setenv("QUORVEL_LOG", c.filter.c_str(), 1);
          StderrCapture log;
          auto env = make_env();
          const bool gpu = open_gpu(*env, "elementwise") != nullptr;
          ready();
          const std::string text = log.text();
          if (!gpu) return CHILD_SKIP;
          for (const std::string& line : c.shown)
            EXPECT_NE(text.find(line), std::string::npos) << c.filter << ": no " << line << " in\n" << text;
          for (const std::string& part : c.hidden)
            EXPECT_EQ(text.find(part), std::string::npos) << c.filter << ": " << part << " in\n" << text;
          // Nothing of ggml's is written past the logger.
          std::size_t at = 0;
          while ((at = text.find("ggml_vulkan: ", at)) != std::string::npos) {
            const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
            const std::string line = text.substr(start, text.find('\n', at) - start);
            EXPECT_NE(line.find(lead), std::string::npos) << c.filter << ": written past the logger: " << line;
            at += 1;
          }
          return exit_code();
        },
        120s, outcome);
    if (rc == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device";
    EXPECT_EQ(rc, 0) << c.filter << ": " << outcome;
  }
}

}  // namespace
