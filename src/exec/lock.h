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
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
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
// `try_prepare` takes the same locks only if they are free, and says
// whether it took them (a fork in a process forked without the fork
// handlers, where a lock may be held by a thread the process does not
// have).
struct ForkHooks {
  void (*prepare)();
  bool (*try_prepare)();
  void (*parent)();
  void (*child)();
};
void on_fork(ForkHooks hooks);

// Which process this is, as the library counts: 0 in the process that
// loaded it, one more in each child forked since. The library's own fork
// handler counts a fork() (so a new process that got an old process id, or
// the same id in another id namespace, is never taken for its parent); a
// process made without the fork handlers (glibc's _Fork(), a raw clone) is
// told by its changed process id and counted once, by the first call here.
std::uint64_t generation() noexcept;

// Whether the library cannot be used in this process: it was forked
// without the library's fork handlers (see generation), so the locks its
// parent's threads held at the fork may stay taken for ever, and the
// compute threads the library counts on are not here; or it was forked
// with fork() from such a process while one of those locks was taken, so
// the state it guards may be half made. The library then refuses every
// call and every new session (see check_forked_without_handlers). A
// process forked with fork() from such a process while none of the locks
// was taken has the library whole again.
bool forked_without_handlers() noexcept;

// Throws the internal error "this process was forked without fork handlers
// (...)" when forked_without_handlers(), before any lock is taken.
void check_forked_without_handlers();

// The deleter of the library's objects whose release takes locks (a
// program, a backend): in a process forked without fork handlers they are
// left as they are, since a thread of the parent may have held those locks
// at the fork.
template <typename T>
void delete_unless_forked_without_handlers(T* object) noexcept {
  if (!forked_without_handlers()) delete object;
}

// Held while ggml's process-wide state is being made (its backend registry,
// a device's set-up): a fork waits until it is complete, so that no child
// finds it half made. Not held with a PoisonMutex, nor while taking one.
class Setup {
 public:
  Setup();
  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
};

// Records that ggml's process-wide device state (its backend registry and
// the Vulkan instance with it) was made in this process. A process forked
// since shares the parent's device files: it sets up no device of its own
// and leaves the parent's device objects alone.
void device_state_made() noexcept;
// The generation in which device_state_made was called, if it was.
std::optional<std::uint64_t> device_state_generation() noexcept;
// Whether that state was made by a process this one was forked from: no
// device but the CPU is then set up here.
bool device_state_inherited() noexcept;

}  // namespace quorvel::exec::lock
