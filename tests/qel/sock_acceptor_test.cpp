// The TCP server endpoint over loopback: listening, bind failures, the
// accept's time-out and its wake-up by stop, and peers that break the wire
// protocol, each of which must break only its own connection.
#include "qel/src/sock_acceptor.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "qel/src/ipc_message.h"
#include "qel/src/sock_connector.h"
#include "qel/src/wire.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Echo_Server;
using tcp_test::Inbox;
using tcp_test::Raw_Peer;
using tcp_test::Trace_Capture;

// The tests judge the acceptor by two channels: the captured trace, whose lines start with a digit
// and a bar ("0|", "1|", "2|"), and an Inbox or Echo_Server attached to the server, which counts
// messages by number. A test that attaches one detaches it only after stop, so that the messages
// of the shutdown still have a receiver.
class SockAcceptorTest : public tcp_test::Traced_Test {};

TEST_F(SockAcceptorTest, PortZeroListensOnAPortTheSystemChose) {
  Echo_Server echo;
  // With port 0 the number is unknown until start has bound the socket, so a client can be built
  // only after started_port().
  qel::SOCK_Acceptor server(0, -1);
  echo.attach(server);
  server.set_recver(0.5);
  server.set_sender(5, 1.0);
  ASSERT_TRUE(server.start(0.2));
  int port = started_port();
  ASSERT_GT(port, 0);
  {
    // The inbox is declared before the client and so outlives it, even if an assertion leaves the
    // block early.
    Inbox inbox;
    qel::SOCK_Connector client(port, "localhost", true, 0.2, false);
    inbox.attach(client);
    EXPECT_EQ(client.connect(5.0, 0.2), 1);
    EXPECT_EQ(client.send_now(qel::Text_Msg("ping", qel::PR_DEFAULT), 5.0), 1);
    EXPECT_TRUE(echo.inbox.wait_count(2, 1, 5.0));
    client.stop();
    inbox.detach(client);
  }
  server.stop();
  echo.detach(server);
  EXPECT_TRUE(trace().contains("1|Acceptor was stopped"));
}

TEST_F(SockAcceptorTest, BindOnAPortInUseFailsStartAndALaterStartMayTryAgain) {
  int port = 0;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets the system pick a free port, which getsockname reads back below, so
  // the test depends on no fixed number.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  // The holder has to listen, not just be bound: on Linux a listening socket refuses a second bind
  // of its port even when both sockets set SO_REUSEADDR.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof any;
  ::getsockname(holder, reinterpret_cast<sockaddr *>(&any), &len);
  port = ntohs(any.sin_port);

  qel::SOCK_Acceptor server(port, -1);
  EXPECT_FALSE(server.start(0.2));
  EXPECT_TRUE(trace().contains("0|Error socket bind: "));
  EXPECT_TRUE(trace().contains("0|socket open failed: "));
  EXPECT_TRUE(trace().contains("0|The Acceptor is not OPEN "));
  std::vector<std::string> lines = trace().lines();
  // Positions are stored as i + 1, so 0 means the line was not found. A missing first line would
  // still pass the comparison (0 < 2), which is why the contains checks above are needed too.
  size_t bind_at = 0, open_at = 0, not_open_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Error socket bind: ") != std::string::npos) bind_at = i + 1;
    if (lines[i].find("socket open failed: ") != std::string::npos) open_at = i + 1;
    if (lines[i].find("The Acceptor is not OPEN ") != std::string::npos) not_open_at = i + 1;
  }
  EXPECT_LT(bind_at, open_at);
  EXPECT_LT(open_at, not_open_at);
  // Stopping an acceptor that never opened does nothing.
  server.stop();
  EXPECT_FALSE(trace().contains("Acceptor is closed"));

  ::close(holder);
  // Neither the failed start nor the stop after it used up the object: this start succeeds on the
  // same port. Only the stop of a running acceptor is final, as the last check shows.
  EXPECT_TRUE(server.start(0.2));
  EXPECT_EQ(started_port(), port);
  int fd = tcp_test::connect_raw(port);
  EXPECT_GE(fd, 0);
  ::close(fd);
  server.stop();
  // A stopped acceptor cannot be started again.
  EXPECT_FALSE(server.start(0.2));
}

TEST_F(SockAcceptorTest, StopEndsAPendingAcceptAtOnce) {
  qel::SOCK_Acceptor server(0, -1);
  ASSERT_TRUE(server.start(10.0));
  // Gives the acceptor thread time to enter its accept. With a 10 s time-out, a stop that takes
  // under 2 s must have woken the accept and not waited for it to expire.
  platform::sleep_msec(300);
  double took = test_util::time_of([&] { server.stop(); });
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(trace().contains("1|Acceptor thread END"));
  // The interrupted accept does report an error, but a stop is expected, so the line must carry 2
  // and not 0.
  EXPECT_TRUE(trace().contains("2|socket accept error "));
  EXPECT_FALSE(trace().contains("0|socket accept error "));
  // The listening socket is gone.
  int port = started_port();
  ASSERT_GT(port, 0);
  EXPECT_LT(tcp_test::connect_raw(port), 0);
}

TEST_F(SockAcceptorTest, AnAcceptThatTimesOutIsQuiet) {
  qel::SOCK_Acceptor server(0, -1);
  ASSERT_TRUE(server.start(0.2));
  // 110 is ETIMEDOUT on Linux. The accept expires after 0.2 s, so the 3 s allow for a slow
  // machine.
  EXPECT_TRUE(trace().wait_for("2|socket accept error 110: ", 3.0));
  EXPECT_FALSE(trace().contains("0|socket accept error"));
  server.stop();
}

// A client that connects and sends nothing holds the acceptor thread in the
// handshake's 15 s receive; stopping or destroying the acceptor ends that
// wait at once and closes the half-handshaken connection, without error
// lines.
TEST_F(SockAcceptorTest, StopEndsTheHandshakeOfASilentClientAtOnce) {
  // The second round calls no stop: reset() runs the destructor on a running server, which has to
  // end the thread by itself.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    trace().clear();
    Inbox inbox;
    std::unique_ptr<qel::SOCK_Acceptor> server(new qel::SOCK_Acceptor(0, -1));
    inbox.attach(*server);
    ASSERT_TRUE(server->start(10.0));
    int silent = tcp_test::connect_raw(started_port());
    ASSERT_GE(silent, 0);
    // This line shows that the thread has left accept and begun the handshake; the short sleep
    // after it lets the thread reach the blocking receive.
    ASSERT_TRUE(trace().wait_for("2|Initial message sent - waiting for handshake", 5.0));
    platform::sleep_msec(200);
    const double took = test_util::time_of([&] {
      if (destroy) {
        server.reset();
      } else {
        server->stop();
      }
    });
    // The limit lies well below both the 10 s accept time-out and the 15 s handshake receive, so
    // neither can have simply run out.
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(tcp_test::wait_closed(silent, 2.0));
    ::close(silent);
    EXPECT_TRUE(trace().contains("1|Acceptor thread END"));
    EXPECT_FALSE(trace().contains("0|")) << trace().dump();
    // Message 10 is what the other tests wait for after a completed handshake; here none
    // completed, so nothing may be announced.
    EXPECT_EQ(inbox.count(10), 0);
    if (server) inbox.detach(*server);
  }
}

// Accept timeouts without limit (NaN, +inf, beyond any deadline, negative)
// and one whose milliseconds do not fit ACE's int wait: each waits for a
// client, quietly, until the stop ends the wait.
TEST_F(SockAcceptorTest, AcceptTimeoutsWithoutLimitWaitUntilTheStop) {
  // The last value is 4294967296 ms, exactly 2^32, which would wrap to 0 in a 32-bit int and make
  // the accept time out immediately.
  const double timeouts[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             1e300, -1.0, 4294967.296};
  for (double timeout : timeouts) {
    SCOPED_TRACE(timeout);
    trace().clear();
    Inbox inbox;
    qel::SOCK_Acceptor server(0, -1);
    inbox.attach(server);
    ASSERT_TRUE(server.start(timeout));
    Raw_Peer peer;
    ASSERT_TRUE(peer.connect(started_port()));
    ASSERT_TRUE(peer.handshake());
    EXPECT_TRUE(inbox.wait_count(10, 1, 5.0));
    // After serving the peer the thread is back in accept with the same time-out; a wrapped or
    // misread value would show up as an accept error during this pause.
    platform::sleep_msec(500);
    EXPECT_FALSE(trace().contains("socket accept error")) << trace().dump();
    const double took = test_util::time_of([&] { server.stop(); });
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(trace().contains("1|Acceptor thread END"));
    EXPECT_FALSE(trace().contains("0|"));
    inbox.detach(server);
  }
}

TEST_F(SockAcceptorTest, DefaultSettingsStartNoThreadsForAConnection) {
  Inbox inbox;
  qel::SOCK_Acceptor server(0, -1);
  inbox.attach(server);
  ASSERT_TRUE(server.start(0.2));
  // Neither set_recver nor set_sender was called, so the queue sizes stay at -1 here and in the
  // connection's info.
  EXPECT_EQ(server.queue_size(), -1);
  Raw_Peer peer;
  ASSERT_TRUE(peer.connect(started_port()));
  ASSERT_TRUE(peer.handshake());
  ASSERT_TRUE(inbox.wait_count(10, 1, 5.0));
  qel::Connection_Info info = inbox.of(10)[0].connection().info();
  EXPECT_EQ(info.SQ, -1);
  EXPECT_EQ(info.PQ, -1);
  EXPECT_FALSE(trace().contains("Connection sender"));
  EXPECT_FALSE(trace().contains("Connection receiver"));
  server.stop();
  inbox.detach(server);
}

// A peer that handshakes and then sends `bytes` breaks its own connection
// with `line`; a well-behaved client of the same server carries on.
struct Fault {
  const char *name;
  std::string bytes;
  // When set, the peer closes after its bytes, so the server meets the end of stream in the body.
  // Otherwise the peer stays open, so that the server's own close can be observed.
  bool close_after;
  const char *line;
};

TEST_F(SockAcceptorTest, APeerBreakingTheProtocolBreaksOnlyItsConnection) {
  // Each row spoils one thing in a header whose valid size word is 32. The first two announce 4
  // body bytes but send 3, so their lines must come from the header check. The third goes one past
  // the limit and sends no body; the last promises 1000 bytes and sends 10.
  const Fault faults[] = {
      {"wrong magic", tcp_test::header(0xDEADBEEF, 0, 2, 32, 4) + "abc", false, "ERROR: magic number BAD (0xdeadbeef)!"},
      {"wrong size word", tcp_test::header(qel::wire::MESSAGE_MAGIC, 0, 2, 31, 4) + "abc", false,
       "ERROR: magic number OK, size BAD (0x0000001f)!"},
      {"length beyond the body limit",
       tcp_test::header(qel::wire::MESSAGE_MAGIC, 0, 2, 32, static_cast<uint32_t>(qel::wire::MAX_BODY_LENGTH + 1)),
       false, "ERROR: message received is not valid!"},
      {"close inside a body", tcp_test::header(qel::wire::MESSAGE_MAGIC, 0, 2, 32, 1000) + std::string(10, 'z'), true,
       "ERROR: could not receive message body!"},
  };

  Echo_Server echo;
  qel::SOCK_Acceptor server(0, -1);
  echo.attach(server);
  ASSERT_TRUE(tcp_test::start_quickly(server));
  const int port = started_port();

  // Connected before the first fault and kept through all of them, so damage that spreads between
  // connections would show here.
  tcp_test::Echo_Client good(port);
  ASSERT_TRUE(good.opened(5.0));

  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    // Without the clear, the "broken" and "stopped" lines of the previous case would satisfy the
    // waits of this one.
    trace().clear();
    Raw_Peer peer;
    ASSERT_TRUE(peer.connect(port));
    ASSERT_TRUE(peer.handshake("raw_peer"));
    ASSERT_TRUE(peer.send(f.bytes));
    if (f.close_after) peer.close();
    EXPECT_TRUE(trace().wait_for(f.line, 5.0)) << trace().dump();
    EXPECT_TRUE(trace().wait_for("broken   connection ", 5.0));
    EXPECT_TRUE(trace().wait_for("stopped  connection ", 5.0));
    // The server closed the faulty connection.
    if (f.close_after) {
      // The peer has already closed its own descriptor and cannot watch for the server's close, so
      // the receive's result in the trace is checked instead.
      EXPECT_TRUE(trace().contains("returning -2"));
    } else {
      EXPECT_TRUE(tcp_test::wait_closed(peer.fd, 5.0));
    }
    // The good client is served as before.
    EXPECT_TRUE(good.served(std::string("still there after ") + f.name));
  }
  EXPECT_EQ(good.inbox.count(21), 0);
  EXPECT_EQ(good.con.info().state, 1);

  server.stop();
  echo.detach(server);
}

TEST_F(SockAcceptorTest, PeerSuppliedNamesArePrintedAsText) {
  Inbox inbox;
  qel::SOCK_Acceptor server(0, -1);
  inbox.attach(server);
  ASSERT_TRUE(server.start(0.2));
  Raw_Peer peer;
  ASSERT_TRUE(peer.connect(started_port()));
  // If the name were ever used as a format string, %s would read arguments that were not passed
  // and %n would write through one. It must come out unchanged both in the info and in the trace.
  ASSERT_TRUE(peer.handshake("%s%n%x%s"));
  ASSERT_TRUE(inbox.wait_count(10, 1, 5.0));
  EXPECT_EQ(inbox.of(10)[0].connection().info().remote_name, "%s%n%x%s");
  EXPECT_TRUE(trace().contains("('%s%n%x%s', PID 4242)"));
  server.stop();
  inbox.detach(server);
}

}  // namespace
