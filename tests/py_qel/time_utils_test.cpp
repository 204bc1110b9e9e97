/*
 * Checks the time stamps, date texts, histogram text and peak text of py_qel. A global environment
 * sets the zone to UTC before the first test, so fixed time_t values have fixed local texts; a
 * test that changes the zone or the locale must put it back. Fixed times are checked against
 * literals, while functions that read the clock are bracketed by two clock readings. The internal
 * functions take a broken-down time, which lets a test choose the moment without touching the
 * clock.
 */
#include "py_qel/time_utils.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace py_qel {
namespace {

// Every test runs in a known time zone; POSIX zone strings need no zone files.
void use_zone(const char *tz) {
  // The last argument makes setenv replace a TZ that is already set.
  setenv("TZ", tz, 1);
  // localtime_r is not required to look at TZ again by itself, so the change has to be applied
  // here.
  tzset();
}

class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { use_zone("UTC0"); }
};
// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership of the object and deletes it.
const ::testing::Environment *const kUtc =
    ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// The broken-down UTC time of `t`, for the formatting functions.
std::tm utc(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// ---------------------------------------------------------------------------
// time_stamp

TEST(TimeStamp, FormatsLocalTimeInTwentyCharacters) {
  // 5 March is day 65 of the leap year 2004, so adding 301 days reaches day 366, 31 December.
  const struct {
    int64_t t;
    const char *text;
  } cases[] = {
      {0, "01-Jan-1970 00:00:00"},
      {1078492029, "05-Mar-2004 13:07:09"},
      {1078492029 + 86400 * 301, "31-Dec-2004 13:07:09"},
      {-30610224000LL, "01-Jan-1000 00:00:00"},  // the first second of year 1000
      {253402300799LL, "31-Dec-9999 23:59:59"},  // the last second of year 9999
      {2147483648LL, "19-Jan-2038 03:14:08"},     // past 32-bit time_t
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const time_t t = static_cast<time_t>(c.t);
    EXPECT_EQ(time_stamp(&t), c.text);
  }
}

TEST(TimeStamp, UsesEveryEnglishMonthName) {
  const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int mon = 0; mon < 12; ++mon) {
    std::tm tm{};
    // A std::tm counts years from 1900 and months from 0.
    tm.tm_year = 2004 - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = 5;
    tm.tm_hour = 13;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    EXPECT_EQ(internal::time_stamp_text(tm), std::string("05-") + names[mon] + "-2004 13:07:09");
  }
}

// The length is fixed, not the fields: year 999 is zero-filled to four digits, and year 10000
// costs the text its last seconds digit.
TEST(TimeStamp, StaysTwentyCharactersOutsideFourDigitYears) {
  const struct {
    int64_t t;
    const char *text;
  } cases[] = {
      {-30610224001LL, "31-Dec-0999 23:59:59"},
      {253402300800LL, "01-Jan-10000 00:00:0"},  // a fifth year digit pushes the seconds out
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const time_t t = static_cast<time_t>(c.t);
    EXPECT_EQ(time_stamp(&t), c.text);
  }
}

TEST(TimeStamp, UnconvertibleTimeGivesTheTemplate) {
  const time_t t = static_cast<time_t>(INT64_MAX);  // its year does not fit in an int
  EXPECT_EQ(time_stamp(&t), "dd-mmm-yyyy hh:mm:ss");
}

TEST(TimeStamp, FollowsTheLocalZone) {
  // In a POSIX zone string the offset is what must be added to local time to get UTC, so -1 means
  // one hour ahead. Summer time runs from the last Sunday in March to the last Sunday in October
  // and adds a second hour: 14:13:20 UTC becomes 16:13:20.
  use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const time_t winter = 1078492029;  // 13:07:09 UTC
  const time_t summer = 1088000000;  // 14:13:20 UTC
  const std::string w = time_stamp(&winter);
  const std::string s = time_stamp(&summer);
  // Put back before the checks; both texts are already stored, so they do not depend on the zone
  // any more.
  use_zone("UTC0");
  EXPECT_EQ(w, "05-Mar-2004 14:07:09");
  EXPECT_EQ(s, "23-Jun-2004 16:13:20");
}

TEST(TimeStamp, NowIsTheCurrentSecond) {
  const time_t before = std::time(nullptr);
  const std::string now = time_stamp();
  const time_t after = std::time(nullptr);
  EXPECT_EQ(now.size(), 20u);
  // The clock may tick between the calls, so the text may match the second read before or the one
  // read after.
  EXPECT_TRUE(now == time_stamp(&before) || now == time_stamp(&after)) << now;
}

// Each thread formats its own times while the others do the same; a shared
// conversion buffer would hand some thread another thread's date.
TEST(TimeStamp, ThreadsDoNotShareAConversionBuffer) {
  const int kThreads = 8;
  const int kRounds = 300;
  // One counter per thread. Different elements of a vector<int> may be written at the same time
  // without a lock, which would not hold for vector<bool>.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([k, &wrong] {
      // Steps of 31 days give each thread a different date, so a text from another thread cannot
      // pass as its own.
      const time_t t = 1078492029 + static_cast<time_t>(k) * 86400 * 31;
      std::tm tm{};
      gmtime_r(&t, &tm);
      // Built from a tm on this thread's stack. It can be compared with the local time_stamp only
      // because the zone is UTC.
      const std::string expected = internal::time_stamp_text(tm);
      for (int r = 0; r < kRounds; ++r)
        if (time_stamp(&t) != expected) ++wrong[k];
    });
  }
  // The counters are read only after the joins, so no thread is still writing them.
  for (std::thread &t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(wrong[k], 0) << "thread " << k;
}

// ---------------------------------------------------------------------------
// date_string and asctime_string

std::string expected_date(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

TEST(DateString, ZeroFillsMonthAndDay) {
  const struct {
    int64_t t;
    const char *text;
  } cases[] = {
      {1078492029, "20040305"},
      {0, "19700101"},
      {1078492029 + 86400 * 301, "20041231"},
      {-30610224001LL, "09991231"},  // the year is zero-filled to four digits
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::date_text(utc(static_cast<time_t>(c.t))), c.text);
  }
}

TEST(DateString, IsTodaysLocalDate) {
  const time_t before = std::time(nullptr);
  const std::string today = date_string();
  const time_t after = std::time(nullptr);
  EXPECT_EQ(today.size(), 8u);
  // Two candidates are needed in case midnight falls between the readings.
  EXPECT_TRUE(today == expected_date(before) || today == expected_date(after)) << today;
}

// The C library's asctime pads the day with a blank; this text has "05" instead. Together the rows
// cover all seven weekdays.
TEST(AsctimeString, ZeroFillsTheDayAndKeepsTheNewline) {
  const struct {
    int64_t t;
    const char *text;
  } cases[] = {
      {1078492029, "Fri Mar 05 13:07:09 2004\n"},
      {0, "Thu Jan 01 00:00:00 1970\n"},
      {1078492029 + 86400 * 2, "Sun Mar 07 13:07:09 2004\n"},
      {1078492029 + 86400 * 3, "Mon Mar 08 13:07:09 2004\n"},
      {1078492029 + 86400 * 4, "Tue Mar 09 13:07:09 2004\n"},
      {1078492029 + 86400 * 5, "Wed Mar 10 13:07:09 2004\n"},
      {1078492029 + 86400 * 8, "Sat Mar 13 13:07:09 2004\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::asctime_text(utc(static_cast<time_t>(c.t))), c.text);
  }
}

TEST(AsctimeString, IsTheCurrentTime) {
  const time_t before = std::time(nullptr);
  const std::string now = asctime_string();
  const time_t after = std::time(nullptr);
  std::tm b{}, a{};
  localtime_r(&before, &b);
  localtime_r(&after, &a);
  // 24 characters and the newline.
  EXPECT_EQ(now.size(), 25u);
  EXPECT_TRUE(now == internal::asctime_text(b) || now == internal::asctime_text(a)) << now;
}

// The names are built into the texts, so no locale's names can appear.
TEST(TimeTexts, EnglishNamesUnderAnotherLocale) {
  const char *const candidates[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8", "C.utf8"};
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char *used = nullptr;
  for (const char *name : candidates)
    if (std::setlocale(LC_ALL, name) != nullptr) {
      used = name;
      break;
    }
  if (used == nullptr) GTEST_SKIP() << "no other locale installed";
  SCOPED_TRACE(used);
  const time_t t = 1078492029 + 86400 * 301;  // December, where German and French differ
  const std::string stamp = time_stamp(&t);
  const std::string long_form = internal::asctime_text(utc(t));
  // Restored before the checks, so that later tests and any failure output run under the original
  // locale.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(stamp, "31-Dec-2004 13:07:09");
  EXPECT_EQ(long_form, "Fri Dec 31 13:07:09 2004\n");
}

// ---------------------------------------------------------------------------
// histogram_text

TEST(HistogramText, ListsNonZeroCountsWithOptionalAverageAndDeviation) {
  // Named variables because the table holds pointers to them; a null pointer leaves that part out
  // of the text.
  const double avr = 1.5;
  const double dev = 0.25;
  const double neg = -1.5;
  const double big = 123456.789;
  // An entry reads count@index, and indexes with a zero count are skipped: {0, 5, 0, 2} gives 5@1
  // and 2@3. The average takes at least six places and the deviation at least five, so 123456.789
  // is written in full as 123456.79.
  const struct {
    std::vector<uint32_t> counts;
    const double *average;
    const double *deviation;
    const char *text;
  } cases[] = {
      {{0, 5, 0, 2}, &avr, &dev, "Avr=  1.50 Dev= 0.25 ( 5@1 2@3 )"},
      {{0, 0, 0}, nullptr, nullptr, "( )"},
      {{}, nullptr, nullptr, "( )"},
      {{}, &avr, nullptr, "Avr=  1.50 ( )"},
      {{0, 0}, nullptr, &dev, "Dev= 0.25 ( )"},
      {{4294967295u, 0, 7}, nullptr, nullptr, "( 4294967295@0 7@2 )"},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}, nullptr, nullptr,
       "( 1@0 1@1 1@2 1@3 1@4 1@5 1@6 1@7 1@8 1@9 1@10 3@11 )"},
      {{0, 9}, &neg, &big, "Avr= -1.50 Dev=123456.79 ( 9@1 )"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(histogram_text(c.counts.data(), static_cast<uint32_t>(c.counts.size()), c.average,
                             c.deviation),
              c.text);
  }
}

// ---------------------------------------------------------------------------
// peak_text

struct PeakCase {
  const char *name;
  std::vector<uint16_t> values;
  uint16_t threshold;
  const char *text;
  // The largest qualifying value, or 0 when there is none.
  uint16_t maximum;
};

// 0, 1, 2, ... n - 1, with some entries replaced.
std::vector<uint16_t> ramp(int n, std::vector<std::pair<int, uint16_t>> changes = {}) {
  std::vector<uint16_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(i));
  for (const auto &c : changes) v[static_cast<size_t>(c.first)] = c.second;
  return v;
}

// An index i qualifies when its value is at least the threshold and 5 <= i <= n - 5. With n = 10
// that leaves only index 5, and with n = 9 none. A stretch runs from four places before its first
// qualifying index, the one after '@', to four places after its last. Indexes 5 and 9 share one
// stretch, 1 to 13; indexes 5 and 10 give 1 to 9 and 6 to 14, so the values at 6 to 9 are listed
// twice.
const PeakCase kPeakCases[] = {
    {"example", {1, 2, 3, 4, 5, 60, 6, 7, 8, 9, 10, 11}, 50, "@5( 2 3 4 5 60 6 7 8 9 ) ", 60},
    {"empty series", {}, 7, "No Value found above 7", 0},
    {"three values", {100, 100, 100}, 50, "No Value found above 50", 0},
    {"eight values", std::vector<uint16_t>(8, 100), 50, "No Value found above 50", 0},
    {"nine values", std::vector<uint16_t>(9, 100), 50, "No Value found above 50", 0},
    {"ten values, one candidate", std::vector<uint16_t>(10, 100), 50,
     "@5( 100 100 100 100 100 100 100 100 100 ) ", 100},
    {"candidate at n - 5 closes at the end", ramp(10, {{5, 99}}), 50,
     "@5( 1 2 3 4 99 6 7 8 9 ) ", 99},
    {"edges never qualify",
     {100, 100, 100, 100, 100, 1, 1, 1, 100, 100, 100, 100}, 50, "No Value found above 50", 0},
    {"edges are listed as neighbours",
     {100, 100, 100, 100, 100, 60, 1, 1, 100, 100, 100, 100}, 50,
     "@5( 100 100 100 100 60 1 1 100 100 ) ", 60},
    {"three between: one stretch", ramp(16, {{5, 60}, {9, 70}}), 50,
     "@5( 1 2 3 4 60 6 7 8 70 10 11 12 13 ) ", 70},
    {"four between: two stretches", ramp(16, {{5, 60}, {10, 70}}), 50,
     "@5( 1 2 3 4 60 6 7 8 9 ) @10( 6 7 8 9 70 11 12 13 14 ) ", 70},
    {"equal to the threshold qualifies", ramp(10, {{5, 50}}), 50, "@5( 1 2 3 4 50 6 7 8 9 ) ",
     50},
    {"threshold 0 takes the whole range", ramp(11), 0, "@5( 1 2 3 4 5 6 7 8 9 10 ) ", 6},
    {"compared unsigned: below", std::vector<uint16_t>(10, 30000), 40000,
     "No Value found above 40000", 0},
    {"compared unsigned: above", ramp(10, {{5, 65535}}), 40000,
     "@5( 1 2 3 4 65535 6 7 8 9 ) ", 65535},
    {"maximum of the qualifying values only", ramp(12, {{0, 900}, {6, 60}, {11, 800}}), 50,
     "@6( 2 3 4 5 60 7 8 9 10 ) ", 60},
};

TEST(PeakText, ListsStretchesAroundQualifyingValues) {
  for (const PeakCase &c : kPeakCases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no row expects, so a row expecting 0 also proves that the maximum was
    // written.
    uint16_t maximum = 12345;
    EXPECT_EQ(peak_text(c.values.data(), static_cast<uint16_t>(c.values.size()), c.threshold,
                        &maximum),
              c.text);
    EXPECT_EQ(maximum, c.maximum);
  }
}

// Uses the row that does find a peak, so there is a maximum that could have been stored.
TEST(PeakText, NullMaximumIsNotWritten) {
  const PeakCase &c = kPeakCases[0];
  EXPECT_EQ(peak_text(c.values.data(), static_cast<uint16_t>(c.values.size()), c.threshold,
                      nullptr),
            c.text);
}

TEST(PeakText, ShortSeriesReadNothingOutsideTheirValues) {
  // Exact-size heap arrays, so the address sanitizer sees any stray read.
  for (uint16_t n = 0; n <= 9; ++n) {
    SCOPED_TRACE(n);
    // With 65535 everywhere and threshold 0, each value would pass the comparison, so only the
    // index range can keep the result empty.
    std::vector<uint16_t> values(n, 65535);
    uint16_t maximum = 1;
    EXPECT_EQ(peak_text(values.data(), n, 0, &maximum), "No Value found above 0");
    EXPECT_EQ(maximum, 0);
  }
}

}  // namespace
}  // namespace py_qel
