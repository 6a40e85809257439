#include "exec/exit_guard.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
