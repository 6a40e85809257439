#include "exec/exit_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "error.h"
#include "errors.h"

namespace {

namespace eg = quorvel::exec::exit_guard;
using namespace std::chrono_literals;
using quorvel::error::Error;
using quorvel::testing::in_child;

constexpr auto LIMIT = std::chrono::seconds(30);

// What a child wrote to a pipe before it ended, and how long it took.
struct Ended {
  int code = -1;
  std::string said;
  double seconds = 0;
};

template <typename F>
Ended run(F body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const auto t0 = std::chrono::steady_clock::now();
  Ended e;
  e.code = in_child([&] { return body(fds[1]); }, LIMIT);
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fds[1]);
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) e.said.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return e;
}

void say(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) < 0) std::abort();
}

// Starts a thread whose device work never ends, and returns once it is
// under way.
void start_endless_device_work() {
  std::atomic<bool> inside{false};
  std::thread([&] {
    const eg::DeviceWork work(true, "test work");
    inside.store(true);
    for (;;) pause();
  }).detach();
  while (!inside.load()) std::this_thread::sleep_for(1ms);
}

// exit() lets device work under way on another thread finish before the
// rest of the exit, and ends with the status asked for.
TEST(ExitGuard, ExitLetsDeviceWorkUnderWayFinish) {
  const Ended e = run([](int out) {
    std::atomic<bool> inside{false};
    std::thread([&, out] {
      const eg::DeviceWork work(true, "test work");
      inside.store(true);
      std::this_thread::sleep_for(300ms);
      say(out, "finished");
    }).detach();
    while (!inside.load()) std::this_thread::sleep_for(1ms);
    std::exit(7);
    return 0;
  });
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.said, "finished");
}

// Device work that does not finish ends the process, with the status
// asked for, once the exit has waited for it as long as it may.
TEST(ExitGuard, DeviceWorkThatDoesNotFinishEndsTheProcessInTime) {
  const Ended e = run([](int) {
    start_endless_device_work();
    std::exit(7);
    return 0;
  });
  EXPECT_EQ(e.code, 7);
  EXPECT_GE(e.seconds, std::chrono::duration<double>(eg::FINISH_WAIT).count());
  EXPECT_LT(e.seconds, std::chrono::duration<double>(eg::FINISH_WAIT).count() + 5);
}

// The thread that calls exit() does not wait for its own device work (a
// signal handler's exit in the middle of a call, say); work without a
// device counts for nothing.
TEST(ExitGuard, TheExitingThreadNeverWaitsForItself) {
  const Ended e = run([](int) {
    const eg::DeviceWork own(true, "test work");
    std::thread([] {
      const eg::DeviceWork cpu(false, "test work");
      for (;;) pause();
    }).detach();
    std::this_thread::sleep_for(10ms);
    std::exit(7);
    return 0;
  });
  EXPECT_EQ(e.code, 7);
  EXPECT_LT(e.seconds, 2.0);
}

// Once exit() has begun, new device work is refused with an error, a
// release (not refusable) goes on, and exiting() says so. The handler
// registered before the library's here runs after it.
int g_out = -1;
TEST(ExitGuard, DeviceWorkStartedDuringExitIsRefused) {
  const Ended e = run([](int out) {
    g_out = out;
    std::atexit([] {
      say(g_out, eg::exiting() ? "exiting;" : "not exiting;");
      say(g_out, quorvel::testing::error_text([] { const eg::DeviceWork work(true, "a test call"); }) + ";");
      const eg::DeviceWork release(true, "a test release", false);
      const eg::DeviceWork cpu(false, "a test call");
      say(g_out, "released");
    });
    EXPECT_FALSE(eg::exiting());
    eg::run_before_handlers_registered_so_far();
    std::exit(0);
    return 0;
  });
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.said,
            "exiting;internal: the process is exiting: a test call refused, as the device's driver is torn "
            "down;released");
}

// ---- what the end that cannot wait keeps ----

constexpr int BLOCK_LINES = 1000;

// A pipe nobody reads, full: a write to `fd` blocks for ever.
int full_pipe() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  return fds[1];  // the read end stays open, unread
}

// Standard output goes to `out`, buffered whole, so that a block printed
// stays in its buffer until the end.
void buffered_stdout(int out) {
  static char buffer[1 << 20];
  std::fflush(stdout);
  if (dup2(out, STDOUT_FILENO) < 0) std::abort();
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void print_block() {
  for (int i = 0; i < BLOCK_LINES; ++i) std::printf("block line %d\n", i);
  std::printf("block complete\n");
}

int lines_of(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) n += 1;
  return n;
}

// How a host leaves its output as it exits while device work never ends.
// Every case ends with the status asked for, within the wait and the
// flush's bound, and keeps standard output's block (and `file`'s lines,
// where it writes one): as a plain exit keeps them.
struct KeptCase {
  const char* name;
  bool writes_file;
  void (*host)(const std::string& file);  // leaves its output and calls exit(7)
};

class BoundedEnd : public ::testing::TestWithParam<KeptCase> {};

TEST_P(BoundedEnd, EndsInTimeAndKeepsTheBufferedOutput) {
  const KeptCase& c = GetParam();
  const std::string file = ::testing::TempDir() + "quorvel_bounded_end_" + std::to_string(getpid()) + "_" + c.name;
  std::remove(file.c_str());
  const Ended e = run([&](int out) {
    buffered_stdout(out);
    start_endless_device_work();
    // As where the library is loaded after the program's start: its handler
    // runs before those the program and its C++ run-time registered (the
    // latter flushes standard output on the exiting thread).
    eg::run_before_handlers_registered_so_far();
    c.host(file);
    return 3;  // the host did not exit
  });
  const double bound = std::chrono::duration<double>(eg::FINISH_WAIT + eg::FLUSH_WAIT).count();
  EXPECT_EQ(e.code, 7);
  EXPECT_LT(e.seconds, bound + 3);
  EXPECT_EQ(lines_of(e.said, "block line "), BLOCK_LINES);
  EXPECT_EQ(lines_of(e.said, "block complete\n"), 1);
  if (c.writes_file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(lines_of(text.str(), "file line "), BLOCK_LINES);
  }
  std::remove(file.c_str());
}

// A host's file written with fprintf and never closed.
void write_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  for (int i = 0; i < BLOCK_LINES; ++i) std::fprintf(f, "file line %d\n", i);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedEnd,
    ::testing::Values(
        // Standard error is a pipe nobody reads: the warning the end writes
        // there blocks, and must not hold up the rest.
        KeptCase{"stderr_full_pipe", false,
                 [](const std::string&) {
                   dup2(full_pipe(), STDERR_FILENO);
                   print_block();
                   std::exit(7);
                 }},
        // The exiting thread holds standard output itself (a signal
        // handler's exit in the middle of printf): from main, and from
        // another thread.
        KeptCase{"exiting_thread_holds_stdout", false,
                 [](const std::string&) {
                   flockfile(stdout);
                   print_block();
                   std::exit(7);
                 }},
        KeptCase{"exiting_thread_holds_stdout_not_main", false,
                 [](const std::string&) {
                   std::thread([] {
                     flockfile(stdout);
                     print_block();
                     std::exit(7);
                   }).detach();
                   for (;;) pause();
                 }},
        // A stream opened last (first in the C library's list) whose flush
        // blocks on a full pipe: the streams behind it are flushed all the
        // same.
        KeptCase{"a_flush_blocks", true,
                 [](const std::string& file) {
                   write_file(file);
                   print_block();
                   std::FILE* stuck = fdopen(full_pipe(), "w");
                   if (stuck == nullptr) std::abort();
                   std::fputs("a line that cannot be written\n", stuck);
                   std::exit(7);
                 }}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// exit() from a thread that worked with the library, while another thread's
// driver set-up registers exit handlers of its own (a KeptLast is alive):
// the library's handler runs before the one registered last, and so waits
// for that set-up before the driver is torn down.
int g_said = -1;
std::atomic<bool> g_set_up{false};
TEST(ExitGuard, AnExitWhileADriverRegistersWaitsForItsSetUp) {
  const Ended e = run([](int out) {
    g_said = out;
    eg::watch_this_thread();
    std::atomic<bool> registered{false};
    std::thread([&registered] {
      const eg::DeviceWork work(true, "a test set-up");
      const eg::KeptLast kept;
      // The driver's handler, registered after the library's last.
      std::atexit([] { say(g_said, g_set_up.load() ? "torn down after its set-up" : "torn down during its set-up"); });
      registered.store(true);
      std::this_thread::sleep_for(300ms);
      g_set_up.store(true);
    }).detach();
    while (!registered.load()) {
    }
    std::exit(7);
    return 0;
  });
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.said, "torn down after its set-up");
}

// A forked child is not exiting and counts none of its parent's work.
TEST(ExitGuard, AForkedChildStartsAfresh) {
  const Ended e = run([](int out) {
    start_endless_device_work();
    const auto t0 = std::chrono::steady_clock::now();
    const int child = in_child([] { std::exit(3); }, LIMIT);
    say(out, std::to_string(child) + " " + std::to_string(std::chrono::steady_clock::now() - t0 < 2s));
    return 0;
  });
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.said, "3 1");
}

}  // namespace
