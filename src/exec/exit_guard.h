// What the library does while its process exits. Its own static objects are
// never destroyed (src/lib.cpp), so its CPU work goes on whole until the
// process ends, and nothing of it makes exit() wait. Work with a device
// other than the CPU is different: the device's driver (Mesa's, LLVM's
// compiler inside it) tears itself down in its own exit handlers, and work
// that goes on then may crash in it or wait for ever on it. So the library
// counts that work (DeviceWork), and as exit() begins (a handler of its own,
// ordered before the driver's):
// - device work that starts from then on is refused with an error, and a
//   device object released from then on is left as it is;
// - the device work under way on other threads gets up to `FINISH_WAIT` to
//   finish; when it has, the exit goes on as the host asked; when it has
//   not, the process ends there with the status exit() was given, since the
//   driver's teardown would only crash or wait for ever under that work.
//   Every stream of the C library is flushed first, each once no other
//   thread holds it, within `FLUSH_WAIT`; the host's exit handlers that
//   would have run after the library's do not run.
// A thread never waits for its own device work; a call's work is counted
// on the compute thread that runs it, so a thread that exits in the middle
// of its own call (from a signal handler) waits for that call like any
// other.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvel::exec::exit_guard {

// How long exit() lets the device work under way on other threads finish.
inline constexpr std::chrono::seconds FINISH_WAIT{5};
// How long the streams may take to be flushed when the process is ended
// without the rest of the exit.
inline constexpr std::chrono::seconds FLUSH_WAIT{1};

// Held while a thread works with a device other than the CPU (its set-up,
// a compilation or a call on it, a release of its objects); nests. Counts
// nothing when `device` is false. A holder made after exit() began throws
// the internal error "the process is exiting: {what} refused, as the
// device's driver is torn down", unless `refusable` is false (a release,
// which then checks exiting() itself).
class DeviceWork {
 public:
  DeviceWork(bool device, const char* what, bool refusable = true);
  ~DeviceWork();
  DeviceWork(const DeviceWork&) = delete;
  DeviceWork& operator=(const DeviceWork&) = delete;

 private:
  bool counted_;
};

// While alive, registers the library's exit handler again every
// millisecond, from a thread of its own, so that it stays after whatever
// handlers a driver registers meanwhile (held while the driver loads, or
// sets up its compiler with a first compilation): an exit() then lets the
// work under way finish before the driver's handlers tear it down. Made
// once or twice per process, so the handlers it adds stay few (one per
// millisecond of that work); registers the handler once more as it goes.
class KeptLast {
 public:
  KeptLast() noexcept;
  ~KeptLast();
  KeptLast(const KeptLast&) = delete;
  KeptLast& operator=(const KeptLast&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread registering_;
};

// Marks the calling thread as one that may call exit() while a driver
// registers its exit handlers (a KeptLast is alive): its exit() then puts
// the library's handler ahead of every handler registered so far. Made so
// as a thread works with a device and on the thread that loads the library;
// a thread that never did keeps to KeptLast's registrations.
void watch_this_thread() noexcept;

// Whether exit() has begun (the library's handler has run). A release of a
// device object then leaves it as it is.
bool exiting() noexcept;

// Registers the library's exit handler (again): a handler registered later
// runs earlier, so this is called once a device's driver has registered its
// own exit handlers (after ggml's registry and devices are made, a device's
// first pipeline compiled), and once as the library loads. The handler
// acts once per process. It is registered again, too, as device work ends
// on a thread after new pipelines were compiled.
void run_before_handlers_registered_so_far() noexcept;

}  // namespace quorvel::exec::exit_guard
