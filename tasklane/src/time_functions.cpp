#include "tasklane/src/time_functions.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "tasklane/src/platform.h"

namespace tasklane {

namespace {

// Sleeps `msec` milliseconds; 0 or less only yields. Long pauses are taken
// in pieces that fit the platform call.
void sleep_whole_msec(int64_t msec) {
  if (msec <= 0) {
    platform::sleep_msec(0);
    return;
  }
  constexpr int64_t kPiece = 1000LL * 1000 * 1000;  // about 11.6 days
  while (msec > 0) {
    const int64_t piece = msec < kPiece ? msec : kPiece;
    platform::sleep_msec(static_cast<unsigned>(piece));
    msec -= piece;
  }
}

// Whole milliseconds of `tv`, as ACE_Time_Value::msec counts them, signed;
// a value beyond the range of int64_t milliseconds saturates.
int64_t whole_msec(const ACE_Time_Value &tv) {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000 - 1;
  const int64_t sec = static_cast<int64_t>(tv.sec());
  if (sec > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (sec < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return sec * 1000 + tv.usec() / 1000;
}

}  // namespace

ACE_Time_Value to_time_value(float seconds) {
  if (std::isnan(seconds)) return ACE_Time_Value::zero;
  // Saturate instead of converting an out-of-range float to an integer.
  constexpr double kLimit = 9.0e15;
  const double s = static_cast<double>(seconds);
  if (s >= kLimit) return ACE_Time_Value(static_cast<time_t>(kLimit), 0);
  if (s <= -kLimit) return ACE_Time_Value(-static_cast<time_t>(kLimit), 0);

  const time_t whole = static_cast<time_t>(s);  // truncates toward zero
  const double fraction = s - static_cast<double>(whole);
  const suseconds_t usec = static_cast<suseconds_t>(fraction * static_cast<double>(1000000.0f));
  return ACE_Time_Value(whole, usec);
}

void sleep(float seconds) { sleep_whole_msec(whole_msec(to_time_value(seconds))); }

void sleep_until(time_t end_time, long usec) {
  const time_t now = ::time(nullptr);
  if (end_time <= now) return;
  sleep_whole_msec(whole_msec(ACE_Time_Value(end_time - now, usec)));
}

}  // namespace tasklane
