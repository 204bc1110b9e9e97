// Fuzz target of a connection's receive path: the input is what a peer sends
// on a loopback TCP connection before it closes its side, read by a
// SOCK_Connection through its handshake, framed headers and bodies, or raw
// lines. The first byte chooses the mode: bit 0 raw lines, bit 1 a valid
// handshake from the peer ahead of the rest (framed mode). Checks that every
// message handed out is valid, never carries an id that only the library
// raises, that raw lines are text messages of at most one buffer, that the
// stream's end stops the connection, and that every block goes.
#include <sys/socket.h>
#include <unistd.h>

#include <ace/SOCK_Stream.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qel/src/connection_messages.h"
#include "qel/src/ipc_message.h"
#include "qel/src/message.h"
#include "qel/src/processor.h"
#include "qel/src/sock_connection.h"
#include "qel/src/wire.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::send_all;

// Inputs beyond this fit no socket buffer at once, which the target relies on.
constexpr size_t kMaxInput = 64 * 1024;
// The raw receive buffer of a connection.
constexpr size_t kRawLine = 4096;

bool local_only(int32_t id) {
  return id == qel::CONN_START_MSG_ID || id == qel::CONN_STOP_MSG_ID || id == qel::CONN_BROKEN_MSG_ID ||
         id == qel::CONN_RECONNECTED_MSG_ID || id == qel::TICK_MSG_ID || id == qel::CONN_INFO_MSG_ID;
}

void check_message(const qel::IPC_Message &m, bool raw) {
  FUZZ_CHECK(m.valid());
  FUZZ_CHECK(!local_only(m.ID()));
  FUZZ_CHECK(m.length() <= qel::wire::MAX_BODY_LENGTH);
  FUZZ_CHECK(m.length() == 0 || m.data() != nullptr);
  if (raw) {
    // A line and its NUL; a NUL never starts it.
    FUZZ_CHECK(m.ID() == qel::TEXT_MSG_ID);
    FUZZ_CHECK(m.length() >= 2 && m.length() <= kRawLine + 1);
    const char *body = static_cast<const char *>(m.data());
    FUZZ_CHECK(body[m.length() - 1] == '\0');
    FUZZ_CHECK(body[0] != '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = fuzz_support::quiet_library();
  (void)quiet;
  static int port = 0;
  static const int listener = tcp_test::listen_raw(&port);
  static qel::Processor processor;  // no callbacks: notifications go nowhere
  if (size < 1 || size > kMaxInput) return 0;
  const bool raw = (data[0] & 1) != 0;
  const bool handshake_first = !raw && (data[0] & 2) != 0;

  const size_t before = qel::buffer_total();
  {
    FUZZ_CHECK(listener >= 0);
    const int peer = tcp_test::connect_raw(port);
    FUZZ_CHECK(peer >= 0);
    ACE_SOCK_Stream stream(::accept(listener, nullptr, nullptr));
    FUZZ_CHECK(stream.get_handle() != ACE_INVALID_HANDLE);

    // Everything the peer says is in the socket, followed by its end, before
    // the connection reads: no read ever waits.
    if (handshake_first) {
      qel::Conn_Info_Msg own;
      FUZZ_CHECK(send_all(peer, own.message(), qel::wire::HEADER_SIZE + own.length()));
    }
    FUZZ_CHECK(send_all(peer, data + 1, size - 1));
    FUZZ_CHECK(::shutdown(peer, SHUT_WR) == 0);

    qel::SOCK_Connection *conn;
    if (raw) {
      conn = new qel::SOCK_Connection(processor, true);
      conn->set_stream(stream);
    } else {
      conn = new qel::SOCK_Connection(stream, processor);  // handshakes here
    }
    if (conn->is_open()) {
      // Each message takes at least one byte of the input.
      const size_t most = size + 1;
      size_t delivered = 0;
      int r;
      for (;;) {
        qel::IPC_Message m;
        r = conn->recv_now(m, 5.0);
        if (r != 1) break;
        check_message(m, raw);
        FUZZ_CHECK(++delivered <= most);
      }
      // The end of the stream breaks the connection, which cannot reconnect.
      FUZZ_CHECK(r == -4);
      FUZZ_CHECK(conn->is_stopped());
    }
    conn->destroy();
    ::close(peer);
  }
  FUZZ_CHECK(qel::buffer_total() == before);
  return 0;
}
