// Test support: runs a body in a forked child process. Needed where state is
// built once per process (ggml's backend registry, the CPU build choice), so
// that each case starts from a fresh process.
#pragma once

#include <fcntl.h>
#include <poll.h>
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
// What in_child gives for a child that did not report its set-up done within
// the bound for it (it is killed).
constexpr int CHILD_NOT_READY = -3;

// The time limits of a child whose set-up (a device made ready, its first
// compilations done) may take long on a loaded machine: `setup` from the
// fork until the child calls its Ready, `run` from then until it exits.
struct Limits {
  std::chrono::seconds setup;
  std::chrono::seconds run;
};

// Handed to the body of a child that runs under Limits: calling it tells the
// parent that the set-up is done (later calls do nothing more). A process
// the child forks may call it in the child's place.
class Ready {
 public:
  explicit Ready(int fd) : fd_(fd) {}
  void operator()() const {
    if (told_) return;
    told_ = true;
    const char done = 1;
    if (write(fd_, &done, 1) != 1) std::perror("ready");
  }

 private:
  int fd_;
  mutable bool told_ = false;
};

namespace detail {

// Runs `body` in the child, flushes and exits with its code (see in_child).
template <typename F>
[[noreturn]] void run_child(F& body) {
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

// Waits for the child `pid` and gives its code as in_child does. With
// `ready_fd` (the read end of the child's Ready), the child has `setup` to
// write to it and `run` from then; without, `run` from now (no limit when
// zero).
inline int wait_child(pid_t pid, int ready_fd, std::chrono::milliseconds setup, std::chrono::milliseconds run) {
  using clock = std::chrono::steady_clock;
  const bool staged = ready_fd >= 0;
  bool ready = !staged;
  const bool limited = staged || run > std::chrono::milliseconds::zero();
  auto deadline = clock::now() + (staged ? setup : run);
  int status = 0;
  int rc = -1;
  for (;;) {
    const pid_t got = waitpid(pid, &status, limited ? WNOHANG : 0);
    if (got == pid) {
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
      break;
    }
    if (got != 0) break;
    // The read end stays open while the child lives (a later word from it,
    // or from a process it forked, must not meet a closed pipe); closed
    // without a word, it is the child ending, seen above.
    pollfd p{ready_fd, POLLIN, 0};
    char done = 0;
    if (!ready && staged && poll(&p, 1, 0) > 0 && read(ready_fd, &done, 1) == 1) {
      ready = true;
      deadline = clock::now() + run;
    }
    if (clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      rc = ready ? CHILD_TIMED_OUT : CHILD_NOT_READY;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ready_fd >= 0) close(ready_fd);
  return rc;
}

// Runs `body` in a child made by `make_child` (fork or _Fork) and gives its
// code as in_child does.
template <typename F>
int in_forked(pid_t (*make_child)(), F& body, std::chrono::milliseconds limit) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = make_child();
  if (pid == 0) run_child(body);
  if (pid < 0) return -1;
  return wait_child(pid, -1, std::chrono::milliseconds::zero(), limit);
}

}  // namespace detail

// Runs `body` in a child and returns its exit code: the body's own return
// value when it returns an int; for a void body 0, or 1 when it recorded a
// GoogleTest failure (GoogleTest prints those in the child). A body that
// throws exits with 1; a child killed by a signal gives 100 + the signal, and
// -1 means the child could not be started or waited for. With a `limit`, a
// child still running after that long is killed and gives CHILD_TIMED_OUT
// (for code that used to wait for ever).
template <typename F>
int in_child(F body, std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
  return detail::in_forked(&fork, body, limit);
}

// As in_child(body, limit), the child made by glibc's _Fork(), which runs
// no fork handlers.
template <typename F>
int in_child_without_fork_handlers(F body, std::chrono::milliseconds limit) {
  return detail::in_forked(&_Fork, body, limit);
}

// As above for a body called with a Ready: the child has `limits.setup` to
// call it (else it is killed and gives CHILD_NOT_READY), and `limits.run`
// from then (else CHILD_TIMED_OUT).
template <typename F>
int in_child(F body, Limits limits) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Ready ready(fds[1]);
    auto call = [&] { return body(ready); };
    detail::run_child(call);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  return detail::wait_child(pid, fds[0], limits.setup, limits.run);
}

// What in_child's code `rc` says, for a failure message: which time limit
// a killed child ran out of, else the code itself.
inline std::string child_outcome(int rc, std::chrono::milliseconds limit) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (rc == CHILD_TIMED_OUT) return "the child did not finish in " + std::to_string(s) + " s";
  return "the child exited with code " + std::to_string(rc) + " (its failures are printed above)";
}
inline std::string child_outcome(int rc, Limits limits) {
  if (rc == CHILD_NOT_READY)
    return "the child did not finish its set-up in " + std::to_string(limits.setup.count()) + " s";
  if (rc == CHILD_TIMED_OUT)
    return "the child did not finish in " + std::to_string(limits.run.count()) + " s after its set-up";
  return child_outcome(rc, std::chrono::milliseconds::zero());
}

// This process's environment ("KEY=value" texts) with the variables `set`
// given their values there (their inherited values dropped).
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || kv.rfind(key + "=", 0) == 0;
    if (!replaced) env.push_back(kv);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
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
  std::vector<std::string> env = environment_with(set);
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
