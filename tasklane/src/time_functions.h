// Time conversion and sleeps of the toolkit: seconds given as a float become
// ACE time values, and pauses are taken in whole milliseconds.
// Thread-safety: free functions without shared state; any thread may call.
#ifndef TASKLANE_SRC_TIME_FUNCTIONS_H_
#define TASKLANE_SRC_TIME_FUNCTIONS_H_

#include <ctime>

#include <ace/Time_Value.h>

namespace tasklane {

// Timeouts without limit. Wherever the toolkit and the library take a
// timeout in seconds, a negative one waits without limit. So does one above
// kMaxTimeoutSeconds, +inf among them: a deadline that far ahead would not
// fit the clocks' arithmetic. NaN counts as negative and so waits without
// limit as well. As a heartbeat interval each of these means no ticks.
constexpr double kMaxTimeoutSeconds = 1.0e9;  // about 31.7 years

// True when a timeout of `seconds` waits without limit: negative, NaN, or
// above kMaxTimeoutSeconds.
inline bool waits_without_limit(double seconds) {
  return !(seconds >= 0.0 && seconds <= kMaxTimeoutSeconds);
}

// The duration `seconds` as an ACE_Time_Value: whole seconds truncated toward
// zero, microseconds = the fraction times 1000000.0, truncated toward zero.
// Callers holding a double narrow it to float, so the conversion works on the
// nearest float value (0.3f gives 0 s 300000 us, 0.7f gives 0 s 699999 us).
// Values beyond the range of whole seconds saturate; NaN gives zero.
ACE_Time_Value to_time_value(float seconds);

// Sleeps the whole milliseconds of to_time_value(seconds); under 1 ms (and
// any negative value, and NaN) only gives up the processor; +inf sleeps for
// good.
void sleep(float seconds);

// Sleeps until `end_time` (calendar seconds, as time(NULL) counts them) plus
// `usec` microseconds. Returns at once when `end_time` is not in the future.
void sleep_until(time_t end_time, long usec);

}  // namespace tasklane

#endif  // TASKLANE_SRC_TIME_FUNCTIONS_H_
