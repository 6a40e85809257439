#include "exec/exit_guard.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "error.h"
#include "exec/lock.h"
#include "load_order.h"
#include "logging.h"

namespace quorvel::exec::exit_guard {

namespace {

constexpr const char* TARGET = "quorvel::exec::exit_guard";

// Plain atomics, never destroyed: read until the process ends.
std::atomic<std::int64_t> g_work{0};   // DeviceWork holders, every thread's
std::atomic<bool> g_exiting{false};    // the handler has begun
thread_local std::int64_t t_depth = 0;  // this thread's DeviceWork holders

// Ends the process with `status` now: the device work under way would make
// the rest of the exit crash or wait for ever. The standard output is
// flushed unless another thread holds it.
[[noreturn]] void end_now(int status) {
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  _exit(status);
}

void at_exit(int status, void*) {
  if (g_exiting.exchange(true, std::memory_order_seq_cst)) return;
  // Such a process counts its parent's work, which it does not have.
  if (lock::forked_without_handlers()) return;
  const auto until = std::chrono::steady_clock::now() + FINISH_WAIT;
  for (;;) {
    const std::int64_t others = g_work.load(std::memory_order_seq_cst) - t_depth;
    if (others <= 0) return;
    if (std::chrono::steady_clock::now() >= until) {
      QV_WARN(TARGET, "device work still under way at exit, process ended",
              {"threads", others}, {"waited_s", FINISH_WAIT.count()}, {"status", status});
      end_now(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

__attribute__((constructor(QUORVEL_LOAD_EXIT))) void at_load() {
  // A forked child has none of its parent's threads, and is not exiting.
  lock::on_fork({[] {}, [] {},
                 [] {
                   g_work.store(0, std::memory_order_relaxed);
                   g_exiting.store(false, std::memory_order_relaxed);
                   t_depth = 0;
                 }});
  run_before_handlers_registered_so_far();
}

}  // namespace

DeviceWork::DeviceWork(bool device, const char* what, bool refusable) : counted_(device) {
  if (!counted_) return;
  g_work.fetch_add(1, std::memory_order_seq_cst);
  if (refusable && g_exiting.load(std::memory_order_seq_cst)) {
    g_work.fetch_sub(1, std::memory_order_seq_cst);
    counted_ = false;
    throw error::Error::internal(
        fmt::format("the process is exiting: {} refused, as the device's driver is torn down", what));
  }
  t_depth += 1;
}

DeviceWork::~DeviceWork() {
  if (!counted_) return;
  t_depth -= 1;
  g_work.fetch_sub(1, std::memory_order_seq_cst);
}

bool exiting() noexcept { return g_exiting.load(std::memory_order_seq_cst); }

void run_before_handlers_registered_so_far() noexcept { on_exit(&at_exit, nullptr); }

}  // namespace quorvel::exec::exit_guard
