// The TCP server endpoint against clients that break the protocol, played by
// hand over loopback: ids that only the library raises, sent by a client, are
// dropped; faults before the handshake end only that client's connection,
// each with its reason line, while another client is served.
#include "qel/src/sock_acceptor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qel/src/connection_messages.h"
#include "qel/src/ipc_message.h"
#include "qel/src/sock_connector.h"
#include "qel/src/wire.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using qel::wire::MESSAGE_MAGIC;
using tcp_test::Echo_Server;
using tcp_test::Inbox;
using tcp_test::Raw_Peer;
using tcp_test::Trace_Capture;

// An echo server on a port the system chose, with short waits so that its
// stop is quick.
class SockAcceptorHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace().clear();
    trace().install(1);
    echo.attach(server);
    ASSERT_TRUE(tcp_test::start_quickly(server));
    port = trace().started_port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    server.stop();
    echo.detach(server);
    trace().uninstall();
  }
  Trace_Capture &trace() { return Trace_Capture::instance(); }

  Echo_Server echo;  // declared first: outlives the server
  qel::SOCK_Acceptor server{0, -1};
  int port = 0;
};

TEST_F(SockAcceptorHostileTest, IdsOnlyTheLibraryRaisesAreDroppedWhenAClientSendsThem) {
  Raw_Peer peer;
  ASSERT_TRUE(peer.connect(port));
  ASSERT_TRUE(peer.handshake("forger"));
  ASSERT_TRUE(echo.inbox.wait_count(10, 1, 5.0));
  const int forged[] = {10, 11, 21, 22, 23, 30};
  std::string bytes;
  for (int id : forged) {
    if (id == 30) {
      bytes += tcp_test::handshake_bytes(4242, "v02-25-01", "forger", "V0", "raw_exe");
    } else {
      bytes += tcp_test::header(MESSAGE_MAGIC, 3, id, 32, 0);
    }
  }
  const std::string text("hello", 6);
  bytes += tcp_test::header(MESSAGE_MAGIC, 0, 2, 32, static_cast<uint32_t>(text.size())) + text;
  ASSERT_TRUE(peer.send(bytes));

  // The text is answered on the same connection, after the forged ids.
  int32_t id = 0;
  std::string body;
  ASSERT_TRUE(peer.read_message(&id, &body, 5.0)) << trace().dump();
  EXPECT_EQ(id, 2);
  EXPECT_EQ(body, std::string("echo:hello", 11));
  EXPECT_EQ(echo.inbox.ids(), (std::vector<int>{10, 2}));
  for (int forged_id : forged) {
    SCOPED_TRACE(forged_id);
    EXPECT_EQ(trace().count("0|WARNING: dropped message ID " + std::to_string(forged_id) + " from localhost:"), 1)
        << trace().dump();
  }
  EXPECT_TRUE(trace().contains("('forger', PID 4242): the library raises it only locally"));
  EXPECT_EQ(echo.inbox.of(10)[0].connection().info().state, 1);
  EXPECT_EQ(trace().count("broken   connection"), 0);
}

struct Early_Fault {
  const char *name;
  std::string bytes;  // sent instead of a handshake
  bool close_after;   // else the client stays silent
  std::string line;   // the reason line
};

TEST_F(SockAcceptorHostileTest, FaultsBeforeTheHandshakeEndOnlyThatConnectionWithItsReason) {
  const Early_Fault faults[] = {
      {"wrong magic", tcp_test::header(0xDEADBEEF, 3, 30, 32, 54), false, "ERROR: magic number BAD (0xdeadbeef)!"},
      {"length over the limit",
       tcp_test::header(MESSAGE_MAGIC, 3, 30, 32, static_cast<uint32_t>(qel::wire::MAX_BODY_LENGTH) + 1), false,
       "ERROR: magic number OK, length BAD (67108865, limit 67108864)!"},
      {"close in the middle of a body", tcp_test::header(MESSAGE_MAGIC, 3, 30, 32, 54) + std::string(10, 'z'), true,
       "0|received 10 of 54 / returning -2 / error 0: closed by the peer"},
      // Last: the handshake waits out its 15 s for the rest of the header.
      {"part of a header, then silence", tcp_test::header(MESSAGE_MAGIC, 3, 30, 32, 54).substr(0, 10), false,
       "0|received 10 of 32 / returning -2 / error " + std::to_string(ETIME) + ": "},
  };

  tcp_test::Echo_Client good(port);
  ASSERT_TRUE(good.opened(5.0));

  int refused = 0;
  for (const Early_Fault &f : faults) {
    SCOPED_TRACE(f.name);
    trace().clear();
    Raw_Peer peer;
    ASSERT_TRUE(peer.connect(port));
    // The server's handshake is read first, so that a close sends only the
    // end of the stream and no reset for unread bytes.
    int32_t id = 0;
    std::string body;
    ASSERT_TRUE(peer.read_message(&id, &body, 5.0));
    ASSERT_EQ(id, 30);
    ASSERT_TRUE(peer.send(f.bytes));
    if (f.close_after) peer.close();
    // Served while the acceptor is busy with the faulty handshake.
    EXPECT_TRUE(good.served(std::string("during ") + f.name));
    EXPECT_TRUE(trace().wait_for(f.line, 20.0)) << trace().dump();
    EXPECT_TRUE(trace().wait_for("0|Getting initial message from localhost:", 20.0)) << trace().dump();
    EXPECT_TRUE(trace().wait_for("0|Created client connection could NOT be opened", 20.0)) << trace().dump();
    ++refused;
    if (!f.close_after) {
      EXPECT_TRUE(tcp_test::wait_closed(peer.fd, 5.0));
    }
    EXPECT_TRUE(good.served(std::string("after ") + f.name));
    EXPECT_EQ(trace().count("error 0: Success"), 0) << trace().dump();
  }
  EXPECT_EQ(good.inbox.count(21), 0);
  EXPECT_EQ(good.inbox.count(11), 0);
  EXPECT_EQ(good.con.info().state, 1);
  EXPECT_EQ(good.con.info().reconnections, 0);
  // Only the good client's connection ever opened on the server.
  EXPECT_EQ(echo.inbox.count(10), 1);
  EXPECT_EQ(echo.inbox.count(21), refused);
}

}  // namespace
