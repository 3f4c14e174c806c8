/*
 * Covers the two ways to fail: a check prints its expression and aborts, while fatal exits with
 * its status or, as long as a FatalScope lives, throws it as a FatalError.
 */
#include "fatal.h"

#include <gtest/gtest.h>

#include "check.h"

namespace oc {
namespace {

TEST(Check, FailurePrintsTheExpressionAndAborts) {
  int x = 1;
  EXPECT_DEATH(OC_CHECK(x == 2), "fatal_test.cpp:[0-9]+: Assertion `x == 2' failed.");
  EXPECT_DEATH(OC_CHECK_AT("src/grid/tree.h", 123, x < 0),
               "^src/grid/tree.h:123: Assertion `x < 0' failed.\n");
  OC_CHECK(x == 1);  // holds: nothing happens
}

TEST(Fatal, ExitsWithTheStatusOutsideACommand) {
  EXPECT_EXIT(fatal(1, "restore(): error: %s\n", "expecting header"),
              testing::ExitedWithCode(1), "^restore\\(\\): error: expecting header\n$");
}

TEST(Fatal, ThrowsInsideACommandAndScopesNest) {
  EXPECT_FALSE(fatal_throws());
  {
    FatalScope outer;
    {
      FatalScope inner;
      try {
        fatal(3, "bad camera\n");
        FAIL() << "fatal returned";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.status, 3);
      }
    }
    // The inner scope's end must bring back the outer state; a plain flag cleared by each
    // destructor would fail here.
    EXPECT_TRUE(fatal_throws());
  }
  EXPECT_FALSE(fatal_throws());
}

}  // namespace
}  // namespace oc
