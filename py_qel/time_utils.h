// Time, date and statistics texts of the client/server layer: the log file's
// time stamp, the date in its file names, the long asctime form, and one-line
// summaries of a table of counts and of the peaks of a series of values.
//
// Thread-safety: free functions without state; any thread may call them.
// Times are converted with the re-entrant local-time conversion, so threads
// never share a result buffer. Month and weekday names are always the English
// abbreviations, whatever the process's locale.
#ifndef PY_QEL_TIME_UTILS_H_
#define PY_QEL_TIME_UTILS_H_

#include <cstdint>
#include <ctime>
#include <string>

namespace py_qel {

// The local time of `*t` (of now when `t` is null) as the 20 characters
// "dd-mmm-yyyy hh:mm:ss", e.g. "05-Mar-2004 13:07:09"; the text
// "dd-mmm-yyyy hh:mm:ss" itself when the time cannot be converted.
std::string time_stamp(const time_t *t = nullptr);

// Today's local date as eight digits YYYYMMDD, e.g. "20040305".
std::string date_string();

// The current local time in asctime's long form with the day of the month
// zero-filled, newline included: "Fri Mar 05 13:07:09 2004\n". Empty when
// the time cannot be converted.
std::string asctime_string();

// "Avr=" and the average (two decimals, six columns) and a blank when
// `average` is not null, "Dev=" and the deviation (two decimals, five
// columns) and a blank when `deviation` is not null, then "(", a blank, the
// count, "@" and the index for every non-zero count, and " )".
// Requires: `counts` holds `n` entries.
std::string histogram_text(const uint32_t *counts, uint32_t n, const double *average,
                           const double *deviation);

// Lists the stretches of `values` around each value of at least `threshold`
// that has four values before it and four after it: "@", its index, "( ",
// the four values before it, then every value up to the fourth after the
// last such value of the stretch, and ") ". Gives "No Value found above "
// and the threshold when nothing qualifies. Stores the largest qualifying
// value (0 when none) through `maximum` when that is not null.
// Requires: `values` holds `n` entries.
std::string peak_text(const uint16_t *values, uint16_t n, uint16_t threshold, uint16_t *maximum);

namespace internal {

// The formatting behind the functions above, from a broken-down local time;
// separate so that the tests can give any date.
std::string time_stamp_text(const std::tm &tm);
std::string date_text(const std::tm &tm);
std::string asctime_text(const std::tm &tm);

}  // namespace internal

}  // namespace py_qel

#endif  // PY_QEL_TIME_UTILS_H_
