#include "exec/lock.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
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
};

Registry* g_registry = nullptr;  // made as the library loads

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
    for (auto rank = r.by_rank.rbegin(); rank != r.by_rank.rend(); ++rank)
      for (PoisonMutex* m : *rank) m->mutex_.unlock();
    r.mutex.unlock();
    reopen(r);
  }

  // The child has only the forking thread: every lock is made anew, free,
  // and nobody waits at the gate.
  static void child() {
    Registry& r = registry();
    for (auto h = r.hooks.rbegin(); h != r.hooks.rend(); ++h) h->child();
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

void on_fork(ForkHooks hooks) {
  Registry& r = registry();
  const std::lock_guard<std::mutex> g(r.mutex);
  r.hooks.push_back(hooks);
}

}  // namespace quorvel::exec::lock
