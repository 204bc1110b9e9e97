/*
 * Works on 32-bit words by shifts and masks, keeping no state. Shift counts are reduced modulo 32
 * first, because shifting a 32-bit value by 32 or more is undefined. The 16-bit functions cut
 * their input or result to the low half, and run_starts16 builds on rotate_left_low16.
 */
#include "py_qel/bit_utils.h"

namespace py_qel {

namespace {

uint32_t rotr(uint32_t x, uint32_t n) {
  n %= 32;
  // A count of 0 is answered apart, since the other half would be shifted by 32.
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

uint32_t rotl(uint32_t x, uint32_t n) {
  n %= 32;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

uint32_t bit_mask(uint32_t n) { return 1u << (n % 32); }

}  // namespace

uint32_t strip_trailing_zeros(uint32_t x) {
  if (x == 0) return 0;  // no 1 bit would ever reach bit 0
  while ((x & 1u) == 0) x >>= 1;
  return x;
}

uint32_t strip_trailing_zeros16(uint32_t x) { return strip_trailing_zeros(x & 0xFFFFu); }

uint32_t count_bits(uint32_t x) {
  uint32_t count = 0;
  // Each pass clears the lowest 1 bit, so 12 (binary 1100) becomes 8, then 0, and counts 2.
  for (; x != 0; x &= x - 1) ++count;
  return count;
}

uint32_t bits32(uint32_t x) { return x; }
uint16_t bits16(uint32_t x) { return static_cast<uint16_t>(x & 0xFFFFu); }
uint16_t bits9(uint32_t x) { return static_cast<uint16_t>(x & 0x01FFu); }
uint8_t bits8(uint32_t x) { return static_cast<uint8_t>(x & 0xFFu); }

uint32_t rotation_distance(uint32_t a, uint32_t b) {
  // Ascending order makes the smallest distance win for repeating patterns: 0x55555555 against
  // itself gives 0, though 2 also fits.
  for (uint32_t i = 0; i < 32; ++i)
    if (rotr(a, i) == b) return i;
  return 32;
}

// Bits of the upper half can move into the result: 0x10000 rotated by 1 gives 0x8000.
uint32_t rotate_right_low16(uint32_t a, uint32_t n) { return rotr(a, n) & 0xFFFFu; }

uint32_t rotate_left_low16(uint32_t a, uint32_t n) {
  // The widening copies bit 12, not bit 15, into the upper half.
  const uint32_t wide = (a & 0xFFFFu) | (((a >> 12) & 1u) != 0 ? 0xFFFF0000u : 0u);
  // For a = 0x1000 and n = 1, wide is 0xFFFF1000 and the result 0x2001.
  return rotl(wide, n) & 0xFFFFu;
}

uint32_t run_starts16(uint32_t a) {
  if ((a & 0xFFFFu) == 0xFFFFu) return 1;
  // The rotated complement holds at each bit the inverse of the one below: 0x0006 gives 0x0002.
  return (a & 0xFFFFu) & rotate_left_low16(~a, 1);
}

uint32_t set_bits(uint32_t a, uint32_t mask) { return a | mask; }
uint32_t clear_bits(uint32_t a, uint32_t mask) { return a & ~mask; }
uint32_t toggle_bits(uint32_t a, uint32_t mask) { return a ^ mask; }

// For n = 37 this is bit 5 of words[1]; n = 70 wraps to bit 6 of words[0].
void set_bit64(uint32_t *words, uint32_t n) { words[(n % 64) / 32] |= bit_mask(n); }
void clear_bit64(uint32_t *words, uint32_t n) { words[(n % 64) / 32] &= ~bit_mask(n); }
void toggle_bit64(uint32_t *words, uint32_t n) { words[(n % 64) / 32] ^= bit_mask(n); }

void set_bit32(uint32_t *word, uint32_t n) { *word |= bit_mask(n); }
void clear_bit32(uint32_t *word, uint32_t n) { *word &= ~bit_mask(n); }
void toggle_bit32(uint32_t *word, uint32_t n) { *word ^= bit_mask(n); }

}  // namespace py_qel
