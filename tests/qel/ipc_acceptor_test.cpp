// The acceptor thread: which threads it starts for an accepted connection,

#include "tests/support/thread_creation_blocker.h"
// and its cleanup and destroy passes, driven through the acceptor's clock.
#include "qel/src/ipc_acceptor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/src/connection_handle.h"
#include "qel/src/processor.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Inbox;
using tcp_test::Raw_Peer;
using tcp_test::Trace_Capture;

class IpcAcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace().clear();
    trace().install(2);
    inbox.attach(proc);
  }
  void TearDown() override {
    inbox.detach(proc);
    trace().uninstall();
  }
  Trace_Capture &trace() { return Trace_Capture::instance(); }
  int started_port() { return trace().started_port(); }
  // The cleanup time is taken once the connection's threads are joined,
  // after its line: let that happen before the clock is moved.
  static void settle_cleanup() { platform::sleep_msec(1000); }
  // The "%x" address printed in a line ending in "<text> <address>".
  static std::string address_in(const std::string &line) { return line.substr(line.rfind(' ') + 1); }

  qel::Processor proc;
  Inbox inbox;
};

struct Thread_Case {
  const char *name;
  int sender_qsize;
  double sender_timeout;
  double recver_timeout;
  int want_sq;  // send queue length reported, -1 for none
  bool want_recver;
};

TEST_F(IpcAcceptorTest, SettingsDecideTheThreadsOfAnAcceptedConnection) {
  const Thread_Case cases[] = {
      {"defaults", -1, -1.0, -1.0, -1, false},
      {"sender with queue size 0", 0, 1.0, -1.0, 0, false},
      {"sender timeout 0 starts none", 5, 0.0, -1.0, -1, false},
      {"receiver only", -1, -1.0, 0.5, -1, true},
      {"both", 5, 1.0, 0.5, 0, true},
  };
  for (const Thread_Case &c : cases) {
    SCOPED_TRACE(c.name);
    trace().clear();
    inbox.clear();
    std::unique_ptr<qel::SOCK_Acceptor_Imp> acc(new qel::SOCK_Acceptor_Imp(proc, 0, -1));
    acc->set_sender(c.sender_qsize, c.sender_timeout);
    acc->set_recver(c.recver_timeout);
    ASSERT_TRUE(acc->start(0.2));
    Raw_Peer peer;
    ASSERT_TRUE(peer.connect(started_port()));
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(inbox.wait_count(10, 1, 5.0));
    ASSERT_TRUE(trace().wait_for("New connection is created", 5.0));
    platform::sleep_msec(100);
    qel::Connection_Info info = inbox.of(10)[0].connection().info();
    EXPECT_EQ(info.SQ, c.want_sq);
    EXPECT_EQ(trace().contains("2|Connection sender   started - Queue size "), c.want_sq >= 0);
    EXPECT_EQ(trace().contains("2|Connection receiver started - timeout = 0.500000 "), c.want_recver);
    if (c.want_recver) {
      // The receiver reads what the peer sends.
      ASSERT_TRUE(peer.send(tcp_test::wire_bytes(qel::Text_Msg("hi", qel::PR_DEFAULT))));
      EXPECT_TRUE(inbox.wait_count(2, 1, 5.0));
    }
    acc.reset();
  }
}

TEST_F(IpcAcceptorTest, TheProcessorThreadStartsOnlyWhenAskedFor) {
  {
    qel::SOCK_Acceptor_Imp acc(proc, 0, -1);
    acc.set_processor(10, 0.0, -1.0);  // no timeout: not started
    ASSERT_TRUE(acc.start(0.2));
    EXPECT_EQ(proc.queue_size(), -1);
  }
  {
    qel::SOCK_Acceptor_Imp acc(proc, 0, -1);
    acc.set_processor(10, 1.0, -1.0);
    ASSERT_TRUE(acc.start(0.2));
    EXPECT_TRUE(trace().contains("1|Start the Processor thread - Queue size 10  - timeout 1.000000"));
    EXPECT_EQ(proc.queue_size(), 0);
  }
}

// Connects `n` clients, then drops them, so that their server-side
// connections break and stop; returns the connections' addresses in the
// order they were accepted (which is their id order).
std::vector<std::string> connect_and_drop(Trace_Capture &trace, int port, int n) {
  std::vector<std::unique_ptr<Raw_Peer>> peers;
  for (int i = 0; i < n; ++i) {
    peers.emplace_back(new Raw_Peer);
    EXPECT_TRUE(peers.back()->connect(port));
    EXPECT_TRUE(peers.back()->handshake());
    EXPECT_TRUE(trace.wait_for("New connection is created", 5.0, i + 1));
  }
  peers.clear();
  std::vector<std::string> order;
  for (const std::string &l : trace.matching("New connection is created")) order.push_back(l.substr(l.rfind(' ') + 1));
  return order;
}

// The report rows of stopped connections.
int stopped_rows() {
  const std::string report = qel::Statistics().report();
  int n = 0;
  for (size_t at = report.find("\nSTOP|"); at != std::string::npos; at = report.find("\nSTOP|", at + 1)) ++n;
  return n;
}

TEST_F(IpcAcceptorTest, StoppedConnectionsAreCleanedUpAndAllDestroyedInOnePassAfterSixtySeconds) {
  const int n = 5;
  qel::SOCK_Acceptor_Imp acc(proc, 0, 0);
  acc.set_recver(0.2);
  acc.set_sender(5, 0.5);
  ASSERT_TRUE(acc.start(0.1));
  const int rows_before = stopped_rows();
  std::vector<std::string> order = connect_and_drop(trace(), started_port(), n);
  ASSERT_EQ(order.size(), size_t(n));
  ASSERT_TRUE(trace().wait_for("1|Cleanup the connection ", 5.0, n));
  settle_cleanup();
  ASSERT_TRUE(inbox.wait_count(11, n, 5.0));
  std::vector<qel::IPC_Message> stops = inbox.of(11);

  // Within 60 s of the cleanup nothing is destroyed (the clock counts whole
  // seconds, and a second or two passes for real here); the report still
  // lists the retained connections.
  acc.advance_clock_for_test(56);
  platform::sleep_msec(400);
  EXPECT_FALSE(trace().contains("Destroy connection"));
  EXPECT_TRUE(stops[0].connection().info().valid);
  EXPECT_EQ(stopped_rows(), rows_before + n);

  // Past 60 s: all of them in one pass (no accept between their lines), in
  // the order of their cleanup.
  acc.advance_clock_for_test(6);
  ASSERT_TRUE(trace().wait_for("1|Destroy connection ", 5.0, n));
  std::vector<std::string> lines = trace().lines();
  std::vector<size_t> at;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Trace_Capture::matches(lines[i], "1|Destroy connection ")) at.push_back(i);
  }
  ASSERT_EQ(at.size(), size_t(n));
  for (size_t i = at.front(); i < at.back(); ++i) {
    EXPECT_FALSE(Trace_Capture::matches(lines[i], "2|socket accept error ")) << trace().dump();
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(address_in(lines[at[i]]), order[i]);
    EXPECT_FALSE(stops[i].connection().info().valid);
  }
  EXPECT_EQ(stopped_rows(), rows_before);

  acc.stop();
  EXPECT_FALSE(trace().contains("Destroy the connection"));
}

TEST_F(IpcAcceptorTest, CleanupHoursDelayTheDestruction) {
  qel::SOCK_Acceptor_Imp acc(proc, 0, 1);
  acc.set_recver(0.2);
  ASSERT_TRUE(acc.start(0.1));
  connect_and_drop(trace(), started_port(), 1);
  ASSERT_TRUE(trace().wait_for("1|Cleanup the connection ", 5.0));
  settle_cleanup();
  acc.advance_clock_for_test(62);  // past the 60 s, not past the hour
  platform::sleep_msec(400);
  EXPECT_FALSE(trace().contains("Destroy connection"));
  acc.advance_clock_for_test(3600);
  EXPECT_TRUE(trace().wait_for("1|Destroy connection ", 5.0));
  acc.stop();
}

TEST_F(IpcAcceptorTest, NegativeCleanupKeepsStoppedConnectionsUntilTheAcceptorGoes) {
  qel::Connection_Handle h;
  {
    qel::SOCK_Acceptor_Imp acc(proc, 0, -1);
    acc.set_recver(0.2);
    ASSERT_TRUE(acc.start(0.1));
    connect_and_drop(trace(), started_port(), 1);
    ASSERT_TRUE(trace().wait_for("1|Cleanup the connection ", 5.0));
    settle_cleanup();
  settle_cleanup();
    ASSERT_TRUE(inbox.wait_count(11, 1, 5.0));
    h = inbox.of(11)[0].connection();
    acc.advance_clock_for_test(10L * 365 * 24 * 3600);
    platform::sleep_msec(400);
    EXPECT_FALSE(trace().contains("Destroy connection"));
    EXPECT_TRUE(h.info().valid);
  }
  EXPECT_TRUE(trace().contains("1|Destroy the connection "));
  EXPECT_FALSE(h.info().valid);
}

using test_util::Thread_Creation_Blocker;

TEST_F(IpcAcceptorTest, AConnectionWhoseThreadsCannotBeCreatedIsKeptAndTheAcceptorCarriesOn) {
  qel::SOCK_Acceptor_Imp acc(proc, 0, -1);
  acc.set_sender(5, 0.5);
  acc.set_recver(0.2);
  ASSERT_TRUE(acc.start(0.1));
  const int port = started_port();
  Raw_Peer first;
  {
    Thread_Creation_Blocker no_threads;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.handshake());
    ASSERT_TRUE(trace().wait_for("Connection receiver started", 5.0));
  }
  ASSERT_TRUE(inbox.wait_count(10, 1, 5.0));
  qel::Connection_Handle h = inbox.of(10)[0].connection();
  qel::Connection_Info info = h.info();
  EXPECT_EQ(info.state, 1);
  EXPECT_EQ(info.SQ, -1);  // no sender thread, so no queue
  // Without a sender a send goes out at once.
  EXPECT_EQ(h.send(qel::Text_Msg("direct", qel::PR_DEFAULT), 1.0), 1);
  int32_t id = 0;
  std::string body;
  ASSERT_TRUE(first.read_message(&id, &body, 5.0));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(body, std::string("direct", 7));

  // The next client gets its threads.
  Raw_Peer second;
  ASSERT_TRUE(second.connect(port));
  ASSERT_TRUE(second.handshake());
  ASSERT_TRUE(inbox.wait_count(10, 2, 5.0));
  ASSERT_TRUE(second.send(tcp_test::wire_bytes(qel::Text_Msg("threads", qel::PR_DEFAULT))));
  EXPECT_TRUE(inbox.wait_count(2, 1, 5.0));
  EXPECT_EQ(inbox.of(10)[1].connection().info().SQ, 0);
  acc.stop();
}

TEST_F(IpcAcceptorTest, StopStopsAndCleansUpOpenConnections) {
  qel::SOCK_Acceptor_Imp acc(proc, 0, -1);
  acc.set_recver(0.2);
  acc.set_sender(5, 0.5);
  ASSERT_TRUE(acc.start(0.1));
  Raw_Peer peer;
  ASSERT_TRUE(peer.connect(started_port()));
  ASSERT_TRUE(peer.handshake());
  ASSERT_TRUE(inbox.wait_count(10, 1, 5.0));
  // The acceptor files the connection right after starting its threads.
  ASSERT_TRUE(trace().wait_for("Connection receiver started", 5.0));
  platform::sleep_msec(100);
  double took = test_util::time_of([&] { acc.stop(); });
  EXPECT_LT(took, 3.0);
  EXPECT_TRUE(trace().contains("1|Mark connection "));
  EXPECT_TRUE(trace().contains("1|Acceptor thread is stopped"));
  EXPECT_TRUE(trace().contains("1|Cleanup the connection "));
  EXPECT_TRUE(inbox.wait_count(11, 1, 1.0));
  EXPECT_TRUE(tcp_test::wait_closed(peer.fd, 5.0));
  // A second stop does nothing.
  trace().clear();
  acc.stop();
  EXPECT_FALSE(trace().contains("Acceptor is closed"));
}

}  // namespace
