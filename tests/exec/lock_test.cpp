#include "exec/lock.h"

#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "errors.h"

namespace {

using quorvel::testing::expect_error;
using quorvel::error::Error;
using quorvel::exec::lock::PoisonMutex;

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

}  // namespace
