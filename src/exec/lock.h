// A mutex that notices when a holder left through an unexpected exception
// (anything but error::Error or a failed allocation): the state it guards may
// then be half-updated, so every later user gets an internal error instead of
// that state. A failed allocation changes nothing it guards; it reaches the
// caller as error::out_of_memory and leaves the mutex usable.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "error.h"

namespace quorvel::exec::lock {

class PoisonMutex {
 public:
  // `poisoned_message` is the internal error later users receive.
  explicit PoisonMutex(std::string poisoned_message) : message_(std::move(poisoned_message)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Runs `f` holding the mutex and returns its result. Errors of the system
  // pass through and leave the mutex usable.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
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

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::string message_;
};

}  // namespace quorvel::exec::lock
