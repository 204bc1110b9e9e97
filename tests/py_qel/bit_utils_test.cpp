#include "py_qel/bit_utils.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace py_qel {
namespace {

struct WordCase {
  uint32_t x;
  uint32_t result;
};

TEST(StripTrailingZeros, ShiftsUntilBitZeroIsSet) {
  const WordCase cases[] = {
      {0xA00u, 5},          {0, 0},  // 0 must not loop
      {1, 1},               {0x80000000u, 1},
      {0xFFFFFFFFu, 0xFFFFFFFFu}, {0xF0000000u, 0xF},
      {0x80000001u, 0x80000001u},
  };
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(strip_trailing_zeros(c.x), c.result);
  }
}

TEST(StripTrailingZeros, SixteenBitFormIgnoresTheHighHalf) {
  const WordCase cases[] = {
      {0xA00u, 5}, {0x10000u, 0},  // only high bits: 0, no loop
      {0xFFFF8000u, 1}, {0x12340A00u, 5}, {0xFFFFu, 0xFFFFu},
  };
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(strip_trailing_zeros16(c.x), c.result);
  }
}

TEST(CountBits, CountsEverySetBit) {
  const WordCase cases[] = {{0, 0}, {1, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 32},
                            {0xA5A5A5A5u, 16}, {0x0F0Fu, 8}};
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(count_bits(c.x), c.result);
  }
}

TEST(Truncations, KeepTheirFieldWidths) {
  const uint32_t x = 0xDEADBEEFu;
  EXPECT_EQ(bits32(x), 0xDEADBEEFu);
  EXPECT_EQ(bits16(x), 0xBEEFu);
  EXPECT_EQ(bits9(x), 0x0EFu);
  EXPECT_EQ(bits9(0x3FFu), 0x1FFu);
  EXPECT_EQ(bits8(x), 0xEFu);
}

TEST(RotationDistance, FindsTheSmallestRightRotation) {
  const struct {
    uint32_t a, b, distance;
  } cases[] = {
      {1, 0x80000000u, 1}, {5, 6, 32},  {7, 7, 0},
      {0, 0, 0},           {0, 1, 32},  {0x80000000u, 1, 31},
      {0x55555555u, 0xAAAAAAAAu, 1},  // the smallest of several distances
      {0x12345678u, 0x81234567u, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " -> " << c.b);
    EXPECT_EQ(rotation_distance(c.a, c.b), c.distance);
  }
}

struct RotateCase {
  uint32_t a, n, result;
};

TEST(RotateRightLow16, RotatesThirtyTwoBitsThenTruncates) {
  const RotateCase cases[] = {
      {1, 1, 0},  // the bit leaves the low 16 bits
      {2, 1, 1},
      {0x8000u, 15, 1},
      {1, 0, 1},
      {1, 32, 1},  // counts modulo 32
      {1, 33, 0},
      {0x10000u, 1, 0x8000u},  // high bits rotate into the low half
      {0xFFFFu, 16, 0},
      {0x1234u, 4, 0x0123u},
  };
  for (const RotateCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " >> " << c.n);
    EXPECT_EQ(rotate_right_low16(c.a, c.n), c.result);
  }
}

TEST(RotateLeftLow16, WidensWithBitTwelve) {
  const RotateCase cases[] = {
      {0x1000u, 4, 0x000Fu},  // bit 12 set: ones come in from the upper half
      {0x1000u, 16, 0xFFFFu},
      {0x8000u, 1, 0x0000u},  // bit 15 alone is not copied
      {0x8000u, 17, 0x0001u},
      {0x0001u, 1, 0x0002u},
      {0x0001u, 0, 0x0001u},
      {0x0001u, 32, 0x0001u},  // counts modulo 32
      {0xFFFF0000u, 4, 0x0000u},  // the high bits of the argument are dropped
      {0xEFFFu, 4, 0xFFF0u},  // bit 12 clear: zeros come in
      {0x1234u, 4, 0x234Fu},  // bit 12 set
      {0x0234u, 4, 0x2340u},
  };
  for (const RotateCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " << " << c.n);
    EXPECT_EQ(rotate_left_low16(c.a, c.n), c.result);
  }
}

TEST(RunStarts16, MarksSetBitsWithAClearBitBelow) {
  const WordCase cases[] = {
      {0xFFFFu, 1},
      {0xFFFFFFFFu, 1},  // only the low 16 bits count
      {0x0F0Fu, 0x0101u},
      {0x0000u, 0},
      {0x0001u, 1},          // bit 12 of a is clear, so ~a brings a 1 below bit 0
      {0x1001u, 0x1000u},    // bit 12 set: bit 0 sees a 0 rotated in
      {0x7FFFu, 0x0000u},    // bit 0 looks at bit 12, which is set
      {0xFFFEu, 0x0002u},
  };
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(run_starts16(c.x), c.result);
  }
}

TEST(Masks, SetClearAndToggle) {
  EXPECT_EQ(set_bits(0xF0u, 0x0Fu), 0xFFu);
  EXPECT_EQ(set_bits(0xF0u, 0x30u), 0xF0u);
  EXPECT_EQ(clear_bits(0xFFu, 0x0Fu), 0xF0u);
  EXPECT_EQ(clear_bits(0xF0u, 0x0Fu), 0xF0u);
  EXPECT_EQ(toggle_bits(0xFFu, 0x0Fu), 0xF0u);
  EXPECT_EQ(toggle_bits(0xF0u, 0xFFFFFFFFu), 0xFFFFFF0Fu);
}

TEST(BitSets, SixtyFourBitSetChoosesTheWord) {
  const struct {
    uint32_t n;
    uint32_t first, second;
  } cases[] = {
      {0, 0x1u, 0},           {31, 0x80000000u, 0}, {32, 0, 0x1u},
      {33, 0, 0x2u},          {63, 0, 0x80000000u}, {64, 0x1u, 0},
      {65, 0x2u, 0},  // n mod 64 picks the first word again
      {0xFFFFFFFFu, 0, 0x80000000u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    uint32_t words[4] = {0, 0, 0x5A5A5A5Au, 0x5A5A5A5Au};
    set_bit64(words, c.n);
    EXPECT_EQ(words[0], c.first);
    EXPECT_EQ(words[1], c.second);
    toggle_bit64(words, c.n);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
    toggle_bit64(words, c.n);
    EXPECT_EQ(words[0], c.first);
    EXPECT_EQ(words[1], c.second);
    words[0] = words[1] = 0xFFFFFFFFu;
    clear_bit64(words, c.n);
    EXPECT_EQ(words[0], ~c.first);
    EXPECT_EQ(words[1], ~c.second);
    EXPECT_EQ(words[2], 0x5A5A5A5Au);  // nothing beyond the two words
    EXPECT_EQ(words[3], 0x5A5A5A5Au);
  }
}

TEST(BitSets, ThirtyTwoBitSetTouchesOnlyItsWord) {
  const struct {
    uint32_t n;
    uint32_t bit;
  } cases[] = {{0, 0x1u}, {31, 0x80000000u}, {33, 0x2u}, {64, 0x1u}, {0xFFFFFFFFu, 0x80000000u}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    uint32_t words[2] = {0, 0x5A5A5A5Au};
    set_bit32(words, c.n);
    EXPECT_EQ(words[0], c.bit);
    toggle_bit32(words, c.n);
    EXPECT_EQ(words[0], 0u);
    words[0] = 0xFFFFFFFFu;
    clear_bit32(words, c.n);
    EXPECT_EQ(words[0], ~c.bit);
    toggle_bit32(words, c.n);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0x5A5A5A5Au);
  }
}

}  // namespace
}  // namespace py_qel
