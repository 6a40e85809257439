// A mutex that notices when a holder left through an unexpected exception
// (anything but error::Error or a failed allocation): the state it guards may
// then be half-updated, so every later user gets an internal error instead of
// that state. A failed allocation changes nothing it guards; it reaches the
// caller as error::out_of_memory and leaves the mutex usable.
//
// Every such mutex survives fork(): before the process forks, the forking
// thread takes all of them in the order of their ranks (waiting for their
// holders to finish, while new calls wait for the fork); the parent gets
// them back afterwards and the child gets them fresh and free, so a call in
// the child never waits for a thread it does not have. A thread that holds
// one of them must not fork.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "error.h"

namespace quorvel::exec::lock {

// The order in which locks are taken: a thread that holds a lock of one rank
// takes only locks of later ranks. A fork takes them in this order too.
enum class Rank {
  Call,     // held for a whole compute call (a backend's run lock)
  Program,  // state of one program, taken during a call (sticky cache, random streams)
  Leaf,     // held while nothing else is taken
};

class PoisonMutex {
 public:
  // `poisoned_message` is the internal error later users receive.
  explicit PoisonMutex(std::string poisoned_message, Rank rank = Rank::Leaf);
  ~PoisonMutex();
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Runs `f` holding the mutex and returns its result. Errors of the system
  // pass through and leave the mutex usable.
  template <typename F>
  decltype(auto) with(F&& f) {
    const Held guard(*this);
    if (poisoned_.load(std::memory_order_relaxed)) throw error::Error::internal(message_);
    try {
      return std::forward<F>(f)();
    } catch (const error::Error&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw error::Error::internal("out of memory");
    } catch (...) {
      poisoned_.store(true, std::memory_order_relaxed);
      throw;
    }
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  Rank rank() const noexcept { return rank_; }

 private:
  friend struct Forking;
  // Takes the mutex; for a lock of rank Call, first waits while a fork is
  // being prepared.
  struct Held {
    explicit Held(PoisonMutex& m);
    ~Held();
    PoisonMutex& m;
  };

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::string message_;
  Rank rank_;
};

// Other state that a fork must find unlocked: `prepare` takes its locks
// (after every PoisonMutex), `parent` gives them back in the parent and
// `child` makes them fresh in the child. Hooks registered later are taken
// later and given back earlier. Plain functions, called with no argument.
struct ForkHooks {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};
void on_fork(ForkHooks hooks);

}  // namespace quorvel::exec::lock
