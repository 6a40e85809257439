#include "exec/exit_guard.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "error.h"
#include "exec/lock.h"
#include "ggml/vulkan_loader.h"
#include "load_order.h"
#include "logging.h"

// The C library's list of open streams and its lock (exported by glibc,
// not declared in its headers); the list's entries start with their FILE.
extern "C" {
extern FILE* _IO_list_all;
void _IO_list_lock(void) noexcept;
void _IO_list_unlock(void) noexcept;
}

namespace quorvel::exec::exit_guard {

namespace {

constexpr const char* TARGET = "quorvel::exec::exit_guard";

// Plain atomics, never destroyed: read until the process ends.
std::atomic<std::int64_t> g_work{0};   // DeviceWork holders, every thread's
std::atomic<bool> g_exiting{false};    // the handler has begun
// The pipelines made (ggml/vulkan_loader.h) when the handler was last
// registered.
std::atomic<unsigned long> g_registered_at{0};
thread_local std::int64_t t_depth = 0;  // this thread's DeviceWork holders

// Flushes every open stream of the C library within FLUSH_WAIT: each one
// as soon as no other thread holds it (tried again every 100 µs); one held
// all that time is left as it is. Runs on a thread of its own, which the
// exiting thread waits for no longer than that, so that nothing another
// thread holds (a stream, the list of streams) can hold up the end.
void flush_streams() noexcept {
  struct Flushing {
    std::atomic<bool> done{false};
  };
  static Flushing flushing;  // outlives the thread, which _exit may stop midway
  const auto until = std::chrono::steady_clock::now() + FLUSH_WAIT;
  try {
    std::thread([until] {
      _IO_list_lock();
      std::vector<FILE*> left;
      for (FILE* f = _IO_list_all; f != nullptr; f = f->_chain) left.push_back(f);
      while (!left.empty()) {
        std::erase_if(left, [](FILE* f) {
          if (ftrylockfile(f) != 0) return false;
          fflush_unlocked(f);
          funlockfile(f);
          return true;
        });
        if (left.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      _IO_list_unlock();
      flushing.done.store(true, std::memory_order_release);
    }).detach();
  } catch (...) {
    return;  // no thread could start: the streams stay as they are
  }
  while (!flushing.done.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < until + std::chrono::milliseconds(100))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Ends the process with `status` now: the device work under way would make
// the rest of the exit crash or wait for ever. The streams are flushed
// first, as far as they can be.
[[noreturn]] void end_now(int status) {
  flush_streams();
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
      // Said only if no other thread holds standard error (the log's
      // lock, which a thread may take again).
      if (ftrylockfile(stderr) == 0) {
        QV_WARN(TARGET, "device work still under way at exit, process ended",
                {"threads", others}, {"waited_s", FINISH_WAIT.count()}, {"status", status});
        funlockfile(stderr);
      }
      end_now(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

__attribute__((constructor(QUORVEL_LOAD_EXIT))) void at_load() {
  // A forked child has none of its parent's threads, and is not exiting.
  lock::on_fork({[] {}, [] { return true; }, [] {},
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
  // A driver's compiler may register exit handlers of its own as it
  // compiles a shader it has not compiled before: the library's goes after
  // them again, once per change, so that the table of handlers does not
  // grow with every call.
  if (t_depth == 0) {
    unsigned long seen = g_registered_at.load(std::memory_order_relaxed);
    const unsigned long made = quorvel::ggml::vulkan_loader::pipelines_made();
    if (made != seen && g_registered_at.compare_exchange_strong(seen, made) && !exiting())
      on_exit(&at_exit, nullptr);
  }
}

KeptLast::KeptLast() noexcept {
  try {
    registering_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire) && !exiting()) {
        on_exit(&at_exit, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  } catch (...) {
    // No thread: the handler is registered again as this goes, as before.
  }
}

KeptLast::~KeptLast() {
  stop_.store(true, std::memory_order_release);
  if (registering_.joinable()) registering_.join();
  run_before_handlers_registered_so_far();
}

bool exiting() noexcept { return g_exiting.load(std::memory_order_seq_cst); }

void run_before_handlers_registered_so_far() noexcept {
  g_registered_at.store(quorvel::ggml::vulkan_loader::pipelines_made(), std::memory_order_relaxed);
  on_exit(&at_exit, nullptr);
}

}  // namespace quorvel::exec::exit_guard
