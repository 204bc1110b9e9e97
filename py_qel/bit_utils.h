// Small helpers on 32-bit words for the client/server layer: rotations, bit
// counts, truncations to field widths, masks, and single bits of a bit set of
// one or two words. Rotations are 32-bit rotations; counts are taken modulo 32.
//
// Thread-safety: free functions without state; any thread may call them.
// The bit-set functions change only the words their caller passes.
#ifndef PY_QEL_BIT_UTILS_H_
#define PY_QEL_BIT_UTILS_H_

#include <cstdint>

namespace py_qel {

// `x` shifted right past its trailing 0 bits, so that bit 0 is 1; 0 for 0.
uint32_t strip_trailing_zeros(uint32_t x);
// strip_trailing_zeros of the low 16 bits of `x`.
uint32_t strip_trailing_zeros16(uint32_t x);

// The number of 1 bits in `x` (0 to 32).
uint32_t count_bits(uint32_t x);

// `x` itself, and its low 16, 9 and 8 bits.
uint32_t bits32(uint32_t x);
uint16_t bits16(uint32_t x);
uint16_t bits9(uint32_t x);
uint8_t bits8(uint32_t x);

// The smallest i from 0 to 31 for which `a` rotated right by i is `b`;
// 32 when there is none.
uint32_t rotation_distance(uint32_t a, uint32_t b);

// The low 16 bits of `a` rotated right by `n` (a 32-bit rotation, then the
// truncation to 16 bits).
uint32_t rotate_right_low16(uint32_t a, uint32_t n);

// The low 16 bits of `a`, widened to 32 bits with bits 16 to 31 copied from
// bit 12 of `a`, rotated left by `n` and truncated to 16 bits again.
uint32_t rotate_left_low16(uint32_t a, uint32_t n);

// 1 when the low 16 bits of `a` are all set; otherwise the set bits of the
// low 16 whose neighbour below is clear (for bit 0, the bit that
// rotate_left_low16 brings in from bit 12).
uint32_t run_starts16(uint32_t a);

// `a` with the bits of `mask` set, cleared or inverted.
uint32_t set_bits(uint32_t a, uint32_t mask);
uint32_t clear_bits(uint32_t a, uint32_t mask);
uint32_t toggle_bits(uint32_t a, uint32_t mask);

// Bit (n mod 32) of word ((n mod 64) / 32) of a two-word bit set.
// Requires: `words` points to two words.
void set_bit64(uint32_t *words, uint32_t n);
void clear_bit64(uint32_t *words, uint32_t n);
void toggle_bit64(uint32_t *words, uint32_t n);

// Bit (n mod 32) of a one-word bit set; no other word is touched.
void set_bit32(uint32_t *word, uint32_t n);
void clear_bit32(uint32_t *word, uint32_t n);
void toggle_bit32(uint32_t *word, uint32_t n);

}  // namespace py_qel

#endif  // PY_QEL_BIT_UTILS_H_
