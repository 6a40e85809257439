/*
 * Tests par::for_ranges, which splits the indices [0, n) into ranges of at least the grain and
 * passes each to a callback, and par::workers, expected between 1 and 8.
 */
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace par = quorvel::parallel;

TEST(ForRanges, EveryIndexOnceInRangesOfAtLeastTheGrain) {
  struct Case {
    std::size_t n, grain;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{7, 100}, Case{100, 1}, Case{1000, 33}, Case{65537, 4096}}) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.grain));
    std::vector<std::atomic<int>> hits(c.n);
    std::atomic<std::size_t> short_ranges{0};
    par::for_ranges(c.n, c.grain, [&](std::size_t b, std::size_t e) {
      ASSERT_LT(b, e);
      ASSERT_LE(e, c.n);
      // Only the range ending at n may be shorter than the grain: {7, 100} gives the single range
      // [0, 7).
      if (e - b < c.grain && e != c.n) short_ranges += 1;
      for (std::size_t i = b; i < e; ++i) hits[i] += 1;
    });
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    EXPECT_EQ(short_ranges.load(), 0u);
  }
}

TEST(ForRanges, AThrowingRangeIsRethrownAfterTheOthersFinish) {
  std::atomic<std::size_t> done{0};
  const std::size_t n = 64;
  EXPECT_THROW(par::for_ranges(n, 1,
                               [&](std::size_t b, std::size_t e) {
                                 if (b == 0) throw std::runtime_error("range 0");
                                 done += e - b;
                               }),
               std::runtime_error);
  // Every range but the failing one ran to its end.
  EXPECT_GE(done.load(), n - (n + par::workers() - 1) / par::workers());
  EXPECT_GE(par::workers(), 1u);
  EXPECT_LE(par::workers(), 8u);
}

}  // namespace
