#include "exec/exit_guard.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
std::atomic<int> g_keeping{0};           // KeptLast objects alive

// glibc's lock of a stream (`_IO_lock_t`, behind FILE::_lock): recursive,
// with the thread that holds it.
struct StreamLock {
  int lock;
  int cnt;
  void* owner;
};

// Whether `thread` holds `f`'s lock (read while it cannot change: that
// thread is waiting in its exit).
bool held_by(FILE* f, pthread_t thread) {
  auto* l = static_cast<StreamLock*>(static_cast<void*>(f->_lock));
  return l != nullptr && __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == reinterpret_cast<void*>(thread);
}

// Whether a stream holds output not yet written (for a wide stream, maybe).
bool pending(FILE* f) { return f->_mode > 0 || f->_IO_write_ptr > f->_IO_write_base; }

// What is under way as the process ends: each part on a thread of its own
// (a write may block for ever: a pipe nobody reads), counted here; static,
// so that the threads that _exit stops midway never see it destroyed.
struct Ending {
  std::atomic<int> left{0};
  std::chrono::steady_clock::time_point until;
  pthread_t exiting{};
  std::atomic<std::int64_t> others{0};
  int status = 0;
};
Ending g_ending;

// Runs `part` on a thread of its own, counted in g_ending.left; where no
// thread can start, here.
template <typename F>
void start_part(F part) noexcept {
  g_ending.left.fetch_add(1, std::memory_order_acq_rel);
  auto counted = [part]() mutable noexcept {
    try {
      part();
    } catch (...) {
    }
    g_ending.left.fetch_sub(1, std::memory_order_acq_rel);
  };
  try {
    std::thread(counted).detach();
  } catch (...) {
    counted();
  }
}

// Flushes one stream: at once when the exiting thread holds it (it writes
// nothing more, as a plain exit's flush assumes), else as soon as no other
// thread holds it (tried every 100 µs until the end's deadline).
void flush_one(FILE* f) {
  for (;;) {
    if (held_by(f, g_ending.exiting)) {
      fflush_unlocked(f);
      return;
    }
    if (ftrylockfile(f) == 0) {
      fflush_unlocked(f);
      funlockfile(f);
      return;
    }
    if (std::chrono::steady_clock::now() >= g_ending.until) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Flushes every open stream of the C library that holds output, each on a
// thread of its own, so that one whose write blocks (a full pipe) holds up
// none of the others. Under glibc's list lock, which keeps the streams open
// meanwhile: it is let go once every flush has ended, and kept when one has
// not (the process ends anyway).
void flush_streams() {
  _IO_list_lock();
  std::vector<FILE*> streams;
  for (FILE* f = _IO_list_all; f != nullptr; f = f->_chain) streams.push_back(f);
  std::atomic<int> flushing{0};
  for (FILE* f : streams) {
    // One that is free, or the exiting thread's, and empty needs nothing.
    if (held_by(f, g_ending.exiting)) {
      if (!pending(f)) continue;
    } else if (ftrylockfile(f) == 0) {
      const bool empty = !pending(f);
      funlockfile(f);
      if (empty) continue;
    }
    flushing.fetch_add(1);
    start_part([f, &flushing] {
      flush_one(f);
      flushing.fetch_sub(1);
    });
  }
  while (flushing.load() > 0 && std::chrono::steady_clock::now() < g_ending.until)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (flushing.load() == 0) {
    _IO_list_unlock();
    return;
  }
  for (;;) pause();  // the flushes left use `flushing`: this thread waits for _exit
}

// Ends the process with `status` now: the device work under way would make
// the rest of the exit crash or wait for ever. Says why on standard error,
// and flushes the C library's streams as far as it can within FLUSH_WAIT:
// each on a thread of its own, which this thread waits for no longer than
// that, so that nothing another thread holds (a stream, the list of
// streams) and no write that blocks (a full pipe) holds up the end.
[[noreturn]] void end_now(int status, std::int64_t others) {
  g_ending.until = std::chrono::steady_clock::now() + FLUSH_WAIT;
  g_ending.exiting = pthread_self();
  g_ending.others.store(others);
  g_ending.status = status;
  // Said only if no other thread holds standard error (the log's lock,
  // which a thread may take again).
  start_part([] {
    if (ftrylockfile(stderr) != 0) return;
    QV_WARN(TARGET, "device work still under way at exit, process ended", {"threads", g_ending.others.load()},
            {"waited_s", FINISH_WAIT.count()}, {"status", g_ending.status});
    funlockfile(stderr);
  });
  start_part([] { flush_streams(); });
  while (g_ending.left.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < g_ending.until + std::chrono::milliseconds(100))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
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
    if (std::chrono::steady_clock::now() >= until) end_now(status, others);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// exit() runs the exiting thread's thread_local destructors before any
// exit handler. While a driver loads or sets up its compiler (a KeptLast is
// alive), it registers exit handlers faster than KeptLast can follow (LLVM's
// hundreds in a millisecond as it loads), and those registered after the
// library's last registration would tear the driver down under that work;
// so a watched thread that calls exit() then registers the library's handler
// once more from this destructor, ahead of all of them. At a thread's plain
// end in that window it adds one entry to the table, no more.
struct Watch {
  bool on = false;
  ~Watch() {
    if (g_keeping.load(std::memory_order_seq_cst) > 0 && !g_exiting.load(std::memory_order_seq_cst))
      on_exit(&at_exit, nullptr);
  }
};
thread_local Watch t_watch;

__attribute__((constructor(QUORVEL_LOAD_EXIT))) void at_load() {
  // A forked child has none of its parent's threads, and is not exiting.
  lock::on_fork({[] {}, [] { return true; }, [] {},
                 [] {
                   g_work.store(0, std::memory_order_relaxed);
                   g_exiting.store(false, std::memory_order_relaxed);
                   t_depth = 0;
                 }});
  run_before_handlers_registered_so_far();
  watch_this_thread();  // the thread that loads the library
}

}  // namespace

void watch_this_thread() noexcept { t_watch.on = true; }

DeviceWork::DeviceWork(bool device, const char* what, bool refusable) : counted_(device) {
  if (!counted_) return;
  watch_this_thread();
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
  g_keeping.fetch_add(1, std::memory_order_seq_cst);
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
  g_keeping.fetch_sub(1, std::memory_order_seq_cst);
}

bool exiting() noexcept { return g_exiting.load(std::memory_order_seq_cst); }

void run_before_handlers_registered_so_far() noexcept {
  g_registered_at.store(quorvel::ggml::vulkan_loader::pipelines_made(), std::memory_order_relaxed);
  on_exit(&at_exit, nullptr);
}

}  // namespace quorvel::exec::exit_guard
