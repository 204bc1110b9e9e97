#include "py_qel/time_utils.h"

#include <cstdio>

#include "py_qel/string_utils.h"

namespace py_qel {

namespace {

// What time_stamp gives for a time that has no local-time form.
const char kStampTemplate[] = "dd-mmm-yyyy hh:mm:ss";
const std::string::size_type kStampLength = sizeof kStampTemplate - 1;

// English abbreviations, so that no locale can change the texts.
const char *month_name(int mon) {
  static const char *const kNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return (mon >= 0 && mon < 12) ? kNames[mon] : "???";
}

const char *weekday_name(int wday) {
  static const char *const kNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return (wday >= 0 && wday < 7) ? kNames[wday] : "???";
}

// The calendar year of a broken-down time; tm_year may be as large as int
// allows, so the sum is taken in a wider type.
long full_year(const std::tm &tm) { return static_cast<long>(tm.tm_year) + 1900L; }

// Converts `t` to local time in `out` without touching any shared buffer.
bool to_local(time_t t, std::tm *out) { return localtime_r(&t, out) != nullptr; }

std::string decimal(unsigned long value) { return number_to_string(value, 1, 10, ' ', -1); }

}  // namespace

namespace internal {

std::string time_stamp_text(const std::tm &tm) {
  // Day, month, year, time and a closing period, of which the first 20
  // characters are kept, so the period always falls away. Four digits of
  // year at least keep the stamp at 20 characters for every year.
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, "%02d-%s-%04ld %02d:%02d:%02d.", tm.tm_mday,
                              month_name(tm.tm_mon), full_year(tm), tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
  if (n < 0) return kStampTemplate;
  std::string text(buf);
  if (text.size() > kStampLength) text.resize(kStampLength);
  return text;
}

std::string date_text(const std::tm &tm) {
  return number_to_string(full_year(tm), 4, 10, '0', -1) +
         number_to_string(tm.tm_mon + 1, 2, 10, '0', -1) +
         number_to_string(tm.tm_mday, 2, 10, '0', -1);
}

std::string asctime_text(const std::tm &tm) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04ld\n",
                              weekday_name(tm.tm_wday), month_name(tm.tm_mon), tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec, full_year(tm));
  if (n < 0) return std::string();
  return std::string(buf);
}

}  // namespace internal

std::string time_stamp(const time_t *t) {
  std::tm tm{};
  if (!to_local(t != nullptr ? *t : std::time(nullptr), &tm)) return kStampTemplate;
  return internal::time_stamp_text(tm);
}

std::string date_string() {
  std::tm tm{};
  if (!to_local(std::time(nullptr), &tm)) return "00000000";
  return internal::date_text(tm);
}

std::string asctime_string() {
  std::tm tm{};
  if (!to_local(std::time(nullptr), &tm)) return std::string();
  return internal::asctime_text(tm);
}

std::string histogram_text(const uint32_t *counts, uint32_t n, const double *average,
                           const double *deviation) {
  std::string text;
  if (average != nullptr) text += "Avr=" + format_fixed(*average, 2, 6) + " ";
  if (deviation != nullptr) text += "Dev=" + format_fixed(*deviation, 2, 5) + " ";
  text += "(";
  for (uint32_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    text += " " + decimal(counts[i]) + "@" + decimal(i);
  }
  text += " )";
  return text;
}

std::string peak_text(const uint16_t *values, uint16_t n, uint16_t threshold, uint16_t *maximum) {
  std::string text;
  unsigned to_list = 0;  // values still to list in the open stretch
  uint16_t peak = 0;
  for (unsigned i = 0; i < n; ++i) {
    // Four values must stand before and after a candidate: 4 < i < n - 4,
    // written so that no bound goes below zero for short series.
    const bool qualifies = i > 4 && i + 4 < n && values[i] >= threshold;
    if (qualifies) {
      if (to_list == 0) {
        text += "@" + decimal(i) + "( ";
        for (unsigned j = i - 4; j < i; ++j) text += decimal(values[j]) + " ";
      }
      to_list = 5;
      if (values[i] > peak) peak = values[i];
    }
    if (to_list > 0) {
      text += decimal(values[i]) + " ";
      if (--to_list == 0) text += ") ";
    }
  }
  if (text.empty()) text = "No Value found above " + decimal(threshold);
  if (maximum != nullptr) *maximum = peak;
  return text;
}

}  // namespace py_qel
