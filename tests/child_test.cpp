// tests/child.h's time limits for a child whose set-up may take long: the
// limit counts from when the child says its set-up is done.
#include "child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quorvel::testing::CHILD_NOT_READY;
using quorvel::testing::CHILD_TIMED_OUT;
using quorvel::testing::child_outcome;
using quorvel::testing::in_child;
using quorvel::testing::Limits;
using quorvel::testing::Ready;

// A set-up longer than the limit that follows it passes.
TEST(ChildLimits, TheLimitCountsFromTheEndOfTheSetUp) {
  const int rc = in_child(
      [](const Ready& ready) {
        std::this_thread::sleep_for(3s);
        ready();
        return 0;
      },
      Limits{60s, 2s});
  EXPECT_EQ(rc, 0) << child_outcome(rc, Limits{60s, 2s});
}

// Each limit kills the child that outlives it, and says which it was.
TEST(ChildLimits, EachLimitIsKeptAndNamed) {
  struct Case {
    Limits limits;
    bool ready;
    int rc;
    std::string outcome;
  };
  const Case cases[] = {
      {{60s, 1s}, true, CHILD_TIMED_OUT, "the child did not finish in 1 s after its set-up"},
      {{1s, 60s}, false, CHILD_NOT_READY, "the child did not finish its set-up in 1 s"},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = in_child(
        [&](const Ready& ready) {
          if (c.ready) ready();
          std::this_thread::sleep_for(120s);
          return 0;
        },
        c.limits);
    EXPECT_EQ(rc, c.rc) << c.outcome;
    EXPECT_EQ(child_outcome(rc, c.limits), c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s) << c.outcome;
  }
  EXPECT_EQ(child_outcome(CHILD_TIMED_OUT, 60s), "the child did not finish in 60 s");
}

// A process the child forks may end the set-up of both (and call either
// Ready again): each parent hears it, and no word meets a closed pipe.
TEST(ChildLimits, AForkedChildMayEndTheSetUpOfBoth) {
  const int rc = in_child(
      [](const Ready& ready) {
        const int inner = in_child(
            [&](const Ready& inner_ready) {
              for (int i = 0; i < 2; ++i) {
                inner_ready();
                ready();
                std::this_thread::sleep_for(200ms);
              }
              return 0;
            },
            Limits{60s, 30s});
        return inner;
      },
      Limits{60s, 30s});
  EXPECT_EQ(rc, 0) << child_outcome(rc, Limits{60s, 30s});
}

}  // namespace
