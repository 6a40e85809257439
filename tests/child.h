// Test support: runs a body in a forked child process. Needed where state is
// built once per process (ggml's backend registry, the CPU build choice), so
// that each case starts from a fresh process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <type_traits>

#include <gtest/gtest.h>

namespace quorvel::testing {

// Exit code of a child that found nothing to test (no device, say).
constexpr int CHILD_SKIP = 77;

// Runs `body` in a child and returns its exit code: the body's own return
// value when it returns an int; for a void body 0, or 1 when it recorded a
// GoogleTest failure (GoogleTest prints those in the child). A body that
// throws exits with 1; a child killed by a signal gives 100 + the signal, and
// -1 means the child could not be started or waited for.
template <typename F>
int in_child(F body) {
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
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace quorvel::testing
