// The checks must stay in release builds: build this test as one.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "tasklane/src/check.h"

#include <gtest/gtest.h>

namespace tasklane {
namespace {

TEST(CheckTest, PassingCheckEvaluatesItsExpressionOnceEvenWithNdebug) {
  int calls = 0;
  auto work = [&] { return ++calls > 0; };
  TASKLANE_CHECK(work());
  TASKLANE_CHECK_TEXT(work(), "some other text");
  EXPECT_EQ(calls, 2);
}

TEST(CheckDeathTest, FailedCheckPrintsItsTextFileAndLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int two = 2;
  EXPECT_DEATH(TASKLANE_CHECK(two == 3),
               "^Assertion failed: two == 3, file .*check_test\\.cpp, line [0-9]+\n");
  EXPECT_DEATH(TASKLANE_CHECK_TEXT(two == 3, "remove_queue (qe, 0, false)"),
               "^Assertion failed: remove_queue \\(qe, 0, false\\), file .*check_test\\.cpp, "
               "line [0-9]+\n");
  EXPECT_EXIT(TASKLANE_CHECK(two == 3), testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace tasklane
