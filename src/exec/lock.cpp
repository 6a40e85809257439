#include "exec/lock.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <vector>

#include "load_order.h"

namespace quorvel::exec::lock {

namespace {

constexpr std::size_t RANKS = 3;

// Every PoisonMutex alive, by rank, and the other state forks must find
// unlocked. Made as the library loads and never freed. No PoisonMutex is
// made or destroyed by a thread that holds one (they belong to providers,
// backends and programs, made and released outside calls), so the
// registry's own mutex may stay taken while a fork waits for the holders.
struct Registry {
  std::mutex mutex;  // guards `by_rank` and `hooks`
  std::array<std::vector<PoisonMutex*>, RANKS> by_rank;
  std::vector<ForkHooks> hooks;
  // Set while a fork is being prepared: new calls wait at `gate` before
  // taking a lock of rank Call, so the fork gets every mutex without
  // competing with a stream of new callers. Locks of later ranks are taken
  // inside calls (on the call's compute thread, too), which the fork waits
  // for: they never wait at the gate.
  std::atomic<bool> forking{false};
  std::mutex gate;
  std::condition_variable open;
  // Held by Setup; a fork takes it after every PoisonMutex.
  std::mutex setup;
};

Registry* g_registry = nullptr;  // made as the library loads

// See generation(): bumped by the fork handler in the child.
std::atomic<std::uint64_t> g_generation{0};

// The exit gate (see Busy). Plain atomics, never destroyed: read by calls
// until the process ends.
std::atomic<std::int64_t> g_busy{0};       // Busy holders (nested ones count once each)
std::atomic<bool> g_closed{false};         // exit() has begun
std::atomic<pthread_t> g_exiting{};         // the thread running exit()
std::atomic<std::int64_t> g_parked{0};     // callers stopped at the closed gate
std::atomic<bool> g_armed{false};          // arm_exit_gate has registered the close

// 0: no device state; else 1 + the generation it was made in.
std::atomic<std::uint64_t> g_device_state{0};

Registry& registry() { return *g_registry; }

std::size_t index(Rank r) { return static_cast<std::size_t>(r); }

}  // namespace

struct Forking {
  static void prepare() {
    Registry& r = registry();
    r.forking.store(true, std::memory_order_release);
    r.mutex.lock();
    for (const auto& rank : r.by_rank)
      for (PoisonMutex* m : rank) m->mutex_.lock();
    r.setup.lock();
    for (const ForkHooks& h : r.hooks) h.prepare();
  }

  static void reopen(Registry& r) {
    {
      const std::lock_guard<std::mutex> g(r.gate);
      r.forking.store(false, std::memory_order_release);
    }
    r.open.notify_all();
  }

  static void parent() {
    Registry& r = registry();
    for (auto h = r.hooks.rbegin(); h != r.hooks.rend(); ++h) h->parent();
    r.setup.unlock();
    for (auto rank = r.by_rank.rbegin(); rank != r.by_rank.rend(); ++rank)
      for (PoisonMutex* m : *rank) m->mutex_.unlock();
    r.mutex.unlock();
    reopen(r);
  }

  // The child has only the forking thread: every lock is made anew, free,
  // and nobody waits at the gate.
  static void child() {
    Registry& r = registry();
    g_generation.fetch_add(1, std::memory_order_relaxed);
    // No other thread, so no call under way, and this one is not exiting.
    g_busy.store(0, std::memory_order_relaxed);
    g_closed.store(false, std::memory_order_relaxed);
    g_parked.store(0, std::memory_order_relaxed);
    for (auto h = r.hooks.rbegin(); h != r.hooks.rend(); ++h) h->child();
    new (&r.setup) std::mutex();
    for (const auto& rank : r.by_rank)
      for (PoisonMutex* m : rank) new (&m->mutex_) std::mutex();
    new (&r.mutex) std::mutex();
    new (&r.gate) std::mutex();
    new (&r.open) std::condition_variable();
    r.forking.store(false, std::memory_order_release);
  }
};

namespace {

__attribute__((constructor(QUORVEL_LOAD_LOCKS))) void make_registry() {
  g_registry = new Registry();
  pthread_atfork(&Forking::prepare, &Forking::parent, &Forking::child);
}

void wait_for_fork() {
  Registry& r = registry();
  if (!r.forking.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> g(r.gate);
  r.open.wait(g, [&] { return !r.forking.load(std::memory_order_acquire); });
}

}  // namespace

PoisonMutex::PoisonMutex(std::string poisoned_message, Rank rank) : message_(std::move(poisoned_message)), rank_(rank) {
  Registry& r = registry();
  const std::lock_guard<std::mutex> g(r.mutex);
  r.by_rank[index(rank_)].push_back(this);
}

PoisonMutex::~PoisonMutex() {
  Registry& r = registry();
  const std::lock_guard<std::mutex> g(r.mutex);
  auto& list = r.by_rank[index(rank_)];
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

PoisonMutex::Held::Held(PoisonMutex& mutex) : m(mutex) {
  if (m.rank_ == Rank::Call) wait_for_fork();
  m.mutex_.lock();
}

PoisonMutex::Held::~Held() { m.mutex_.unlock(); }

std::uint64_t generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

Setup::Setup() { registry().setup.lock(); }
Setup::~Setup() { registry().setup.unlock(); }

namespace {

bool on_exiting_thread() noexcept {
  return g_closed.load(std::memory_order_seq_cst) && pthread_equal(g_exiting.load(), pthread_self()) != 0;
}

// Closes the exit gate and waits for the calls under way (other threads')
// to finish. Runs on the thread in exit(), before the library's first
// static object is destroyed.
// Then it gives the threads whose calls it waited for a moment to come
// back and stop at the gate: a caller that calls again at once (a loop of
// calls) is then stopped here, not in its host's code (ONNX Runtime's)
// while exit destroys what that code uses.
void close_for_exit() noexcept {
  if (on_exiting_thread()) return;
  g_exiting.store(pthread_self());
  g_closed.store(true, std::memory_order_seq_cst);
  const timespec tick{0, 200000};  // 0.2 ms
  std::int64_t callers = 0;
  for (std::int64_t busy; (busy = g_busy.load(std::memory_order_seq_cst)) > 0;) {
    callers = std::max(callers, busy);
    nanosleep(&tick, nullptr);
  }
  // At most 50 ms.
  for (int i = 0; i < 250 && g_parked.load(std::memory_order_seq_cst) < callers; ++i) nanosleep(&tick, nullptr);
}

}  // namespace

Busy::Busy() noexcept {
  g_busy.fetch_add(1, std::memory_order_seq_cst);
  if (!g_closed.load(std::memory_order_seq_cst) || on_exiting_thread()) return;
  // exit() has begun on another thread: this call would use what it
  // destroys. The process ends while the caller waits here.
  g_busy.fetch_sub(1, std::memory_order_seq_cst);
  g_parked.fetch_add(1, std::memory_order_seq_cst);
  for (;;) pause();
}

Busy::~Busy() { g_busy.fetch_sub(1, std::memory_order_seq_cst); }

void arm_exit_gate() noexcept {
  if (g_armed.load(std::memory_order_relaxed) || g_armed.exchange(true)) return;
  std::atexit(&close_for_exit);
}

void device_state_made() noexcept {
  std::uint64_t none = 0;
  g_device_state.compare_exchange_strong(none, generation() + 1);
}

std::optional<std::uint64_t> device_state_generation() noexcept {
  const std::uint64_t v = g_device_state.load();
  if (v == 0) return std::nullopt;
  return v - 1;
}

bool device_state_inherited() noexcept {
  const auto made = device_state_generation();
  return made && *made != generation();
}

void run_at_exit(void (*fn)(void*), void* arg) noexcept {
  close_for_exit();
  if (device_state_inherited()) return;
  fn(arg);
}

void on_fork(ForkHooks hooks) {
  Registry& r = registry();
  const std::lock_guard<std::mutex> g(r.mutex);
  r.hooks.push_back(hooks);
}

}  // namespace quorvel::exec::lock
