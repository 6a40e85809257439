/*
 * Checks the numpy-style broadcasting helpers. broadcast_shapes aligns two shapes from the right.
 * broadcast_all folds a list of shapes left to right. broadcasts_into checks a one-way fit.
 * broadcast_index maps each output element to a flat offset in the source. Failures are checked by
 * error kind and exact message through expect_error.
 */
#include "host/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "errors.h"

namespace {

using quorvel::testing::expect_error;
using quorvel::error::Error;
using namespace quorvel::host::broadcast;

// Each pair is checked in both orders. Example: {2,1,4} with {3,1} aligns as 4/1 → 4, 1/3 → 3, 2
// alone → 2, giving {2,3,4}. A size of 1 yields to 0, so {1} with {0} gives {0}.
TEST(BroadcastShapes, Pairs) {
  struct Case {
    Shape a, b, want;
  };
  const std::vector<Case> cases = {
      {{2, 1, 4}, {3, 1}, {2, 3, 4}},
      {{5}, {}, {5}},
      {{}, {5}, {5}},
      {{}, {}, {}},
      {{1}, {0}, {0}},
      {{0}, {1}, {0}},
      {{0}, {0}, {0}},
      {{1, 1}, {7}, {1, 7}},
      {{4, 1, 6}, {1, 5, 1}, {4, 5, 6}},
      {{2, 3}, {2, 3}, {2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broadcast_shapes(c.a, c.b), c.want);
    EXPECT_EQ(broadcast_shapes(c.b, c.a), c.want);
  }
}

// Only a size of 1 stretches, so 0 against 3 is a mismatch just like 2 against 3.
TEST(BroadcastShapes, Mismatches) {
  struct Case {
    Shape a, b;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0}, {3}, "shape: cannot broadcast [0] with [3]"},
      {{2, 3}, {3, 3}, "shape: cannot broadcast [2, 3] with [3, 3]"},
      {{4}, {2, 3}, "shape: cannot broadcast [4] with [2, 3]"},
  };
  for (const auto& c : cases) {
    expect_error([&] { broadcast_shapes(c.a, c.b); }, Error::Kind::Shape, c.text);
  }
}

// {2,1} with {1,3} gives {2,3}, and that with {4,1,1} gives {4,2,3}. An empty list gives the
// scalar shape {}.
TEST(BroadcastAll, FoldsLeftToRight) {
  EXPECT_EQ(broadcast_all({}), Shape{});
  const std::vector<Shape> ok = {{2, 1}, {1, 3}, {4, 1, 1}};
  EXPECT_EQ(broadcast_all(ok), (Shape{4, 2, 3}));
  const std::vector<Shape> single = {{0, 2}};
  EXPECT_EQ(broadcast_all(single), (Shape{0, 2}));

  // The error names the accumulated shape, not the first one.
  const std::vector<Shape> bad = {{2, 1}, {1, 3}, {4}};
  // {2,1} and {1,3} fold to {2,3} before {4} fails, so the message shows [2, 3].
  expect_error([&] { broadcast_all(bad); }, Error::Kind::Shape, "shape: cannot broadcast [2, 3] with [4]");
}

// Only a may stretch. {2,3} into {1,3} is false because b's 1 cannot grow to 2. {1,1,3} into {2,3}
// is false because the source has the higher rank.
TEST(BroadcastsInto, Table) {
  struct Case {
    Shape a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {{3}, {2, 3}, true},     {{1, 3}, {2, 3}, true},  {{}, {2, 3}, true},   {{}, {}, true},
      {{1}, {0}, true},        {{2, 3}, {3}, false},    {{4}, {2, 3}, false}, {{2, 3}, {1, 3}, false},
      {{0}, {3}, false},       {{1, 1, 3}, {2, 3}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(broadcasts_into(c.a, c.b), c.want) << testing::PrintToString(c.a) << " into " << testing::PrintToString(c.b);
}

// Each entry is the flat source index for one output element in row-major order. For {2,1,2} →
// {2,3,2} the middle axis adds nothing, so output (i,j,k) reads 2i+k: 0,1 three times, then 2,3
// three times. A scalar output has one element ({0}). An output with a zero dimension gives no
// indices.
TEST(BroadcastIndex, Table) {
  struct Case {
    Shape src, out;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {{3}, {2, 3}, {0, 1, 2, 0, 1, 2}},
      {{2, 1}, {2, 3}, {0, 0, 0, 1, 1, 1}},
      {{}, {2, 2}, {0, 0, 0, 0}},
      {{1}, {2, 2}, {0, 0, 0, 0}},
      {{}, {}, {0}},
      {{3}, {0, 3}, {}},
      {{1}, {0}, {}},
      {{2, 3}, {2, 3}, {0, 1, 2, 3, 4, 5}},
      {{2, 1, 2}, {2, 3, 2}, {0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3}},
      {{1, 2}, {2, 2, 2}, {0, 1, 0, 1, 0, 1, 0, 1}},
      {{3, 1}, {2, 3, 2}, {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(broadcast_index(c.src, c.out), c.want)
        << testing::PrintToString(c.src) << " -> " << testing::PrintToString(c.out);
}

// These preconditions are reported as Internal errors: the source rank must not exceed the output
// rank, and the source must broadcast into the output.
TEST(BroadcastIndex, RefusesBrokenPreconditions) {
  struct Case {
    Shape src, out;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {3}, "internal: broadcast_index: source [2, 3] has a higher rank than output [3]"},
      {{2}, {2, 3}, "internal: broadcast_index: source [2] does not broadcast to [2, 3]"},
      {{0}, {3}, "internal: broadcast_index: source [0] does not broadcast to [3]"},
  };
  for (const auto& c : cases) {
    expect_error([&] { broadcast_index(c.src, c.out); }, Error::Kind::Internal, c.text);
  }
}

}  // namespace
