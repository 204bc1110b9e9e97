// Time conversion and sleeps of the toolkit: seconds given as a float become
// ACE time values, and pauses are taken in whole milliseconds.
// Thread-safety: free functions without shared state; any thread may call.
#ifndef TASKLANE_SRC_TIME_FUNCTIONS_H_
#define TASKLANE_SRC_TIME_FUNCTIONS_H_

#include <ctime>

#include <ace/Time_Value.h>

namespace tasklane {

// The duration `seconds` as an ACE_Time_Value: whole seconds truncated toward
// zero, microseconds = the fraction times 1000000.0, truncated toward zero.
// Callers holding a double narrow it to float, so the conversion works on the
// nearest float value (0.3f gives 0 s 300000 us, 0.7f gives 0 s 699999 us).
// Values beyond the range of whole seconds saturate; NaN gives zero.
ACE_Time_Value to_time_value(float seconds);

// Sleeps the whole milliseconds of to_time_value(seconds); under 1 ms (and
// any negative value) only gives up the processor.
void sleep(float seconds);

// Sleeps until `end_time` (calendar seconds, as time(NULL) counts them) plus
// `usec` microseconds. Returns at once when `end_time` is not in the future.
void sleep_until(time_t end_time, long usec);

}  // namespace tasklane

#endif  // TASKLANE_SRC_TIME_FUNCTIONS_H_
