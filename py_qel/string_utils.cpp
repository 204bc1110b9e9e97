#include "py_qel/string_utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace py_qel {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A base without a digit set (below 2, above 36) is taken as 10.
int valid_base(int base) { return (base < 2 || base > 36) ? 10 : base; }

// Renders `magnitude` (with a '-' in front when `negative`) padded, grouped
// and prefixed as number_to_string describes.
// Requires: `base` is from 2 to 36 (see valid_base).
std::string format_integer(uint64_t magnitude, bool negative, int width, int base, char fill,
                           int group) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[magnitude % static_cast<unsigned>(base)]);
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (negative) digits.insert(digits.begin(), '-');
  if (width > 0 && digits.size() < static_cast<std::string::size_type>(width))
    digits.insert(digits.begin(), static_cast<std::string::size_type>(width) - digits.size(), fill);

  std::string text;
  if (group > 0) {
    // Walk from the right: a blank goes in front of every group-th character
    // and in front of the leftmost one, never twice in front of the same one.
    const std::string::size_type g = static_cast<std::string::size_type>(group);
    const std::string::size_type len = digits.size();
    text.reserve(len + len / g + 1);
    for (std::string::size_type i = 0; i < len; ++i) {
      const std::string::size_type k = len - i;  // position counted from the right, from 1
      if (i == 0 || k % g == 0) text += ' ';
      text += digits[i];
    }
  } else {
    text = std::move(digits);
  }

  if (base == 2) return "0b" + text;
  if (base == 16) return "0x" + text;
  return text;
}

// Reads an unsigned number the way a 32-bit strtoul does: a value beyond 32
// bits gives 4294967295, and a leading '-' negates the value modulo 2 to the
// 32nd when the digits themselves fit in 32 bits.
uint32_t read_u32(const char *text, int base) {
  const char *p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = (*p == '-');
  const int saved_errno = errno;
  errno = 0;
  const unsigned long long v = std::strtoull(text, nullptr, base);
  const bool overflow = (errno == ERANGE);
  errno = saved_errno;
  if (overflow) return UINT32_MAX;
  const unsigned long long magnitude = negative ? 0ULL - v : v;
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  const uint32_t m = static_cast<uint32_t>(magnitude);
  return negative ? 0u - m : m;
}

}  // namespace

std::string operator+(std::string a, std::string b) {
  a.append(b);
  return a;
}

std::string operator+(std::string a, const char *b) {
  a.append(b);
  return a;
}

std::string operator+(const char *a, std::string b) {
  b.insert(0, a);
  return b;
}

std::string::size_type lower_case(std::string &s) {
  for (char &c : s) c = ascii_lower(c);
  return s.size();
}

int compare_nocase(const std::string &s, const char *t) {
  const std::string::size_type tlen = std::char_traits<char>::length(t);
  const std::string::size_type n = s.size() < tlen ? s.size() : tlen;
  for (std::string::size_type i = 0; i < n; ++i) {
    const unsigned char a = static_cast<unsigned char>(ascii_lower(s[i]));
    const unsigned char b = static_cast<unsigned char>(ascii_lower(t[i]));
    if (a < b) return -1;
    if (a > b) return 1;
  }
  if (s.size() < tlen) return -1;
  if (s.size() > tlen) return 1;
  return 0;
}

char *to_upper(char *s) {
  for (char *p = s; *p != '\0'; ++p) *p = ascii_upper(*p);
  return s;
}

char *to_lower(char *s) {
  for (char *p = s; *p != '\0'; ++p) *p = ascii_lower(*p);
  return s;
}

std::string number_to_string(int value, int width, int base, char fill, int group) {
  base = valid_base(base);
  if (value < 0 && base == 10)
    return format_integer(0ULL - static_cast<uint64_t>(static_cast<int64_t>(value)), true, width,
                          base, fill, group);
  return format_integer(static_cast<uint32_t>(value), false, width, base, fill, group);
}

std::string number_to_string(unsigned int value, int width, int base, char fill, int group) {
  base = valid_base(base);
  return format_integer(value, false, width, base, fill, group);
}

std::string number_to_string(long value, int width, int base, char fill, int group) {
  base = valid_base(base);
  if (value < 0 && base == 10)
    return format_integer(0ULL - static_cast<uint64_t>(value), true, width, base, fill, group);
  // A negative value that fits in 32 bits keeps its 32-bit two's complement;
  // only a larger one needs all 64 bits.
  if (value < 0 && value >= INT32_MIN)
    return format_integer(static_cast<uint32_t>(value), false, width, base, fill, group);
  return format_integer(static_cast<uint64_t>(value), false, width, base, fill, group);
}

std::string number_to_string(unsigned long value, int width, int base, char fill, int group) {
  base = valid_base(base);
  return format_integer(value, false, width, base, fill, group);
}

uint32_t string_to_number(std::string text) {
  std::string t;
  t.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != ',') t += c;

  int base = 10;
  uint32_t multiplier = 1;
  std::string::size_type start = 0;
  if (t.size() > 2 && t[0] == '0') {
    start = 2;
    switch (ascii_lower(t[1])) {
      case 'b': base = 2; break;
      case 'd': base = 10; break;
      case 'x': base = 16; break;
      case 'k': multiplier = 1000u; break;
      case 'm': multiplier = 1000000u; break;
      case 'g': multiplier = 1000000000u; break;
      default: start = 0; break;
    }
  }
  // The product wraps in 32 bits, like the multipliers always have.
  return read_u32(t.c_str() + start, base) * multiplier;
}

double string_to_double(std::string text) { return std::atof(text.c_str()); }

bool string_to_bool(std::string text) { return string_to_number(std::move(text)) != 0; }

unsigned char tt_code_from_string(std::string text) {
  if (text == "TT_EM") return 0;
  if (text == "TT_HD") return 1;
  return 255;
}

std::string format_fixed(double value, int precision, int width) {
  // Width and precision go in as arguments, so no value of theirs can make
  // a malformed format; the result is sized from a first, counting pass.
  const int n = std::snprintf(nullptr, 0, "%#*.*f", width, precision, value);
  if (n <= 0) return std::string();
  std::string text(static_cast<std::string::size_type>(n) + 1, '\0');
  std::snprintf(&text[0], text.size(), "%#*.*f", width, precision, value);
  text.resize(static_cast<std::string::size_type>(n));
  return text;
}

}  // namespace py_qel
