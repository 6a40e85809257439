#include "exec/lock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "errors.h"
#include "exec/program.h"
#include "exec/run_support.h"

namespace {

using quorvel::testing::expect_error;
using quorvel::error::Error;
using quorvel::exec::lock::PoisonMutex;
using quorvel::exec::lock::Rank;
using quorvel::host::tensor::HostTensor;
using quorvel::testing::CHILD_TIMED_OUT;
using quorvel::testing::in_child;

constexpr auto CHILD_LIMIT = std::chrono::seconds(20);

TEST(PoisonMutex, ErrorsPassThroughAndLeaveItUsable) {
  PoisonMutex m("sticky cache poisoned");
  EXPECT_EQ(m.with([] { return 7; }), 7);
  EXPECT_THROW(m.with([]() -> int { throw Error::shape("bad"); }), Error);
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(m.with([] { return 8; }), 8);
}

TEST(PoisonMutex, FailedAllocationIsAnErrorAndLeavesItUsable) {
  PoisonMutex m("backend lock poisoned");
  expect_error([&] { m.with([]() -> int { throw std::bad_alloc(); }); }, Error::Kind::Internal,
               "internal: out of memory");
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(m.with([] { return 9; }), 9);
}

TEST(PoisonMutex, UnexpectedFailurePoisonsEveryLaterUse) {
  PoisonMutex m("random stream lock");
  EXPECT_THROW(m.with([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  for (int i = 0; i < 2; ++i) {
    expect_error([&] { m.with([] { return 1; }); }, Error::Kind::Internal, "internal: random stream lock");
  }
}

// ---- fork ----

// Threads that take mutexes of every rank over and over (an outer one held
// while the inner ones are taken, as a call does), without pause: a child
// forked meanwhile takes each of them at once, and the forking thread is
// not kept waiting by the stream of new holders.
TEST(PoisonMutex, AChildForkedWhileOtherThreadsHoldThemTakesThemAll) {
  PoisonMutex call("backend lock poisoned", Rank::Call);
  PoisonMutex program("sticky cache poisoned", Rank::Program);
  PoisonMutex leaf("programs lock poisoned");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> holders;
  for (int t = 0; t < 3; ++t)
    holders.emplace_back([&] {
      while (!stop.load()) {
        call.with([&] {
          program.with([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        leaf.with([] {});
        rounds.fetch_add(1);
      }
    });
  while (rounds.load() < 10) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    const int rc = in_child(
        [&] {
          const int got = call.with([&] { return program.with([&] { return leaf.with([] { return 3; }); }); });
          return got == 3 ? 0 : 1;
        },
        CHILD_LIMIT);
    EXPECT_EQ(rc, 0) << "child exit code (" << CHILD_TIMED_OUT << ": still waiting for a lock after 20 s)";
  }
  stop.store(true);
  for (auto& t : holders) t.join();
}

// A program of one node: y = x times x.
std::shared_ptr<quorvel::exec::program::Program> square_program() {
  quorvel::ir::Graph g;
  g.inputs = {quorvel::testing::desc("x")};
  g.outputs = {quorvel::testing::desc("y")};
  g.nodes = {quorvel::testing::node("MatMul", "n", {"x", "x"}, {"y"})};
  return quorvel::testing::compile(std::move(g));
}

// A process whose other thread is inside a compute call (a matrix product
// that keeps it there nearly all the time) forks: the child's first call on
// the same program answers (it has none of the parent's threads, so nothing
// may wait for them). The calls run in a child of the test, which forks its
// own children from there.
TEST(PoisonMutex, AChildForkedDuringACallRunsItsOwnCalls) {
  const int rc = in_child(
      [] {
        const auto p = square_program();
        const HostTensor big = HostTensor::f32(std::vector<float>(512 * 512, 0.5f), {512, 512});
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread caller([&] {
          while (!stop.load()) {
            const auto out = p->run(quorvel::testing::owned({big}));
            if (out.size() != 1 || quorvel::testing::f32s(out[0])[5] != 128.0f)
              ADD_FAILURE() << "the parent's call went wrong";
            calls.fetch_add(1);
          }
        });
        while (calls.load() < 2) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
          const int child = in_child(
              [&] {
                const auto out = p->run(quorvel::testing::owned({HostTensor::f32({1, 2, 3, 4}, {2, 2})}));
                return out.size() == 1 && quorvel::testing::f32s(out[0]) == std::vector<float>{7, 10, 15, 22} ? 0 : 1;
              },
              CHILD_LIMIT);
          EXPECT_EQ(child, 0) << "forked child exit code (" << CHILD_TIMED_OUT << ": its call still waited after 20 s)";
        }
        stop.store(true);
        caller.join();
      },
      std::chrono::seconds(150));
  EXPECT_EQ(rc, 0) << "child exit code (1: a forked child failed, " << CHILD_TIMED_OUT << ": timed out)";
}

}  // namespace

namespace {

namespace lk = quorvel::exec::lock;

// Each fork counts one more generation in the child, the parent's stays;
// ggml's device state made in an ancestor is inherited, one made in the
// process itself is not.
TEST(ForkGeneration, EachForkCountsOneAndDeviceStateIsInheritedBelowItsMaker) {
  const std::uint64_t here = lk::generation();
  const int rc = in_child(
      [here] {
        EXPECT_EQ(lk::generation(), here + 1);
        EXPECT_FALSE(lk::forked_without_handlers());
        // Made here, unless this test program made it before the fork.
        const bool inherited = lk::device_state_generation().has_value();
        lk::device_state_made();
        if (!inherited) {
          EXPECT_EQ(lk::device_state_generation(), here + 1);
          EXPECT_FALSE(lk::device_state_inherited());
        }
        const int grandchild = in_child(
            [here] {
              EXPECT_EQ(lk::generation(), here + 2);
              EXPECT_TRUE(lk::device_state_inherited());
              return ::testing::Test::HasFailure() ? 1 : 0;
            },
            CHILD_LIMIT);
        EXPECT_EQ(grandchild, 0);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      CHILD_LIMIT);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lk::generation(), here);
}

// A process made by _Fork() (no fork handlers run) is told by its process
// id and counted once, by whichever thread asks first; its calls on a
// program whose compute threads stayed in the parent fail at once with a
// clear error. A child it forks with fork() while none of the library's
// locks was held there has the library whole again.
TEST(ForkGeneration, AChildMadeWithoutForkHandlersRefusesCallsAtOnce) {
  const int rc = in_child(
      [] {
        const auto p = square_program();
        const HostTensor x = HostTensor::f32({1, 2, 3, 4}, {2, 2});
        const std::vector<float> want{7, 10, 15, 22};
        EXPECT_EQ(quorvel::testing::f32s(p->run(quorvel::testing::owned({x}))[0]), want);
        const std::uint64_t here = lk::generation();
        const int unhandled = quorvel::testing::in_child_without_fork_handlers(
            [&] {
              std::uint64_t seen[4] = {};
              std::vector<std::thread> askers;
              for (auto& s : seen) askers.emplace_back([&s] { s = lk::generation(); });
              for (auto& t : askers) t.join();
              for (const std::uint64_t s : seen) EXPECT_EQ(s, here + 1);
              EXPECT_TRUE(lk::forked_without_handlers());
              const std::string why = "this process was forked without fork handlers (by _Fork() or a raw clone) "
                                      "from process " + std::to_string(getppid());
              for (int call = 0; call < 2; ++call) {
                const Error e = quorvel::testing::error_of([&] { p->run(quorvel::testing::owned({x})); }, "a call");
                EXPECT_EQ(e.kind(), Error::Kind::Internal);
                EXPECT_NE(e.message().find(why), std::string::npos) << e.text();
              }
              const int whole = in_child(
                  [&] {
                    EXPECT_FALSE(lk::forked_without_handlers());
                    EXPECT_EQ(lk::generation(), here + 2);
                    EXPECT_EQ(quorvel::testing::f32s(p->run(quorvel::testing::owned({x}))[0]), want);
                    return ::testing::Test::HasFailure() ? 1 : 0;
                  },
                  CHILD_LIMIT);
              EXPECT_EQ(whole, 0) << "a fork() child of the _Fork() child";
              return ::testing::Test::HasFailure() ? 1 : 0;
            },
            CHILD_LIMIT);
        EXPECT_EQ(unhandled, 0) << "the _Fork() child (" << CHILD_TIMED_OUT << ": it waited)";
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(rc, 0);
}

// A process made by _Fork() while another thread held one of the library's
// locks (as a thread inside a call holds its program's run lock) forks with
// fork(): the fork returns at once, without waiting for a lock that a
// thread it does not have holds, and the child refuses calls with the
// documented error, as the state such a lock guards may be half made; so
// does the child's child. (The holder allocates nothing meanwhile: the C
// library's own fork() waits for its allocator's locks, which a thread
// allocating at the _Fork() would leave taken.)
TEST(ForkGeneration, AForkInAChildMadeWithoutForkHandlersWhileLocksWereHeldReturns) {
  const int rc = in_child(
      [] {
        const auto p = square_program();
        const HostTensor x = HostTensor::f32({1, 2, 3, 4}, {2, 2});
        p->run(quorvel::testing::owned({x}));
        std::atomic<bool> stop{false}, holding{false};
        PoisonMutex held("held by a test thread", Rank::Call);
        std::thread holder([&] {
          held.with([&] {
            holding.store(true);
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        });
        while (!holding.load()) std::this_thread::yield();
        const int unhandled = quorvel::testing::in_child_without_fork_handlers(
            [&] {
              const auto refused = [&](const char* who) {
                const Error e = quorvel::testing::error_of([&] { p->run(quorvel::testing::owned({x})); }, "a call");
                EXPECT_EQ(e.kind(), Error::Kind::Internal) << who;
                EXPECT_NE(e.message().find("which was forked without fork handlers (by _Fork() or a raw clone) while "
                                           "a thread of its own parent held the library's locks"),
                          std::string::npos)
                    << who << ": " << e.text();
              };
              const int child = in_child(
                  [&] {
                    EXPECT_TRUE(lk::forked_without_handlers());
                    refused("the fork() child");
                    const int grandchild = in_child(
                        [&] {
                          refused("its fork() child");
                          return ::testing::Test::HasFailure() ? 1 : 0;
                        },
                        CHILD_LIMIT);
                    EXPECT_EQ(grandchild, 0) << "its fork() child (" << CHILD_TIMED_OUT << ": fork() did not return)";
                    return ::testing::Test::HasFailure() ? 1 : 0;
                  },
                  CHILD_LIMIT);
              EXPECT_EQ(child, 0) << "a fork() child of the _Fork() child (" << CHILD_TIMED_OUT
                                  << ": fork() did not return)";
              return ::testing::Test::HasFailure() ? 1 : 0;
            },
            std::chrono::seconds(45));
        EXPECT_EQ(unhandled, 0) << "the _Fork() child (" << CHILD_TIMED_OUT << ": its fork() did not return)";
        stop.store(true);
        holder.join();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(rc, 0);
}

// A fork waits while another thread holds the set-up lock (ggml's registry
// or a device being made), and the child gets it free.
TEST(ForkGeneration, AForkWaitsForTheSetUpUnderWay) {
  const int rc = in_child(
      [] {
        std::atomic<bool> held{false}, released{false};
        std::thread maker([&] {
          const lk::Setup setup;
          held.store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          released.store(true);
        });
        while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int child = in_child(
            [&] {
              EXPECT_TRUE(released.load()) << "forked while the set-up was under way";
              const lk::Setup again;  // free in the child
              return ::testing::Test::HasFailure() ? 1 : 0;
            },
            CHILD_LIMIT);
        maker.join();
        EXPECT_EQ(child, 0);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      CHILD_LIMIT);
  EXPECT_EQ(rc, 0);
}

}  // namespace
