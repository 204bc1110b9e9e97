/*
 * Checks the text and number helpers of py_qel against tables of literal inputs and expected
 * results. Most tests walk a table and put the row's text in a SCOPED_TRACE, so a failed EXPECT
 * names its row and the remaining rows still run. Two tables are shared: the integer rows go
 * through the int and the long form of number_to_string, and both they and the parse rows run
 * again under another locale. A row added to either table must therefore hold in each of those
 * runs. The larger literals need a 64-bit long.
 */
#include "py_qel/string_utils.h"

#include <clocale>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace py_qel {
namespace {

// ---------------------------------------------------------------------------
// number_to_string

struct IntCase {
  // Held as long so that one row serves both forms. The int test casts it down, so a value here
  // has to fit in a signed 32-bit int.
  long value;
  // The least number of places, counting a minus sign but not the 0x or 0b prefix: 255 with width
  // 4 and fill '0' gives 0x00ff, and -12 with width 5 gets three fill characters.
  int width;
  int base;
  char fill;
  // Places per group, counted from the right after the fill is added, with a blank in front of
  // each group. 1234567 in threes starts with a blank because the leading "1" is a group too. Both
  // 0 and -1 leave the text ungrouped.
  int group;
  const char *text;
};

// Bases 16 and 2 write a prefix, bases 8 and 36 do not. A minus sign appears in base 10 only: -8
// in base 8 is written as the digits of 4294967296 - 8 = 4294967288.
const IntCase kSignedCases[] = {
    {0, 1, 10, ' ', -1, "0"},
    {255, 1, 16, ' ', -1, "0xff"},
    {255, 4, 16, '0', -1, "0x00ff"},
    {5, 1, 2, ' ', -1, "0b101"},
    {-12, 1, 10, ' ', -1, "-12"},
    {-12, 5, 10, ' ', -1, "  -12"},
    {-12, 5, 10, '0', -1, "00-12"},  // the fill goes in front of the sign
    {42, 1, 8, ' ', -1, "52"},
    {35, 1, 36, ' ', -1, "z"},
    {1234567, 1, 10, ' ', 3, " 1 234 567"},
    {123456, 1, 10, ' ', 3, " 123 456"},
    {7, 1, 10, ' ', 3, " 7"},
    {42, 6, 10, '0', 3, " 000 042"},  // fill characters are grouped like digits
    {255, 4, 16, '0', 2, "0x 00 ff"},
    {12345, 1, 10, ' ', 0, "12345"},  // no grouping for 0
    {12345, 3, 10, '*', -1, "12345"},  // never cut to the width
    {12345, -3, 10, '*', -1, "12345"},
    {-1, 1, 16, ' ', -1, "0xffffffff"},  // 32-bit two's complement
    {-2, 1, 2, ' ', -1, "0b11111111111111111111111111111110"},
    {-8, 1, 8, ' ', -1, "37777777770"},
    {2147483647, 1, 10, ' ', -1, "2147483647"},
    {-2147483647 - 1, 1, 10, ' ', -1, "-2147483648"},
    {-2147483647 - 1, 1, 16, ' ', -1, "0x80000000"},
};

TEST(NumberToString, IntFormatsWithWidthBaseFillAndGroup) {
  for (const IntCase &c : kSignedCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_to_string(static_cast<int>(c.value), c.width, c.base, c.fill, c.group),
              c.text);
  }
}

// The negative rows matter most here: a long of -1 must still give eight f digits, not sixteen,
// because the value fits in 32 bits.
TEST(NumberToString, LongGivesTheSameTextsAsIntWithin32Bits) {
  for (const IntCase &c : kSignedCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_to_string(c.value, c.width, c.base, c.fill, c.group), c.text);
  }
}

// -4294967296 does not fit in 32 bits, so its base 16 text is the whole 64-bit pattern. INT64_MIN
// has no positive counterpart in a long, so a plain negation before taking its digits would
// overflow.
TEST(NumberToString, LongBeyond32BitsKeepsEveryDigit) {
  const struct {
    long value;
    int base;
    const char *text;
  } cases[] = {
      {4294967296L, 10, "4294967296"},
      {-4294967296L, 10, "-4294967296"},
      {-4294967296L, 16, "0xffffffff00000000"},
      {INT64_MIN, 10, "-9223372036854775808"},
      {INT64_MAX, 16, "0x7fffffffffffffff"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_to_string(c.value, 1, c.base, ' ', -1), c.text);
  }
}

TEST(NumberToString, UnsignedWritesTheFullValue) {
  EXPECT_EQ(number_to_string(4294967295u, 1, 10, ' ', -1), "4294967295");
  EXPECT_EQ(number_to_string(4294967295u, 1, 16, ' ', -1), "0xffffffff");
  // Zero still has one digit of its own; the fill supplies the other two places.
  EXPECT_EQ(number_to_string(0u, 3, 2, '0', -1), "0b000");
  EXPECT_EQ(number_to_string(18446744073709551615UL, 1, 10, ' ', -1), "18446744073709551615");
  EXPECT_EQ(number_to_string(18446744073709551615UL, 1, 16, ' ', 4),
            "0x ffff ffff ffff ffff");
}

TEST(NumberToString, BaseOutsideTheDigitRangeIsReadAsDecimal) {
  // 1 and 37 are the direct neighbours of the valid range 2 to 36; the others lie further out on
  // both sides.
  for (int base : {-16, 0, 1, 37, 1000}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(number_to_string(255, 1, base, ' ', -1), "255");
    EXPECT_EQ(number_to_string(-255, 1, base, ' ', -1), "-255");
    EXPECT_EQ(number_to_string(255u, 1, base, ' ', -1), "255");
  }
}

TEST(NumberToString, WideWidthIsWrittenWhole) {
  // A width beyond the usual 79 characters must not overrun anything.
  const std::string text = number_to_string(1, 500, 16, '0', 1);
  // Two prefix characters, then 500 groups of one blank and one digit: 2 + 2 * 500 = 1002.
  EXPECT_EQ(text.size(), 2u + 2u * 500u);
  EXPECT_EQ(text.substr(0, 4), "0x 0");
  EXPECT_EQ(text.substr(text.size() - 2), " 1");
}

// ---------------------------------------------------------------------------
// string_to_number

struct ParseCase {
  const char *text;
  uint32_t value;
};

// Two kinds of overflow behave differently. Digits that exceed 32 bits stop at 4294967295, while
// the product with a multiplier wraps: "0g5" gives 5000000000 - 4294967296 = 705032704, and
// "0k4294968" gives 4294968000 - 4294967296 = 704. "0k4294967" is the largest k value that still
// fits.
const ParseCase kParseCases[] = {
    // blanks and commas are removed wherever they stand
    {"1,234", 1234},
    {"1, 234", 1234},
    {" 1 2 , 3 ", 123},
    {"0 x 1F", 31},
    {",,,", 0},
    // every prefix, either case
    {"0x1F", 31},
    {"0X1f", 31},
    {"0b101", 5},
    {"0B101", 5},
    {"0d12", 12},
    {"0D12", 12},
    {"0k5", 5000},
    {"0K5", 5000},
    {"0m2", 2000000},
    {"0M2", 2000000},
    {"0g3", 3000000000u},
    {"0G1", 1000000000u},
    // the multipliers wrap in 32 bits
    {"0g5", static_cast<uint32_t>(5000000000ULL % 4294967296ULL)},
    {"0k4294967", static_cast<uint32_t>(4294967000ULL)},
    {"0k4294968", static_cast<uint32_t>(4294968000ULL % 4294967296ULL)},
    {"0m4294967295", static_cast<uint32_t>((4294967295ULL * 1000000ULL) % 4294967296ULL)},
    // two characters or fewer, or no rule: the whole text in base 10
    {"0x", 0},
    {"08", 8},
    {"0", 0},
    {"7", 7},
    {"0q7", 0},
    {"0xx", 0},
    {"0b", 0},
    {"0b2", 0},  // reading stops at the first non-digit
    {"0b1012", 5},
    {"12abc", 12},
    {"", 0},
    {"abc", 0},
    {"0123", 123},
    // beyond 32 bits
    {"4294967295", 4294967295u},
    {"4294967296", 4294967295u},
    {"99999999999999999999999", 4294967295u},
    {"0xFFFFFFFF", 4294967295u},
    {"0x100000000", 4294967295u},
    // a 32-bit reading of a sign: the value negated modulo 2 to the 32nd
    {"-5", 4294967291u},
    {"-4294967295", 1},
    {"-4294967296", 4294967295u},
    {"+12", 12},
};

TEST(StringToNumber, ReadsPrefixesMultipliersAndLimits) {
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_to_number(c.text), c.value);
  }
}

// The result follows the wrapped number, not the look of the text: 536870912 * 1000 is exactly 125
// times 2^32, so a text with non-zero digits still reads as false.
TEST(StringToNumber, StringToBoolIsNonZero) {
  const struct {
    const char *text;
    bool value;
  } cases[] = {{"1", true},     {"0", false},    {"", false},
               {"yes", false},  {"0x10", true},  {"0g0", false},
               {"0k536870912", false}};  // 2^29 times 1000 wraps to 0
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_to_bool(c.text), c.value);
  }
}

// Unlike string_to_number, a comma or an inner blank ends the number here, so "1,5" is 1.0 and not
// 15.
TEST(StringToDouble, ReadsLikeAtofWithoutRemovingCharacters) {
  EXPECT_DOUBLE_EQ(string_to_double("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(string_to_double("  -2.25e2"), -225.0);
  EXPECT_DOUBLE_EQ(string_to_double("1,5"), 1.0);
  EXPECT_DOUBLE_EQ(string_to_double("1 5"), 1.0);
  EXPECT_DOUBLE_EQ(string_to_double("x"), 0.0);
}

// ---------------------------------------------------------------------------
// case helpers

TEST(CompareNocase, OrdersLowerCasedBytes) {
  // The bytes behind the bracket rows are 'Z' 90, '[' 91, 'a' 97 and 'z' 122. Lower-casing moves
  // "Z" from just below '[' to well above it. As a signed char, \xe9 would be -23 and sort before
  // 'a'; unsigned it is 233.
  const struct {
    const char *s;
    const char *t;
    // Exactly -1, 0 or 1: the check uses EXPECT_EQ, so another value of the right sign fails.
    int result;
  } cases[] = {
      {"abc", "abc", 0},
      {"ABC", "abc", 0},
      {"abc", "ABD", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},  // a prefix sorts first
      {"abc", "ab", 1},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"[", "a", -1},  // '[' follows 'Z' but precedes 'a'
      {"Z", "[", 1},   // ...so only lower-cased copies order like this
      {"\xe9", "a", 1},  // bytes compare unsigned
      {"\xc9", "\xe9", -1},  // and non-ASCII letters keep their case
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.s) + " vs " + c.t);
    EXPECT_EQ(compare_nocase(c.s, c.t), c.result);
  }
}

TEST(CompareNocase, LeavesItsArgumentsAlone) {
  const std::string s = "MiXeD";
  const char t[] = "mIxEd";
  EXPECT_EQ(compare_nocase(s, t), 0);
  EXPECT_EQ(s, "MiXeD");
  EXPECT_STREQ(t, "mIxEd");
}

TEST(CaseChanges, TouchOnlyAsciiLetters) {
  // '@', '[', '`' and '{' sit directly beside the ASCII letter ranges, so a bound that is off by
  // one shows up. The text is changed in place, which is why it is a writable array and not a
  // literal.
  char up[] = "aZz09 _@[`{\xe9\xc9~";
  EXPECT_EQ(to_upper(up), up);
  EXPECT_STREQ(up, "AZZ09 _@[`{\xe9\xc9~");
  char down[] = "AzZ09 _@[`{\xe9\xc9~";
  EXPECT_EQ(to_lower(down), down);
  EXPECT_STREQ(down, "azz09 _@[`{\xe9\xc9~");

  std::string s("Hello WORLD \xc9!");
  // Appended on its own because += with a literal would stop at the NUL. The letters behind it
  // prove that lower_case works by the string's length.
  s.push_back('\0');
  s += "XY";
  EXPECT_EQ(lower_case(s), s.size());
  // The explicit length 17 (14 + 1 + 2) keeps the embedded NUL and the two letters after it in the
  // expected string.
  EXPECT_EQ(s, std::string("hello world \xc9!\0xy", 17));
}

// ---------------------------------------------------------------------------
// concatenation, codes, fixed format

TEST(Concatenation, JoinsEveryPairingOfStringAndPointer) {
  const std::string a = "ab";
  EXPECT_EQ(a + std::string("cd"), "abcd");
  EXPECT_EQ(a + "cd", "abcd");
  EXPECT_EQ("cd" + a, "cdab");
  EXPECT_EQ(std::string() + "", "");
  // Joining must leave the left operand unchanged.
  EXPECT_EQ(a, "ab");
}

TEST(TtCode, MatchesOnlyTheExactNames) {
  const struct {
    const char *text;
    // 255 stands for no match; a difference in case or one extra blank is enough to get it.
    unsigned char code;
  } cases[] = {{"TT_EM", 0}, {"TT_HD", 1}, {"tt_em", 255}, {"tt_hd", 255}, {"TT_EM ", 255},
               {" TT_HD", 255}, {"TT_E", 255}, {"", 255}, {"TT_XX", 255}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tt_code_from_string(c.text), c.code);
  }
}

TEST(FormatFixed, PrintsWithAlternateFlagWidthAndPrecision) {
  const struct {
    double value;
    // Precision comes before width in both the table and the call, the reverse of their order in a
    // printf format.
    int precision;
    int width;
    const char *text;
  } cases[] = {
      {1.5, 2, 6, "  1.50"},
      {0.25, 2, 5, " 0.25"},
      {3.14159, 3, 10, "     3.142"},
      {-1.5, 2, 6, " -1.50"},
      {2.0, 0, 1, "2."},  // always a decimal point
      {2.0, 0, 0, "2."},
      {123456.789, 2, 6, "123456.79"},  // never cut to the width
      {1.5, 2, -7, "1.50   "},  // a negative width aligns left, as in the text form
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_fixed(c.value, c.precision, c.width), c.text);
  }
}

TEST(FormatFixed, HugeValuesAndWidthsAreSizedFromTheFormatting) {
  const std::string big = format_fixed(1e300, 2, 6);
  // 1e300 has 301 digits before the point, and ".00" adds three.
  EXPECT_EQ(big.size(), 301u + 3u);
  EXPECT_EQ(big.substr(0, 1), "1");
  EXPECT_EQ(big.substr(big.size() - 3), ".00");

  const std::string wide = format_fixed(1.0, 1, 200);
  EXPECT_EQ(wide.size(), 200u);
  EXPECT_EQ(wide.substr(wide.size() - 3), "1.0");
}

// The integer texts are built digit by digit, so no locale changes them.
TEST(NumberToString, SameTextsUnderAnotherLocale) {
  const char *const candidates[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8", "C.utf8"};
  // Copied into a string at once, since a later setlocale call may overwrite the buffer that the
  // returned pointer refers to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char *used = nullptr;
  for (const char *name : candidates)
    if (std::setlocale(LC_ALL, name) != nullptr) {
      used = name;
      break;
    }
  // Skipping returns here without a restore, which is fine because each setlocale attempt failed
  // and so changed nothing.
  if (used == nullptr) GTEST_SKIP() << "no other locale installed";
  SCOPED_TRACE(used);
  for (const IntCase &c : kSignedCases)
    EXPECT_EQ(number_to_string(c.value, c.width, c.base, c.fill, c.group), c.text);
  for (const ParseCase &c : kParseCases) EXPECT_EQ(string_to_number(c.text), c.value);
  // The locale belongs to the whole process, so tests that run later would inherit it. The EXPECT
  // checks above do not return on failure, so this line is still reached.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace py_qel
