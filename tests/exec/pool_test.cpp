#include "exec/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "child.h"
#include "error.h"
#include "errors.h"
#include "exec/lock.h"
#include "logging.h"

namespace {

using namespace quorvel::exec::pool;
using quorvel::error::Error;
using quorvel::testing::expect_error;
using quorvel::testing::CHILD_TIMED_OUT;
using quorvel::testing::in_child;
using quorvel::testing::respawn;
namespace logging = quorvel::logging;

// ---- compute thread ----

TEST(ComputeThread, HandedOverComputesRunOnOneThread) {
  ComputeThread ct;
  const std::thread::id main = std::this_thread::get_id();
  std::thread::id ran;
  const auto where = [&] { ran = std::this_thread::get_id(); };
  ct.run(where, false);
  EXPECT_EQ(ran, main);  // nobody waiting: computed by the caller

  // Handed over, from any thread, computes run on one thread of its own.
  ct.run(where, true);
  const std::thread::id worker = ran;
  EXPECT_NE(worker, main);
  std::thread([&] { ct.run(where, true); }).join();
  EXPECT_EQ(ran, worker);

  // What a job throws reaches its caller; the thread goes on serving.
  EXPECT_THROW(ct.run([] { throw std::runtime_error("boom"); }, true), std::runtime_error);
  expect_error([&] { ct.run([] { throw Error::ggml("compute failed"); }, true); }, Error::Kind::Ggml,
               "ggml: compute failed");
  int n = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ct.run([&] { ++n; }, (i + t) % 2 == 0);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(n, 200);  // one job at a time, inline or handed over

  // A handed-over job handing over its own parts runs them at once.
  ct.run([&] { ct.run(where, true); }, true);
  EXPECT_EQ(ran, worker);
}

TEST(ComputeThread, HandedOverJobsLogAsTheirCaller) {
  ComputeThread ct;
  std::vector<std::string> seen;
  const logging::ScopedCapture capture([&](const logging::Record& r) { seen.push_back(r.spans + "|" + r.message); });
  const logging::Span span(logging::Level::Trace, "test", "call");
  ct.run([] { logging::event(logging::Level::Trace, "test", "from the compute thread"); }, true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("call"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("|from the compute thread"), std::string::npos) << seen[0];
  // The compute thread keeps none of it afterwards: a caller without a
  // capture hands over a job whose event nobody here sees.
  std::thread([&] {
    ct.run([] { logging::event(logging::Level::Trace, "test", "from another caller"); }, true);
  }).join();
  EXPECT_EQ(seen.size(), 1u);
}

// ---- compute pool ----

TEST(ComputePool, CallsRunOnComputeThreadsWithinTheProcessors) {
  const std::thread::id main = std::this_thread::get_id();
  std::thread::id ran, inner;
  ComputePool::run(
      [&] {
        ran = std::this_thread::get_id();
        // Parts handed over from a compute thread run there at once.
        ComputePool::run([&] { inner = std::this_thread::get_id(); }, 1);
      },
      1);
  EXPECT_NE(ran, main);
  EXPECT_EQ(inner, ran);
  expect_error([] { ComputePool::run([] { throw Error::ggml("compute failed"); }, 1); }, Error::Kind::Ggml,
               "ggml: compute failed");

  // Calls from several threads never reserve more processors than there
  // are: each asks for half of them (at least one), or for more than all.
  const unsigned n = ComputePool::processors();
  for (const std::int32_t threads : {static_cast<std::int32_t>(std::max(1u, n / 2)), static_cast<std::int32_t>(n + 5)}) {
    SCOPED_TRACE(threads);
    const unsigned allowed = std::max(1u, n / std::min<unsigned>(static_cast<unsigned>(threads), n));
    std::atomic<unsigned> now{0}, most{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
      callers.emplace_back([&] {
        for (int i = 0; i < 5; ++i)
          ComputePool::run(
              [&] {
                const unsigned k = now.fetch_add(1) + 1;
                unsigned m = most.load();
                while (k > m && !most.compare_exchange_weak(m, k)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                now.fetch_sub(1);
              },
              threads);
      });
    for (auto& c : callers) c.join();
    EXPECT_LE(most.load(), allowed);
    EXPECT_GE(most.load(), 1u);
  }
}

// Calls as wide as all the processors, among callers of one thread each
// that never pause (three times as many as there are processors, so some
// are always running and more waiting), are admitted in their turn: each
// waits for the calls ahead of it, not for a moment when every processor
// happens to be free. The narrow calls sleep rather than spin, so this
// holds on a machine of any size.
TEST(ComputePool, AWideCallIsAdmittedAmongNarrowCallersThatNeverPause) {
  const int rc = in_child(
      [] {
        const unsigned n = ComputePool::processors();
        std::atomic<bool> stop{false};
        std::atomic<unsigned> narrow_calls{0};
        std::vector<std::thread> narrow;
        for (unsigned t = 0; t < 3 * n; ++t)
          narrow.emplace_back([&] {
            while (!stop.load())
              ComputePool::run(
                  [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    narrow_calls.fetch_add(1);
                  },
                  1);
          });
        while (narrow_calls.load() < 4 * n) std::this_thread::yield();
        int wide = 0;
        for (int i = 0; i < 30; ++i) ComputePool::run([&] { wide += 1; }, static_cast<std::int32_t>(n));
        stop.store(true);
        for (auto& t : narrow) t.join();
        return wide == 30 ? 0 : 1;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(rc, 0) << "child exit code (" << quorvel::testing::CHILD_TIMED_OUT
                   << ": the wide calls were still waiting after 10 s)";
}

TEST(ComputePool, AForkedChildGetsComputeThreadsOfItsOwn) {
  ComputePool::run([] {}, 1);  // the parent has a compute thread now
  EXPECT_EQ(in_child([] {
              int ran = 0;
              ComputePool::run([&] { ran = 1; }, 1);
              return ran == 1 ? 0 : 1;
            }),
            0);
}

// A thread uses the pool for the first time while another thread forks, the
// fork held back by a call in flight: the child's first call on the pool
// answers (it must not wait for the pool to be made by a thread it does
// not have). Run in a fresh process, where nothing has used the pool yet.
TEST(ComputePool, AForkDuringItsFirstUseLeavesTheChildAPool) {
  const quorvel::testing::Respawned r = respawn("ComputePool.ForkDuringFirstUseInChild", {});
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST(ComputePool, ForkDuringFirstUseInChild) {
  using quorvel::exec::lock::PoisonMutex;
  using quorvel::exec::lock::Rank;
  PoisonMutex run_lock("backend lock poisoned", Rank::Call);
  std::atomic<bool> in_call{false}, finish{false};
  std::thread call([&] {
    run_lock.with([&] {
      in_call.store(true);
      while (!finish.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!in_call.load()) std::this_thread::yield();
  int child = -1;
  std::thread forker([&] {
    child = in_child(
        [] {
          int ran = 0;
          ComputePool::run([&] { ran = 1; }, 1);
          return ran == 1 ? 0 : 1;
        },
        std::chrono::seconds(10));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the fork waits for the call
  std::thread first_use([] { EXPECT_GE(ComputePool::processors(), 1u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  finish.store(true);
  call.join();
  forker.join();
  first_use.join();
  EXPECT_EQ(child, 0) << "child exit code (" << CHILD_TIMED_OUT << ": its call still waited after 10 s)";
}

}  // namespace
