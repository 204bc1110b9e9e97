// Fuzz target of the handshake body reader: the input is the body of a
// received id-30 message. Checks the reader against a plain reference
// reading (64-bit positions, clamped to the body), so that no length word
// leads it outside the body or to a string it should not find.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qel/src/connection_messages.h"
#include "qel/src/ipc_message.h"
#include "qel/src/message.h"
#include "qel/src/wire.h"

namespace {

// The string at `pos` of the input, up to its NUL or the end; "unknown" when
// that is empty.
std::string reference_string(const uint8_t *data, size_t size, uint64_t pos) {
  std::string s;
  for (uint64_t i = pos; i < size && data[i] != 0; ++i) s += static_cast<char>(data[i]);
  return s.empty() ? "unknown" : s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = fuzz_support::quiet_library();
  (void)quiet;
  if (size > (1u << 20)) return 0;

  const size_t before = qel::buffer_total();
  {
    qel::Data_Msg received(data, size, qel::PR_HIGH, 30);
    qel::Conn_Info_Msg peer(received);
    FUZZ_CHECK(peer.no() == received.no());

    std::string expected[4] = {"unknown", "unknown", "unknown", "unknown"};
    int32_t pid = 0;
    if (size >= 20) {
      pid = static_cast<int32_t>(qel::wire::get_u32(data));
      uint64_t pos = 20;
      for (int i = 0; i < 4; ++i) {
        expected[i] = reference_string(data, size, pos);
        pos += uint64_t(qel::wire::get_u32(data + 4 + 4 * i)) + 1;
      }
    }
    FUZZ_CHECK(peer.pid() == pid);
    FUZZ_CHECK(peer.library_version() == expected[0]);
    FUZZ_CHECK(peer.program_name() == expected[1]);
    FUZZ_CHECK(peer.program_version() == expected[2]);
    FUZZ_CHECK(peer.program_exe() == expected[3]);
    peer.print();  // strings go in as arguments only
  }
  FUZZ_CHECK(qel::buffer_total() == before);
  return 0;
}
