// String and number helpers with which the client/server layer builds its
// texts: concatenation by value, ASCII case changes, integers to text with
// width, base, fill and grouping, text to numbers with base prefixes and
// decimal multipliers, and a fixed-point format.
//
// Thread-safety: free functions without state; any thread may call them.
// Functions that take a character pointer change only that caller's text.
#ifndef PY_QEL_STRING_UTILS_H_
#define PY_QEL_STRING_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace py_qel {

// Concatenation: the first text followed by the second, both taken by value.
// Requires: a character pointer is not null and is NUL-terminated.
std::string operator+(std::string a, std::string b);
std::string operator+(std::string a, const char *b);
std::string operator+(const char *a, std::string b);

// Changes 'A' to 'Z' into 'a' to 'z' in place; returns the length of `s`.
std::string::size_type lower_case(std::string &s);

// Compares lower-cased copies of `s` and `t` byte by byte (unsigned):
// -1 when s sorts first, 1 when t does, 0 when they are equal. A text that
// is a prefix of the other sorts first. Neither argument is changed.
// Requires: `t` is not null.
int compare_nocase(const std::string &s, const char *t);

// Change the ASCII letters of a NUL-terminated text in place and return the
// same pointer; bytes above 127 and non-letters stay as they are.
char *to_upper(char *s);
char *to_lower(char *s);

// The value in `base` (2 to 36, lower-case letters above 9; any other base
// is taken as 10), right-aligned with `fill` to at least `width` characters,
// with a blank in front of every group of `group` characters counted from
// the right when `group` is above 0, and "0b" or "0x" in front for base 2
// or 16. A negative signed value gets a '-' in base 10; in other bases it is
// written as its 32-bit two's complement (its 64-bit one when a long does
// not fit in 32 bits). Plain decimal is (value, 1, 10, ' ', -1).
std::string number_to_string(int value, int width, int base, char fill, int group);
std::string number_to_string(unsigned int value, int width, int base, char fill, int group);
std::string number_to_string(long value, int width, int base, char fill, int group);
std::string number_to_string(unsigned long value, int width, int base, char fill, int group);

// Reads a 32-bit number after removing every blank and comma. A text of
// more than two characters that begins with '0' may choose its reading with
// its second character (either case): b base 2, d base 10, x base 16, and
// k, m, g base 10 times 1000, 1000000, 1000000000. Anything else is read in
// base 10. Reading stops at the first character that is not a digit; no
// digit gives 0, a value beyond 32 bits gives 4294967295, and the
// multiplication wraps modulo 2 to the 32nd.
uint32_t string_to_number(std::string text);

// The text read as a floating-point number, as atof reads it.
double string_to_double(std::string text);

// True when string_to_number of the text is not 0.
bool string_to_bool(std::string text);

// 0 for exactly "TT_EM", 1 for exactly "TT_HD", 255 for anything else.
unsigned char tt_code_from_string(std::string text);

// The value as printf's "%#<width>.<precision>f" writes it: at least `width`
// characters, `precision` decimals, always a decimal point.
std::string format_fixed(double value, int precision, int width);

}  // namespace py_qel

#endif  // PY_QEL_STRING_UTILS_H_
