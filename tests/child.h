// Test support: runs a body in a forked child process. Needed where state is
// built once per process (ggml's backend registry, the CPU build choice), so
// that each case starts from a fresh process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::testing {

// Exit code of a child that found nothing to test (no device, say).
constexpr int CHILD_SKIP = 77;
// What in_child gives for a child that outlived its time limit (it is killed).
constexpr int CHILD_TIMED_OUT = -2;

// Runs `body` in a child and returns its exit code: the body's own return
// value when it returns an int; for a void body 0, or 1 when it recorded a
// GoogleTest failure (GoogleTest prints those in the child). A body that
// throws exits with 1; a child killed by a signal gives 100 + the signal, and
// -1 means the child could not be started or waited for. With a `limit`, a
// child still running after that long is killed and gives CHILD_TIMED_OUT
// (for code that used to wait for ever).
template <typename F>
int in_child(F body, std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
        rc = ::testing::Test::HasFailure() ? 1 : 0;
      } else {
        rc = body();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception";
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  if (pid < 0) return -1;
  if (limit > std::chrono::milliseconds::zero()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (got != 0) return -1;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return CHILD_TIMED_OUT;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// What a respawned test program left: its exit code (-1 when it could not be
// started or waited for, 128 + the signal when a signal ended it) and its
// standard output and error together.
struct Respawned {
  int code = -1;
  std::string output;
};

// Runs this test program again with the gtest filter `filter` and the
// environment variables `set` (their inherited values dropped), its output
// collected in a temporary file.
inline Respawned respawn(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& set) {
  Respawned r;
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return r;
  exe[len] = '\0';
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || kv.rfind(key + "=", 0) == 0;
    if (!replaced) env.push_back(kv);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string arg0 = exe, arg1 = "--gtest_filter=" + filter;
  std::vector<char*> argv = {arg0.data(), arg1.data(), nullptr};
  const std::string log = ::testing::TempDir() + "quorvel_child_" + std::to_string(getpid()) + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid)
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  r.output = ss.str();
  std::remove(log.c_str());
  return r;
}

// Address space in use now, in bytes (what RLIMIT_AS counts).
inline std::uint64_t address_space() {
  std::ifstream f("/proc/self/statm");
  unsigned long pages = 0;
  f >> pages;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace quorvel::testing
