// Where compute calls run: the process's compute threads, each with the
// OpenMP team it started, and the processors shared out among the calls on
// them. The pool is made as the library loads, and a fork takes its lock
// (exec/lock.h): a forked child starts with an empty pool of its own, with
// no thread and no call waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel::exec::pool {

// One thread that runs jobs handed to it, one at a time, while their callers
// sleep; the caller's log spans and capture go with the job.
class ComputeThread {
 public:
  ComputeThread();
  ~ComputeThread();
  ComputeThread(const ComputeThread&) = delete;
  ComputeThread& operator=(const ComputeThread&) = delete;

  // Runs `job` on the compute thread when `hand_over`, else on this
  // thread, and returns once it has finished; whatever it throws is
  // rethrown here. One job at a time; other callers wait. Called from the
  // compute thread itself (a job handing over its own parts), it runs the
  // job at once. The thread starts at the first hand-over; when it cannot,
  // the internal error "could not start a compute thread: {}" (the
  // system's reason).
  void run(const std::function<void()>& job, bool hand_over);

  // The OpenMP team the thread's jobs have started, in threads (0: none).
  std::int32_t team = 0;

 private:
  void loop();

  std::mutex submit_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
  bool finished_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> id_{};
};

// Where every compute call runs. ggml's CPU backend works with an OpenMP
// team, and OpenMP keeps a pool of workers for each thread that ever started
// a team, for as long as that thread lives; once a process holds more of
// them than it has processors, OpenMP stops spinning at barriers, and each of
// ggml's per-operation barriers becomes a sleep and a wake-up. So no caller's
// own thread computes: calls go to the process's compute threads, and their
// teams are all the OpenMP pools there are. A call reserves as many
// processors as its backend's `threads` (at most all of them) and waits
// while they are taken, so calls of several sessions run side by side
// without asking for more processors than there are.
//
// OpenMP resizes a thread's team to each new request (workers beyond it
// exit, missing ones start), and stops the process when a worker cannot
// start. So compute threads serve calls of one thread count each, and a
// backend starts them, their teams included, when it is made (`Workers`):
// as many for its thread count as calls of that count can run at once.
// A call then takes a started thread of its count and starts nothing; only
// where none is left (in a forked child, or a caller that made no
// backend) does a call start one, and a thread that cannot start is an
// error of that call.
class ComputePool {
 public:
  // Compute threads held ready for a backend's calls while it lives.
  class Workers {
   public:
    Workers() = default;
    ~Workers();
    Workers(Workers&& other) noexcept : threads_(std::exchange(other.threads_, 0)) {}
    // Gives this holder's share back, then takes `other`'s.
    Workers& operator=(Workers&& other) noexcept;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

   private:
    friend class ComputePool;
    explicit Workers(std::int32_t threads) noexcept : threads_(threads) {}
    void release() noexcept;
    std::int32_t threads_ = 0;  // 0: holds nothing
  };

  // Starts the compute threads and OpenMP teams that calls of `threads`
  // threads may need at once, counting this holder. Throws the internal
  // error "could not start {} compute threads: {}" (count, the system's
  // reason) when the threads cannot start.
  static Workers start(std::int32_t threads);
  // Runs `job` on a compute thread with `threads` processors reserved and
  // returns once it has finished; whatever it throws is rethrown here. On a
  // compute thread (a call handing over its own parts) it runs at once.
  static void run(const std::function<void()>& job, std::int32_t threads);
  // The processors shared out: the available parallelism, at least 1.
  static unsigned processors();
};

}  // namespace quorvel::exec::pool
