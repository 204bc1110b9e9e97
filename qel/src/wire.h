// The wire format of a framed message: the 32-byte header of eight 32-bit
// words in network byte order, the body limit, the byte-order helpers and the
// length check that every reader and allocator makes before it allocates.
//
// Thread-safety: constants and pure functions only.
#ifndef QEL_SRC_WIRE_H_
#define QEL_SRC_WIRE_H_

#include <cstddef>
#include <cstdint>

namespace qel {
namespace wire {

// The first and the last word of every header.
constexpr uint32_t MESSAGE_MAGIC = 0x1000E823u;

// Bytes in a header; also the value of its size word.
constexpr size_t HEADER_SIZE = 32;

// The largest body a message may have, received or built: 64 MiB. A header
// that announces more is refused before anything is allocated.
constexpr size_t MAX_BODY_LENGTH = size_t(64) * 1024 * 1024;

// Byte offsets of the header words.
constexpr size_t OFF_MAGIC = 0;
constexpr size_t OFF_PRIORITY = 4;
constexpr size_t OFF_ID = 8;
constexpr size_t OFF_HEADER_SIZE = 12;
constexpr size_t OFF_LENGTH = 16;
constexpr size_t OFF_NUMBER = 20;
constexpr size_t OFF_REPLY_NO = 24;
constexpr size_t OFF_END_MAGIC = 28;

// Reads the big-endian 32-bit word at `p` (any alignment).
inline uint32_t get_u32(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// Writes `v` as a big-endian 32-bit word at `p` (any alignment).
inline void put_u32(void *p, uint32_t v) {
  unsigned char *b = static_cast<unsigned char *>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}

// The size of the storage block (header and body) for a body of `body_len`
// bytes. False, and `*block` untouched, when the body exceeds the limit;
// the sum is formed only after that test, so it cannot overflow.
inline bool block_size(size_t body_len, size_t *block) {
  if (body_len > MAX_BODY_LENGTH) return false;
  *block = HEADER_SIZE + body_len;
  return true;
}

}  // namespace wire
}  // namespace qel

#endif  // QEL_SRC_WIRE_H_
