// Per-thread state that stays usable while its thread ends.
//
// A thread_local object with a destructor is destroyed as its thread ends
// (before the thread's thread_local objects made earlier than it), and on
// the thread that calls exit() as exit() begins. A library call made after
// that, from a host's own thread_local destructor or exit handler, would
// use it destroyed. The state here is reached through a plain thread-local
// pointer, which nothing destroys, and freed by the destructor of a
// thread-specific key, which the C library runs after every thread_local
// destructor of the ending thread and never on the thread that calls
// exit(). A use after that (from another key's destructor) makes the state
// again, and the key frees it again.
#pragma once

#include <pthread.h>

#include <memory>
#include <optional>

namespace quorvel::thread_state {

// The state of type T of each thread. T is a type of one module's own: each
// T has one slot per thread.
template <typename T>
class Slot {
 public:
  // This thread's state, or null while the thread has made none.
  static T* find() noexcept { return t_state; }

  // This thread's state, made on first use.
  static T& get() {
    if (t_state == nullptr) make();
    return *t_state;
  }

 private:
  static void make() {
    static const std::optional<pthread_key_t> key = new_key();
    auto state = std::make_unique<T>();
    // Without a key (the process used up its keys) the state is kept for
    // the life of the process.
    if (key) pthread_setspecific(*key, state.get());
    t_state = state.release();
  }

  static std::optional<pthread_key_t> new_key() noexcept {
    pthread_key_t key;
    if (pthread_key_create(&key, &release) != 0) return std::nullopt;
    return key;
  }

  static void release(void* state) noexcept {
    t_state = nullptr;
    delete static_cast<T*>(state);
  }

  static inline thread_local T* t_state = nullptr;
};

}  // namespace quorvel::thread_state
