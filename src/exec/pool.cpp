#include "exec/pool.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "exec/lock.h"
#include "exec/processors.h"
#include "load_order.h"
#include "logging.h"

// ggml's process-wide lock (ggml-threading.h, not among its installed
// headers), and the mutex behind it (ggml-threading.cpp), which a fork in a
// process forked without the fork handlers takes only if it is free.
extern "C" void ggml_critical_section_start(void);
extern "C" void ggml_critical_section_end(void);
extern std::mutex ggml_critical_section_mutex;

namespace quorvel::exec::pool {

using processors::available_parallelism;

// ---- the compute thread ----

ComputeThread::ComputeThread() = default;

ComputeThread::~ComputeThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ComputeThread::run(const std::function<void()>& job, bool hand_over) {
  // A job already on the compute thread runs its parts there directly.
  if (std::this_thread::get_id() == id_.load(std::memory_order_acquire)) {
    job();
    return;
  }
  std::lock_guard<std::mutex> one(submit_);
  if (!hand_over) {
    job();
    return;
  }
  // Started at the first hand-over.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      throw error::Error::internal(fmt::format("could not start a compute thread: {}", e.code().message()));
    }
    id_.store(thread_.get_id(), std::memory_order_release);
  }
  // The caller's log spans and capture go with the job.
  const logging::Carried carried;
  const std::function<void()> with_log = [&] {
    const logging::Carried::Use use(carried);
    job();
  };
  std::unique_lock<std::mutex> g(mutex_);
  job_ = &with_log;
  error_ = nullptr;
  finished_ = false;
  wake_.notify_one();
  done_.wait(g, [this] { return finished_; });
  job_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ComputeThread::loop() {
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    wake_.wait(g, [this] { return stop_ || (job_ != nullptr && !finished_); });
    if (stop_) return;
    const std::function<void()>* job = job_;
    g.unlock();
    std::exception_ptr error;
    try {
      (*job)();
    } catch (...) {
      error = std::current_exception();
    }
    g.lock();
    error_ = error;
    finished_ = true;
    done_.notify_one();
  }
}

// ---- the compute pool ----

namespace {

// The process's compute threads and the processors reserved on them. Made
// as the library loads, with its fork hooks, and never freed: its threads
// live as long as the process.
struct Pool {
  std::mutex mutex;
  std::condition_variable freed;
  unsigned capacity = 1;
  unsigned used = 0;
  // Calls are admitted in the order they arrive: each takes the next ticket
  // and goes in when its ticket is served and its processors are free, so a
  // call waits only for the calls ahead of it, however wide it is.
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  std::vector<ComputeThread*> idle;
  // By thread count: the backends holding workers, and the compute threads
  // started for calls of that count (idle or busy).
  std::map<std::int32_t, unsigned> holders;
  std::map<std::int32_t, unsigned> started;
};

thread_local bool t_compute_thread = false;

Pool* g_pool = nullptr;  // made as the library loads

Pool& the_pool() { return *g_pool; }

__attribute__((constructor(QUORVEL_LOAD_POOL))) void make_pool() {
  g_pool = new Pool();
  g_pool->capacity = std::max(1u, available_parallelism().value_or(2));
  // ggml's own lock (held while it makes a context) and the pool's are
  // taken for a fork after every run lock, when no call is left running.
  // A forked child has none of the parent's threads: it starts with an
  // empty pool and no call waiting (the parent's thread objects stay
  // behind, never used); the backends it inherited still hold their share.
  lock::on_fork({[] { ggml_critical_section_start(); }, [] { return ggml_critical_section_mutex.try_lock(); },
                 [] { ggml_critical_section_end(); }, [] { ggml_critical_section_end(); }});
  lock::on_fork({[] { the_pool().mutex.lock(); }, [] { return the_pool().mutex.try_lock(); },
                 [] { the_pool().mutex.unlock(); },
                 [] {
                   Pool& q = the_pool();
                   new (&q.mutex) std::mutex();
                   new (&q.freed) std::condition_variable();
                   q.used = 0;
                   q.serving = q.next_ticket;
                   q.idle.clear();
                   q.started.clear();
                 }});
}

// Whether `n` more threads can run at once now: starts them, lets them meet
// and end. Throws the internal error "could not start {} compute threads:
// {}" (the count, the system's reason).
void probe_threads(std::int32_t n) {
  std::mutex m;
  std::condition_variable all_there;
  bool go = false;
  std::vector<std::thread> started;
  started.reserve(static_cast<std::size_t>(n));
  const auto finish = [&] {
    {
      std::lock_guard<std::mutex> g(m);
      go = true;
    }
    all_there.notify_all();
    for (auto& t : started) t.join();
  };
  try {
    for (std::int32_t i = 0; i < n; ++i)
      started.emplace_back([&] {
        std::unique_lock<std::mutex> g(m);
        all_there.wait(g, [&] { return go; });
      });
  } catch (const std::system_error& e) {
    finish();
    throw error::Error::internal(
        fmt::format("could not start {} compute thread{}: {}", n, n == 1 ? "" : "s", e.code().message()));
  }
  finish();
}

// Starts the calling thread's OpenMP team of `threads` threads and ends it:
// the workers stay, ready for the next region of that size.
void start_team(std::int32_t threads) {
  if (threads <= 1) return;
  std::atomic<std::int32_t> reached{0};
#pragma omp parallel num_threads(threads)
  reached.fetch_add(1, std::memory_order_relaxed);
}

// A compute thread serving calls of `threads` threads, its OpenMP team
// started. OpenMP stops the process when a worker cannot start, so the
// threads are tried first; the thread's own start failing is an error too.
ComputeThread* start_compute_thread(std::int32_t threads) {
  probe_threads(threads);  // the compute thread and its team's other workers
  auto worker = std::make_unique<ComputeThread>();
  worker->run(
      [&] {
        t_compute_thread = true;
        start_team(threads);
      },
      true);
  worker->team = threads;
  return worker.release();
}

}  // namespace

ComputePool::Workers::~Workers() { release(); }

ComputePool::Workers& ComputePool::Workers::operator=(Workers&& other) noexcept {
  if (this == &other) return *this;
  release();
  threads_ = std::exchange(other.threads_, 0);
  return *this;
}

void ComputePool::Workers::release() noexcept {
  if (threads_ == 0) return;
  Pool& pool = the_pool();
  std::lock_guard<std::mutex> g(pool.mutex);
  if (auto it = pool.holders.find(threads_); it != pool.holders.end() && it->second > 0) it->second -= 1;
  threads_ = 0;
}

unsigned ComputePool::processors() { return the_pool().capacity; }

ComputePool::Workers ComputePool::start(std::int32_t threads) {
  Pool& pool = the_pool();
  const std::int32_t team = std::max(threads, 1);
  const unsigned want = std::clamp<unsigned>(static_cast<unsigned>(team), 1, pool.capacity);
  unsigned missing = 0;
  {
    std::lock_guard<std::mutex> g(pool.mutex);
    // Calls of this count that can run at once: one per holder, within the
    // processors.
    const unsigned at_once = std::min(pool.holders[team] + 1, std::max(1u, pool.capacity / want));
    unsigned& have = pool.started[team];
    if (have < at_once) missing = at_once - have;
    have += missing;  // started below
    pool.holders[team] += 1;
  }
  Workers held(team);
  std::vector<ComputeThread*> made;
  const auto hand_in = [&] {
    {
      std::lock_guard<std::mutex> g(pool.mutex);
      pool.started[team] -= missing - static_cast<unsigned>(made.size());
      pool.idle.insert(pool.idle.end(), made.begin(), made.end());
    }
    pool.freed.notify_all();
  };
  try {
    for (unsigned i = 0; i < missing; ++i) made.push_back(start_compute_thread(team));
  } catch (...) {
    hand_in();
    throw;
  }
  hand_in();
  return held;
}

void ComputePool::run(const std::function<void()>& job, std::int32_t threads) {
  if (t_compute_thread) {
    job();
    return;
  }
  Pool& pool = the_pool();
  const std::int32_t team = std::max(threads, 1);
  const unsigned want = std::clamp<unsigned>(static_cast<unsigned>(team), 1, pool.capacity);
  ComputeThread* worker = nullptr;
  {
    std::unique_lock<std::mutex> g(pool.mutex);
    const std::uint64_t ticket = pool.next_ticket++;
    pool.freed.wait(g, [&] { return pool.serving == ticket && pool.used + want <= pool.capacity; });
    pool.serving += 1;
    pool.used += want;
    // A thread whose team has this size: nothing starts.
    for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it)
      if ((*it)->team == team) {
        worker = *it;
        pool.idle.erase(std::next(it).base());
        break;
      }
  }
  pool.freed.notify_all();  // the next in line may fit beside this call
  struct Release {
    Pool& pool;
    unsigned want;
    ComputeThread*& worker;
    ~Release() {
      {
        std::lock_guard<std::mutex> g(pool.mutex);
        pool.used -= want;
        if (worker != nullptr) pool.idle.push_back(worker);
      }
      pool.freed.notify_all();
    }
  } release{pool, want, worker};
  if (worker == nullptr) {
    // None ready for this count: one is started for it, and stays.
    worker = start_compute_thread(team);
    std::lock_guard<std::mutex> g(pool.mutex);
    pool.started[team] += 1;
  }
  worker->run(
      [&] {
        t_compute_thread = true;
        job();
      },
      true);
}

}  // namespace quorvel::exec::pool
