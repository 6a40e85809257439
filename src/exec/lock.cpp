#include "exec/lock.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// See generation(): the process id the library last saw itself in (high 32
// bits) and its generation (low 32 bits), as one word, so that the first
// thread of a process forked without the fork handlers counts it once.
std::atomic<std::uint64_t> g_process{0};
// A copy of g_process in a page that every child, however forked, finds
// zeroed (MADV_WIPEONFORK): while it holds a word, that word is this
// process's, and generation() needs no system call. Null where the system
// cannot wipe a page at fork.
std::atomic<std::uint64_t>* g_stamp = nullptr;
// Set by that first thread; cleared by the fork handler in a fork() child,
// which makes every lock and the compute pool anew, unless that child was
// forked from such a process while one of its locks was taken.
std::atomic<bool> g_unhandled_fork{false};
// Set in a child forked with fork() from a process forked without the fork
// handlers, while a lock there was taken (for messages).
std::atomic<bool> g_half_made{false};
// Set by the fork handler, on the forking thread, when a fork in a process
// forked without the fork handlers finds one of the library's locks taken
// (by a thread of its parent, which it does not have): the fork then holds
// none of them, and the child cannot use the library either.
thread_local bool t_forking_half_made = false;
// The process the library was in before (for messages).
std::atomic<pid_t> g_parent_process{0};

constexpr std::uint64_t process_word(pid_t pid, std::uint64_t generation) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) | (generation & 0xffffffffu);
}

// 0: no device state; else 1 + the generation it was made in.
std::atomic<std::uint64_t> g_device_state{0};

Registry& registry() { return *g_registry; }

std::size_t index(Rank r) { return static_cast<std::size_t>(r); }

}  // namespace

struct Forking {
  static void prepare() {
    Registry& r = registry();
    t_forking_half_made = false;
    if (forked_without_handlers()) {
      // The locks that the parent's threads held at the fork that made
      // this process stay taken, by threads this process does not have:
      // waiting for them would never end. No thread here takes them (the
      // library refuses every call first), so the free ones are taken at
      // once, and when one is not free, none is held.
      t_forking_half_made = !take_all_free(r);
      return;
    }
    r.forking.store(true, std::memory_order_release);
    r.mutex.lock();
    for (const auto& rank : r.by_rank)
      for (PoisonMutex* m : rank) m->mutex_.lock();
    r.setup.lock();
    for (const ForkHooks& h : r.hooks) h.prepare();
  }

  // Takes every lock that prepare() takes, in the same order, if all of
  // them are free; else gives back those it took and returns false.
  static bool take_all_free(Registry& r) {
    if (!r.mutex.try_lock()) return false;
    const auto give_back = [&](std::size_t rank_end, std::size_t index_end) {
      for (std::size_t k = 0; k < RANKS; ++k)
        for (std::size_t i = 0; i < r.by_rank[k].size(); ++i) {
          if (k > rank_end || (k == rank_end && i >= index_end)) break;
          r.by_rank[k][i]->mutex_.unlock();
        }
      r.mutex.unlock();
    };
    for (std::size_t k = 0; k < RANKS; ++k)
      for (std::size_t i = 0; i < r.by_rank[k].size(); ++i)
        if (!r.by_rank[k][i]->mutex_.try_lock()) {
          give_back(k, i);
          return false;
        }
    if (!r.setup.try_lock()) {
      give_back(RANKS, 0);
      return false;
    }
    for (std::size_t h = 0; h < r.hooks.size(); ++h)
      if (!r.hooks[h].try_prepare()) {
        while (h-- > 0) r.hooks[h].parent();
        r.setup.unlock();
        give_back(RANKS, 0);
        return false;
      }
    return true;
  }

  static void reopen(Registry& r) {
    {
      const std::lock_guard<std::mutex> g(r.gate);
      r.forking.store(false, std::memory_order_release);
    }
    r.open.notify_all();
  }

  static void parent() {
    if (std::exchange(t_forking_half_made, false)) return;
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
    const std::uint64_t before = g_process.load(std::memory_order_relaxed);
    g_parent_process.store(static_cast<pid_t>(before >> 32), std::memory_order_relaxed);
    const std::uint64_t now = process_word(getpid(), (before & 0xffffffffu) + 1);
    g_process.store(now, std::memory_order_release);
    if (g_stamp != nullptr) g_stamp->store(now, std::memory_order_release);
    if (std::exchange(t_forking_half_made, false)) {
      // Its locks are as the parent's were, and stay unused: every call
      // and session is refused here too.
      g_half_made.store(true, std::memory_order_relaxed);
      return;
    }
    g_unhandled_fork.store(false, std::memory_order_relaxed);
    g_half_made.store(false, std::memory_order_relaxed);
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
  g_process.store(process_word(getpid(), 0));
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) {
    if (madvise(page, 4096, MADV_WIPEONFORK) == 0) {
      g_stamp = new (page) std::atomic<std::uint64_t>(g_process.load());
    } else {
      munmap(page, 4096);
    }
  }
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

std::uint64_t generation() noexcept {
  if (g_stamp != nullptr) {
    const std::uint64_t stamped = g_stamp->load(std::memory_order_acquire);
    if (stamped != 0) return stamped & 0xffffffffu;
  }
  const pid_t pid = getpid();
  std::uint64_t seen = g_process.load(std::memory_order_acquire);
  while (static_cast<std::uint32_t>(seen >> 32) != static_cast<std::uint32_t>(pid)) {
    // Forked without the fork handlers: one more generation, counted by
    // whichever thread of the new process gets here first.
    const std::uint64_t now = process_word(pid, (seen & 0xffffffffu) + 1);
    if (g_process.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) {
      g_parent_process.store(static_cast<pid_t>(seen >> 32), std::memory_order_relaxed);
      g_unhandled_fork.store(true, std::memory_order_release);
      seen = now;
    }
  }
  if (g_stamp != nullptr) g_stamp->store(seen, std::memory_order_release);
  return seen & 0xffffffffu;
}

bool forked_without_handlers() noexcept {
  generation();
  return g_unhandled_fork.load(std::memory_order_acquire);
}

void check_forked_without_handlers() {
  if (!forked_without_handlers()) return;
  if (g_half_made.load(std::memory_order_relaxed))
    throw error::Error::internal(fmt::format(
        "this process was forked from process {}, which was forked without fork handlers (by _Fork() or a raw "
        "clone) while a thread of its own parent held the library's locks, and the state they guard may be half "
        "made; this is process {}: call the library in the process that loaded it, or in a process forked from it "
        "with fork()",
        g_parent_process.load(std::memory_order_relaxed), getpid()));
  throw error::Error::internal(fmt::format(
      "this process was forked without fork handlers (by _Fork() or a raw clone) from process {}, and the "
      "library's locks and compute threads stayed there; this is process {}: call the library in a process "
      "forked with fork(), or in the process that loaded it",
      g_parent_process.load(std::memory_order_relaxed), getpid()));
}

Setup::Setup() { registry().setup.lock(); }
Setup::~Setup() { registry().setup.unlock(); }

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

void on_fork(ForkHooks hooks) {
  Registry& r = registry();
  const std::lock_guard<std::mutex> g(r.mutex);
  r.hooks.push_back(hooks);
}

}  // namespace quorvel::exec::lock
