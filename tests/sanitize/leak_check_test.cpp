// The leak check of a sanitizer build (tools/sanitize.sh), run under the
// options the run gives its processes (ASAN_OPTIONS, inherited): each case
// runs this program again with the leak check on and its report on standard
// error, and looks at how it ended. Only a build with AddressSanitizer runs
// them.
//
// The library is loaded with dlopen, so its thread_local objects live in
// blocks of dynamic TLS, which the C library allocates with malloc as a
// thread first touches them. g++ 12's run-time, intercepting
// __tls_get_addr to find those blocks, takes a block that starts 16 bytes
// into a page for an old C library's layout and reads a "header" before it
// (in fact its own allocator's header of the chunk): the leak check then
// scans a range made of that header's bits, and its tracer dies of a
// segmentation fault. Where a block lands depends on the process's history
// of allocations, so it strikes one kind of machine and not another.
// tls_module is a library with one thread_local pointer; the first case puts
// its block at that address on purpose.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

using quorvel::testing::respawn;
using quorvel::testing::Respawned;

using Slot = void** (*)();

Slot load_module() {
  void* module = dlopen(QUORVEL_TLS_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) std::_Exit(3);
  auto slot = reinterpret_cast<Slot>(dlsym(module, "tls_module_slot"));
  if (slot == nullptr) std::_Exit(3);
  return slot;
}

// Runs `filter` in this program again with the run's options, the leak
// check on, and every report on standard error.
Respawned respawned(const std::string& filter) {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  options += ":detect_leaks=1:log_path=stderr";
  return respawn(filter, {{"ASAN_OPTIONS", options}});
}

// Keeps a thread alive until the process ends.
void park() {
  for (;;) pause();
}

// The module's block lands where the run-time reads a header before it,
// on a thread that is alive as the process exits and its leaks are checked.
TEST(LeakCheck, ADynamicTlsBlockSixteenBytesIntoAPageInChild) {
  const Slot slot = load_module();
  // The block is a malloc of the module's TLS size (8 bytes): the chunks of
  // its size class follow each other by a fixed step on a new thread, so the
  // chunks asked for just before it tell where it will land. Tried on fresh
  // threads until one lands there.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::atomic<int> landed{-1};
    std::thread t([&] {
      std::vector<void*> taken;
      taken.reserve(4096);
      std::uintptr_t last = 0;
      for (int i = 0; i < 4000; ++i) {
        void* p = std::malloc(8);
        taken.push_back(p);
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const auto step = at - last;
        last = at;
        if (i > 0 && (step == 32 || step == std::uintptr_t(-32)) && (at + step) % 4096 == 16) break;
      }
      void** mine = slot();  // the block's first use on this thread
      for (void* p : taken) std::free(p);
      const bool there = reinterpret_cast<std::uintptr_t>(mine) % 4096 == 16;
      landed.store(there ? 1 : 0);
      if (there) park();
    });
    while (landed.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (landed.load() == 1) {
      t.detach();
      std::exit(0);  // the leak check runs now
    }
    t.join();
  }
  std::_Exit(4);  // the block never landed there
}

// A pointer that only a thread's dynamic TLS holds, on a thread alive at the
// exit, is no leak.
TEST(LeakCheck, APointerHeldOnlyInDynamicTlsInChild) {
  const Slot slot = load_module();
  std::atomic<bool> held{false};
  std::thread([&] {
    *slot() = std::malloc(100);
    held.store(true);
    park();
  }).detach();
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

// A block nothing holds is a leak, reported.
void* volatile g_sink = nullptr;
TEST(LeakCheck, ABlockNothingHoldsInChild) {
  g_sink = std::malloc(100);
  g_sink = nullptr;
  std::exit(0);
}

bool failed_in_run_time(const std::string& output) {
  return output.find("has encountered a fatal error") != std::string::npos ||
         output.find("Tracer caught signal") != std::string::npos || output.find("CHECK failed") != std::string::npos;
}

TEST(LeakCheck, RunsWhereADynamicTlsBlockStartsSixteenBytesIntoAPage) {
  if (!kAsan) GTEST_SKIP() << "not a sanitizer build";
  const Respawned r = respawned("LeakCheck.ADynamicTlsBlockSixteenBytesIntoAPageInChild");
  ASSERT_NE(r.code, 4) << "the block never landed 16 bytes into a page:\n" << r.output;
  EXPECT_FALSE(failed_in_run_time(r.output)) << r.output;
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST(LeakCheck, APointerHeldOnlyInDynamicTlsIsNoLeak) {
  if (!kAsan) GTEST_SKIP() << "not a sanitizer build";
  const Respawned r = respawned("LeakCheck.APointerHeldOnlyInDynamicTlsInChild");
  EXPECT_EQ(r.output.find("detected memory leaks"), std::string::npos) << r.output;
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST(LeakCheck, ALeakIsStillReported) {
  if (!kAsan) GTEST_SKIP() << "not a sanitizer build";
  const Respawned r = respawned("LeakCheck.ABlockNothingHoldsInChild");
  EXPECT_NE(r.output.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << r.output;
  EXPECT_FALSE(failed_in_run_time(r.output)) << r.output;
  EXPECT_NE(r.code, 0);
}

}  // namespace
