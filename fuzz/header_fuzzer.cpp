// Fuzz target of the received-header reader: the first 32 bytes are a wire
// header as a peer sent it, the rest (if any) the body that follows. Checks
// that a header is accepted exactly when its magic, size word and length
// allow it, that an accepted one reads back its fields and writes them again,
// that its text never reads beyond the body, and that every block goes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qel/src/connection_handle.h"
#include "qel/src/ipc_message.h"
#include "qel/src/message.h"
#include "qel/src/wire.h"

namespace {

using qel::wire::get_u32;

// Bodies up to this size are filled and read as text.
constexpr size_t kTextBodyLimit = 4096;

void check_accepted(const qel::IPC_Message &m, const uint8_t *data, size_t size) {
  const uint32_t word4 = get_u32(data + 4);
  const uint32_t len = get_u32(data + 16);
  FUZZ_CHECK(m.priority() == static_cast<qel::PRIORITY>(word4 > 3 ? 3 : word4));
  FUZZ_CHECK(m.ID() == static_cast<int32_t>(get_u32(data + 8)));
  FUZZ_CHECK(m.length() == len);
  FUZZ_CHECK(m.remote_no() == get_u32(data + 20));
  FUZZ_CHECK(m.reply_no() == get_u32(data + 24));
  FUZZ_CHECK(m.connection().id == 3);
  FUZZ_CHECK(m.data() != nullptr);

  // The header this message would send: the same fields, its own number.
  const uint8_t *block = static_cast<const uint8_t *>(m.message());
  FUZZ_CHECK(block != nullptr);
  FUZZ_CHECK(block + 32 == m.data());
  const uint32_t expected[8] = {qel::wire::MESSAGE_MAGIC, uint32_t(m.priority()), uint32_t(m.ID()), 32,
                                len, m.no(), m.reply_no(), qel::wire::MESSAGE_MAGIC};
  for (int i = 0; i < 8; ++i) FUZZ_CHECK(get_u32(block + 4 * i) == expected[i]);

  if (len <= kTextBodyLimit) {
    // The body: what the input has of it, the rest non-NUL filler, so that a
    // text without NUL must stop at the body's end.
    uint8_t *body = static_cast<uint8_t *>(m.data());
    size_t have = size - 32 < len ? size - 32 : len;
    std::memcpy(body, data + 32, have);
    std::memset(body + have, 0x7F, len - have);
    std::string text = qel::Text_Msg(m).text();
    FUZZ_CHECK(text.size() <= len);
    FUZZ_CHECK(std::memchr(text.data(), '\0', text.size()) == nullptr);
    FUZZ_CHECK(std::memcmp(text.data(), body, text.size()) == 0);
    FUZZ_CHECK(text.size() == len || body[text.size()] == '\0');

    // Read back as a peer would: same fields, the number becomes remote_no.
    qel::IPC_Message again(block, qel::Connection_Handle(4));
    FUZZ_CHECK(again.ID() == m.ID());
    FUZZ_CHECK(again.priority() == m.priority());
    FUZZ_CHECK(again.length() == m.length());
    FUZZ_CHECK(again.remote_no() == m.no());
    FUZZ_CHECK(again.reply_no() == m.reply_no());
    FUZZ_CHECK(again.no() != 0 && again.no() != m.no());
  }
}

void check_rejected(const qel::IPC_Message &m) {
  FUZZ_CHECK(!m.valid());
  FUZZ_CHECK(m.ID() == -1);
  FUZZ_CHECK(m.length() == 0);
  FUZZ_CHECK(m.no() == 0);
  FUZZ_CHECK(m.remote_no() == 0);
  FUZZ_CHECK(m.reply_no() == 0);
  FUZZ_CHECK(m.data() == nullptr);
  FUZZ_CHECK(m.message() == nullptr);
  FUZZ_CHECK(m.connection().id == 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = fuzz_support::quiet_library();
  (void)quiet;
  if (size < 32) return 0;

  const size_t before = qel::buffer_total();
  {
    const bool acceptable = get_u32(data) == qel::wire::MESSAGE_MAGIC && get_u32(data + 12) == 32 &&
                            get_u32(data + 16) <= qel::wire::MAX_BODY_LENGTH;
    qel::IPC_Message m(data, qel::Connection_Handle(3));
    FUZZ_CHECK(acceptable == (m.no() != 0));
    if (acceptable) {
      check_accepted(m, data, size);
    } else {
      check_rejected(m);
    }
  }
  FUZZ_CHECK(qel::buffer_total() == before);
  return 0;
}
