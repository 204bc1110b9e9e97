#include "tasklane/src/time_functions.h"

#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace tasklane {
namespace {

TEST(TimeFunctionsTest, ToTimeValueTruncatesSecondsAndMicroseconds) {
  struct Case {
    float seconds;
    long sec;
    long usec;
  };
  const Case cases[] = {
      {5.0f, 5, 0},
      {0.3f, 0, 300000},       // 0.30000001192...: the excess below 1 us dropped
      {2.7f, 2, 700000},       // 2.70000004768...
      {0.0005f, 0, 500},       // 0.000500000023...
      {0.7f, 0, 699999},       // 0.69999998807...: just below, loses that microsecond
      {1.0e-7f, 0, 0},         // under one microsecond
      {0.0f, 0, 0},
      {-0.7f, 0, -699999},     // truncation is toward zero on both sides
      {-2.7f, -2, -700000},
      {-1.0f, -1, 0},
      {30.0f, 30, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("seconds " + std::to_string(k.seconds));
    const ACE_Time_Value tv = to_time_value(k.seconds);
    EXPECT_EQ(tv.sec(), k.sec);
    EXPECT_EQ(tv.usec(), k.usec);
  }
}

TEST(TimeFunctionsTest, ToTimeValueSaturatesOutOfRangeValues) {
  EXPECT_GT(to_time_value(std::numeric_limits<float>::infinity()).sec(), 1000000000L);
  EXPECT_LT(to_time_value(-std::numeric_limits<float>::infinity()).sec(), -1000000000L);
  EXPECT_GT(to_time_value(1.0e30f).sec(), 1000000000L);
  EXPECT_EQ(to_time_value(std::numeric_limits<float>::quiet_NaN()), ACE_Time_Value::zero);
}

TEST(TimeFunctionsTest, TimeoutsWithoutLimitAreNegativeNaNOrTooLongForADeadline) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    bool unlimited;
  };
  const Case cases[] = {
      {0.0, false},          {0.0005, false},    {30.0, false},  {kMaxTimeoutSeconds, false},
      {-0.0005, true},       {-1.0, true},       {-inf, true},   {kMaxTimeoutSeconds * 1.5, true},
      {1.0e19, true},        {inf, true},        {std::numeric_limits<double>::quiet_NaN(), true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(waits_without_limit(c.seconds), c.unlimited) << c.seconds;
  }
}

TEST(TimeFunctionsTest, SleepTakesWholeMilliseconds) {
  EXPECT_GE(test_util::time_of([] { tasklane::sleep(0.05f); }), 0.049);
  // Under 1 ms only gives up the processor; a negative pause takes none.
  EXPECT_LT(test_util::time_of([] { tasklane::sleep(0.0005f); }), 0.02);
  EXPECT_LT(test_util::time_of([] { tasklane::sleep(-5.0f); }), 0.02);
  EXPECT_LT(test_util::time_of([] { tasklane::sleep(std::numeric_limits<float>::quiet_NaN()); }), 0.02);
}

TEST(TimeFunctionsTest, SleepUntilAnEndThatIsNotInTheFutureReturnsAtOnce) {
  const time_t now = ::time(nullptr);
  EXPECT_LT(test_util::time_of([&] { sleep_until(now - 10, 0); }), 0.02);
  EXPECT_LT(test_util::time_of([&] { sleep_until(now - 1, 999999); }), 0.02);
  EXPECT_LT(test_util::time_of([&] { sleep_until(0, 0); }), 0.02);
}

TEST(TimeFunctionsTest, SleepUntilAFutureEndSleepsAtMostUntilThen) {
  // At most one second plus the microseconds; the whole seconds count from
  // the current calendar second.
  const time_t now = ::time(nullptr);
  const double elapsed = test_util::time_of([&] { sleep_until(now + 1, 0); });
  EXPECT_LT(elapsed, 1.2);
}

}  // namespace
}  // namespace tasklane
