// End to end through ONNX Runtime 1.29: the library's life in a process.
// Host programs that end while they use ONNX Runtime (exit() while other
// threads call, a static object that joins its callers, exit() from a signal
// handler or from a thread the library waits for, exit() during the first
// GPU session or call), a fork while another thread makes the process's
// first session, and the files named like ggml's backend modules in the
// folders a program runs in. Every case runs in a process of its own: the
// host program, or a forked child (ggml's registry is made once per
// process); the test process itself never loads the library.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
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

std::string fmt_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " %.1f s", s);
  return buf;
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

// ---- a host program that ends while it uses ONNX Runtime ----

// What one run of the host program (tests/e2e/exit_host.cpp) left.
struct HostRun {
  int code = -1;               // its exit status; 128 + the signal that ended it
  bool timed_out = false;      // killed: not ended within its limits
  bool reached_exit = false;   // it said "exit"
  const char* since = "its start";  // what the time below counts from
  double after_exit_s = 0;     // from its "exit" (else its "ready", else its start) to its end
  std::string crashed_in;      // the file a fatal signal struck in
  std::string said;            // its standard output
  std::string log;             // its standard error
};

std::string describe(const HostRun& r) {
  std::string s = r.timed_out ? std::string("did not end") : r.code >= 128 ? "killed by signal " + std::to_string(r.code - 128)
                                                                           : "exit status " + std::to_string(r.code);
  if (!r.crashed_in.empty()) s += " in " + r.crashed_in;
  return s + fmt_seconds(r.after_exit_s) + " after " + r.since;
}

// Runs the host program with `args` and `env` set. It has `setup` to say
// "ready" (or "exit"), and `after` from its "exit" (or, when it never says
// it, from its "ready") to end; else it is killed.
HostRun run_host(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                 std::chrono::seconds setup, std::chrono::seconds after) {
  using clock = std::chrono::steady_clock;
  HostRun r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  const std::string log = ::testing::TempDir() + "quorvel_exit_host_" + std::to_string(getpid()) + ".log";
  std::vector<std::string> vars = quorvel::testing::environment_with(env);
  std::vector<char*> envp, argv;
  for (auto& kv : vars) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {QUORVEL_EXIT_HOST};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return r;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string said;
  char buf[256];
  auto mark = clock::now();
  auto deadline = mark + setup;
  bool ready = false;
  for (;;) {
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    if (!r.reached_exit && said.find("exit\n") != std::string::npos) {
      r.reached_exit = true;
      r.since = "exit()";
      mark = clock::now();
      deadline = mark + after;
    } else if (!ready && !r.reached_exit && said.find("ready\n") != std::string::npos) {
      ready = true;
      r.since = "its set-up";
      mark = clock::now();
      deadline = mark + after;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  r.after_exit_s = std::chrono::duration<double>(clock::now() - mark).count();
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  if (const auto at = said.find("crashed in: "); at != std::string::npos)
    r.crashed_in = said.substr(at + 12, said.find('\n', at) - at - 12);
  close(out[0]);
  r.said = std::move(said);
  r.log = read_file(log);
  std::remove(log.c_str());
  return r;
}

// One way a host program ends, and how it must end: with `status`, within
// `after` of its exit() (or of its set-up), in each of `runs` runs.
struct ExitCase {
  const char* name;        // the host program's case
  const char* provider;    // "quorvel", or "ort": ONNX Runtime's CPU provider alone
  const char* device;      // the library's device option
  int status;
  int runs;
  std::vector<std::pair<std::string, std::string>> env;
  // A crash that strikes in this file (its name starts so) is the case's
  // own: ONNX Runtime's, when a thread goes on making its session there
  // while exit() destroys ONNX Runtime's static objects. It passes, and is
  // listed.
  const char* crash_passes_in = nullptr;
  // The host's buffered output must all come out: the file it wrote with
  // fprintf and never closed (EXIT_HOST_FILE), and the block it printed on
  // its standard output.
  bool keeps_output = false;
};

// What of the host's buffered output (see ExitCase::keeps_output) is
// missing; empty when none is.
std::string missing_output(const HostRun& r, const std::string& file) {
  std::string missing;
  const std::string written = read_file(file);
  int lines = 0;
  for (std::size_t at = 0; (at = written.find("file line ", at)) != std::string::npos; ++at) lines += 1;
  if (lines != 1000 || written.find("file complete\n") == std::string::npos)
    missing += " the file has " + std::to_string(lines) + " of its 1000 lines" +
               (written.find("file complete\n") == std::string::npos ? " and no last line;" : ";");
  int block = 0;
  for (std::size_t at = 0; (at = r.said.find("block line ", at)) != std::string::npos; ++at) block += 1;
  if (block != 1000 || r.said.find("block complete\n") == std::string::npos)
    missing += " standard output has " + std::to_string(block) + " of the block's 1000 lines" +
               (r.said.find("block complete\n") == std::string::npos ? " and not its last;" : ";");
  return missing;
}

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name << " " << c.provider << " " << c.device; }

std::string case_name(const ::testing::TestParamInfo<ExitCase>& info) {
  std::string n = std::string(info.param.name) + "_" + info.param.provider + "_" + info.param.device;
  for (const auto& [key, value] : info.param.env)
    if (key == "QUORVEL_LOG") n += "_log_" + value;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

class ProcessExit : public ::testing::TestWithParam<ExitCase> {};

// A Mesa shader cache of the test's own, empty.
std::string empty_shader_cache() {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("quorvel_empty_shader_cache_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

TEST_P(ProcessExit, EndsWithTheStatusAskedForSoonAfterExit) {
  const ExitCase& c = GetParam();
  const bool gpu = std::string(c.device) != "cpu";
  // The set-up of a GPU case may compile lavapipe's shaders (minutes on a
  // loaded 2-core machine with an empty cache); what follows exit() has
  // 10 s, and 15 s with a GPU, whatever its driver does at exit.
  const std::chrono::seconds setup = gpu ? 300s : 120s;
  const std::chrono::seconds after = gpu ? 15s : 10s;
  // The case's own variables replace these.
  std::vector<std::pair<std::string, std::string>> env = {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"QUORVEL_LOG", "warn"}};
  for (const auto& [key, value] : c.env) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == key; });
    env.emplace_back(key, value);
  }
  const std::string file = ::testing::TempDir() + "quorvel_exit_host_file_" + std::to_string(getpid());
  if (c.keeps_output) env.emplace_back("EXIT_HOST_FILE", file);
  std::string failed;
  int skipped = 0;
  for (int run = 0; run < c.runs; ++run) {
    std::vector<std::pair<std::string, std::string>> run_env = env;
    std::string folder;
    for (auto& [key, value] : run_env)
      if (value == "<empty folder>") value = folder = empty_shader_cache();
    std::remove(file.c_str());
    const HostRun r = run_host({c.name, c.provider, c.device}, run_env, setup, after);
    const std::string missing = c.keeps_output && r.code != 77 ? missing_output(r, file) : std::string();
    std::remove(file.c_str());
    if (!folder.empty()) std::filesystem::remove_all(folder);
    if (r.code == 77) {
      skipped += 1;
      continue;
    }
    const bool theirs = !r.timed_out && r.code >= 128 && c.crash_passes_in != nullptr &&
                        r.crashed_in.rfind(c.crash_passes_in, 0) == 0;
    if (theirs) {
      std::printf("run %d: %s\n", run + 1, describe(r).c_str());
      continue;
    }
    if (r.timed_out || r.code != c.status || !missing.empty())
      failed += "\n  run " + std::to_string(run + 1) + ": " + describe(r) + (missing.empty() ? "" : ";" + missing) +
                "\n" + r.log.substr(0, 4000);
  }
  if (skipped == c.runs) GTEST_SKIP() << "no Vulkan device";
  EXPECT_EQ(failed, "") << c.name << " with " << c.provider << " (" << c.device << "), asked to end with status "
                        << c.status;
}

const std::pair<std::string, std::string> kEmptyShaderCache = {"MESA_SHADER_CACHE_DIR", "<empty folder>"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessExit,
    ::testing::Values(
        // exit() on the main thread while two other threads call.
        ExitCase{"calls", "quorvel", "cpu", 0, 6, {}},
        ExitCase{"calls", "quorvel", "gpu", 0, 3, {}},
        // A static object made before the library loaded joins the calling
        // threads as main returns.
        ExitCase{"join", "quorvel", "cpu", 0, 3, {}},
        ExitCase{"join", "quorvel", "gpu", 0, 3, {}},
        ExitCase{"join", "ort", "cpu", 0, 3, {}},
        // exit() from a SIGTERM handler, on a calling thread or on whichever
        // thread the process's signal goes to.
        ExitCase{"sigterm-thread", "quorvel", "cpu", 0, 3, {}},
        ExitCase{"sigterm-process", "quorvel", "cpu", 0, 3, {}},
        ExitCase{"sigterm-thread", "ort", "cpu", 0, 3, {}},
        ExitCase{"sigterm-process", "ort", "cpu", 0, 3, {}},
        ExitCase{"sigterm-thread", "quorvel", "gpu", 0, 2, {}},
        // OpenMP cannot start its workers and calls exit(1) on a thread the
        // library waits for.
        ExitCase{"omp", "quorvel", "cpu", 1, 3, {{"OMP_STACKSIZE", "100G"}}},
        // exit() while another thread's compilations fail after their
        // programs were made. ONNX Runtime's telemetry is off there: under
        // the address-space cap its thread now and then cannot start (an
        // uncaught std::system_error ends the process) or its exit handler
        // waits for ever on that thread, with or without the library.
        ExitCase{"compile-fails", "quorvel", "cpu", 0, 3, {{"ORT_DISABLE_TELEMETRY", "1"}}},
        // exit() while another thread makes the process's first GPU session,
        // or while its first call compiles the shaders.
        ExitCase{"first-session", "quorvel", "gpu", 0, 7, {}, "libonnxruntime"},
        // exit() as the driver loads LLVM, whose initialisers register
        // hundreds of exit handlers a millisecond (here 120-150 ms after the
        // making began; 14-25 ms on a faster machine): the library's handler
        // still runs first, as the exiting thread has worked with the
        // library (it registered it), and waits for that set-up.
        ExitCase{"first-session-20", "quorvel", "gpu", 0, 7, {kEmptyShaderCache}, "libonnxruntime"},
        ExitCase{"first-session-130", "quorvel", "gpu", 0, 7, {kEmptyShaderCache}, "libonnxruntime"},
        ExitCase{"first-call", "quorvel", "gpu", 0, 3, {kEmptyShaderCache}},
        // exit(7) 1, 1.5 and 2.5 s into the process's first GPU call, as the
        // driver compiles its shaders (and its compiler registers exit
        // handlers of its own).
        ExitCase{"first-call-1000", "quorvel", "gpu", 7, 2, {kEmptyShaderCache}},
        ExitCase{"first-call-1500", "quorvel", "gpu", 7, 3, {kEmptyShaderCache}},
        ExitCase{"first-call-2500", "quorvel", "gpu", 7, 2, {kEmptyShaderCache}},
        // The host's own exit handler calls a session made before and one it
        // makes; a thread_local object of the host's makes and calls a
        // session and releases the thread's sessions as its thread ends.
        // Each at the default log level and at debug, where every call logs.
        ExitCase{"exit-handler", "quorvel", "cpu", 0, 3, {{"QUORVEL_LOG", "info"}}},
        ExitCase{"exit-handler", "quorvel", "cpu", 0, 3, {{"QUORVEL_LOG", "debug"}}},
        ExitCase{"exit-handler", "ort", "cpu", 0, 2, {}},
        ExitCase{"thread-end", "quorvel", "cpu", 0, 3, {{"QUORVEL_LOG", "info"}}},
        ExitCase{"thread-end", "quorvel", "cpu", 0, 3, {{"QUORVEL_LOG", "debug"}}},
        ExitCase{"thread-end", "ort", "cpu", 0, 2, {}},
        // exit(7) while a GPU call of several seconds runs on another thread,
        // or from a SIGTERM handler on the thread inside that call: the exit
        // waits for the call, then ends the process; the host's buffered
        // output all comes out (another thread holds standard output most of
        // the time, and a third holds standard error locked for ever).
        ExitCase{"long-call-exit", "quorvel", "gpu", 7, 2, {}, nullptr, true},
        ExitCase{"long-call-sigterm", "quorvel", "gpu", 7, 2, {}, nullptr, true},
        // The same end with standard error a full pipe nobody reads (the
        // end's warning cannot be written), with standard output held by the
        // exiting thread itself (main, or another thread), and with a stream
        // opened last whose flush blocks on a full pipe.
        ExitCase{"long-call-stderr-full", "quorvel", "gpu", 7, 2, {}, nullptr, true},
        ExitCase{"long-call-holds-stdout", "quorvel", "gpu", 7, 2, {}, nullptr, true},
        ExitCase{"long-call-holds-stdout-thread", "quorvel", "gpu", 7, 2, {}, nullptr, true},
        ExitCase{"long-call-blocked-stream", "quorvel", "gpu", 7, 2, {}, nullptr, true}),
    case_name);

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
