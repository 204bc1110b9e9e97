// Unit tests of the TCP transport: error classes, byte transfers with their
// deadlines and lines, line mode, and the adoption of sockets.
#include "qel/src/sock_connection.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/OS_NS_errno.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "qel/src/processor.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using platform::Socket_Error_Class;
using platform::Transfer;
using tcp_test::Trace_Capture;

struct Error_Row {
  int err;
  Socket_Error_Class send, recv, probe;
};

TEST(SocketErrorClass, ClassifiesEachNumberForEachTransfer) {
  typedef Socket_Error_Class C;
  const Error_Row rows[] = {
      {EPERM, C::broken, C::other, C::broken},       {EINTR, C::wait, C::wait, C::ignored},
      {EBADF, C::broken, C::broken, C::broken},      {EAGAIN, C::wait, C::wait, C::ignored},
      {ENOMEM, C::wait, C::wait, C::ignored},        {EPIPE, C::broken, C::other, C::broken},
      {ETIME, C::wait, C::wait, C::warning},         {ENETRESET, C::broken, C::broken, C::broken},
      {ECONNABORTED, C::broken, C::broken, C::broken}, {ECONNRESET, C::broken, C::broken, C::broken},
      {ENOBUFS, C::wait, C::wait, C::ignored},       {ENOTCONN, C::broken, C::broken, C::broken},
      {ESHUTDOWN, C::broken, C::broken, C::broken},  {ETIMEDOUT, C::wait, C::wait, C::warning},
      {EINVAL, C::other, C::other, C::warning},      {0, C::other, C::other, C::warning},
  };
  for (const Error_Row &r : rows) {
    SCOPED_TRACE(r.err);
    EXPECT_EQ(platform::socket_error_class(r.err, Transfer::send), r.send);
    EXPECT_EQ(platform::socket_error_class(r.err, Transfer::recv), r.recv);
    EXPECT_EQ(platform::socket_error_class(r.err, Transfer::probe), r.probe);
  }
  EXPECT_EQ(EWOULDBLOCK, EAGAIN);
  EXPECT_TRUE(platform::socket_error_is_reset(ECONNRESET));
  EXPECT_TRUE(platform::socket_error_is_timeout(ETIME));
  EXPECT_TRUE(platform::socket_error_is_timeout(ETIMEDOUT));
  EXPECT_FALSE(platform::socket_error_is_timeout(EAGAIN));
  EXPECT_EQ(platform::socket_error_no_buffers(), 105);
}

// A connected socket pair: `stream` is an ACE socket connected to 127.0.0.1
// at a plain listener, `peer` the accepted plain descriptor.
struct Socket_Pair {
  explicit Socket_Pair(int listener, int port) {
    ACE_INET_Addr addr;
    addr.set(static_cast<u_short>(port), "127.0.0.1", 1, AF_INET);
    ACE_SOCK_Connector connector;
    ok = connector.connect(stream, addr) == 0;
    peer = tcp_test::accept_raw(listener, 5.0);
    ok = ok && peer >= 0;
  }
  ~Socket_Pair() {
    if (peer >= 0) ::close(peer);
  }
  ACE_SOCK_Stream stream;
  int peer = -1;
  bool ok = false;
};

class SockConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Trace_Capture::instance().clear();
    Trace_Capture::instance().install(2);
    listener = tcp_test::listen_raw(&port);
    ASSERT_GE(listener, 0);
    pair.reset(new Socket_Pair(listener, port));
    ASSERT_TRUE(pair->ok);
    // Raw mode opens without a handshake, so the transfers can be driven by
    // hand against the plain peer.
    conn = new qel::SOCK_Connection(proc, true);
    ASSERT_TRUE(conn->set_stream(pair->stream));
    ASSERT_TRUE(conn->is_open());
  }
  void TearDown() override {
    if (conn != nullptr) conn->destroy();
    pair.reset();
    ::close(listener);
    Trace_Capture::instance().uninstall();
  }

  Trace_Capture &trace() { return Trace_Capture::instance(); }

  qel::Processor proc;
  int listener = -1;
  int port = 0;
  std::unique_ptr<Socket_Pair> pair;
  qel::SOCK_Connection *conn = nullptr;
};

TEST_F(SockConnectionTest, AdoptionTakesTheHandleAndRecordsThePeer) {
  EXPECT_EQ(pair->stream.get_handle(), ACE_INVALID_HANDLE);
  qel::Connection_Info info = conn->info();
  EXPECT_EQ(info.remote_host, "localhost");
  EXPECT_EQ(info.remote_port, port);
  EXPECT_GT(info.local_port, 0);
  EXPECT_EQ(info.state, 1);
  EXPECT_TRUE(trace().contains("Setting remote info localhost:"));
  EXPECT_EQ(conn->checkAddr(), 1);
}

TEST_F(SockConnectionTest, SendBufOfZeroBytesOnlyProbes) {
  char byte = 'x';
  EXPECT_EQ(conn->send_buf(&byte, 0, 1.0), 1);
  char got;
  EXPECT_FALSE(tcp_test::recv_exact(pair->peer, &got, 1, 0.2));
}

TEST_F(SockConnectionTest, SendBufWritesEveryByteAcrossReadinessWaits) {
  std::vector<char> data(4 * 1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::vector<char> got(data.size());
  bool read_ok = false;
  std::thread reader([&] { read_ok = tcp_test::recv_exact(pair->peer, got.data(), got.size(), 20.0); });
  EXPECT_EQ(conn->send_buf(data.data(), data.size(), 20.0), 1);
  reader.join();
  EXPECT_TRUE(read_ok);
  EXPECT_TRUE(got == data);
}

TEST_F(SockConnectionTest, SendBufWithoutWaitOnAFullSocketGivesMinus2ThenZero) {
  int small = 4096;
  ASSERT_EQ(conn->set_option(SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<char> big(8 * 1024 * 1024, 'a');
  // Part of it fits: the framing is lost.
  EXPECT_EQ(conn->send_buf(big.data(), big.size(), 0.0), -2);
  EXPECT_TRUE(trace().contains("0|\nERROR: send_buf() failed for localhost:"));
  EXPECT_TRUE(trace().contains(" / returning -2 / error 11: ")) << trace().dump();
  trace().clear();
  // Nothing fits any more.
  EXPECT_EQ(conn->send_buf(big.data(), 100, 0.0), 0);
  EXPECT_TRUE(trace().contains("sent 0 of 100 / returning 0 / error 11: "));
}

TEST_F(SockConnectionTest, SendBufTimesOutWithinItsDeadline) {
  int small = 4096;
  ASSERT_EQ(conn->set_option(SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<char> big(8 * 1024 * 1024, 'a');
  double took = test_util::time_of([&] { EXPECT_EQ(conn->send_buf(big.data(), big.size(), 0.3), -2); });
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 3.0);
  EXPECT_TRUE(trace().contains("error 62: "));
}

TEST_F(SockConnectionTest, SendToAPeerThatHasGoneIsBrokenNotASignal) {
  linger lg{1, 0};  // close with a reset
  ::setsockopt(pair->peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(pair->peer);
  pair->peer = -1;
  char buf[1024] = {};
  int r = 1;
  for (int i = 0; i < 20 && r == 1; ++i) {
    r = conn->send_buf(buf, sizeof buf, 1.0);
    if (r == 1) platform::sleep_msec(20);
  }
  EXPECT_EQ(r, -2);
}

TEST_F(SockConnectionTest, RecvBufWithoutWaitAndNothingToReadTimesOut) {
  char buf[32];
  EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 0.0, nullptr), 0);
  EXPECT_TRUE(trace().contains("2|"));
  EXPECT_TRUE(trace().contains("recv_buf() timeout (0.000000) for localhost:"));
  EXPECT_TRUE(trace().contains("[error 11: "));
}

TEST_F(SockConnectionTest, RecvBufWaitsItsTimeout) {
  char buf[32];
  double took = test_util::time_of([&] { EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 0.3, nullptr), 0); });
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 3.0);
  EXPECT_TRUE(trace().contains("[error 62: "));
}

// Timeouts without limit wait for the bytes, however long they take: +inf,
// NaN, one too long for a deadline, and a finite one whose milliseconds do
// not fit the readiness wait's int (4294968 s would wrap to 704 ms).
TEST_F(SockConnectionTest, TimeoutsWithoutLimitOrBeyondOneReadinessWaitWaitForTheBytes) {
  struct Case {
    double timeout;
    bool framed;  // through recv_now's deadline loop, else recv_buf alone
  };
  const Case cases[] = {
      {std::numeric_limits<double>::infinity(), false}, {std::numeric_limits<double>::infinity(), true},
      {4294968.0, false},                               {4294968.0, true},
      {std::numeric_limits<double>::quiet_NaN(), true}, {1.0e19, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout) + (c.framed ? " recv_now" : " recv_buf"));
    std::thread writer([&] {
      platform::sleep_msec(800);
      tcp_test::send_all(pair->peer, "abc\n", 4);
    });
    double took = 0;
    if (c.framed) {
      qel::IPC_Message msg;
      took = test_util::time_of([&] { EXPECT_EQ(conn->recv_now(msg, c.timeout), 1); });
      EXPECT_EQ(qel::Text_Msg(msg).text(), "abc\n");
    } else {
      char buf[4];
      took = test_util::time_of([&] { EXPECT_EQ(conn->recv_buf(buf, sizeof buf, c.timeout, nullptr), 1); });
      EXPECT_EQ(std::string(buf, 4), "abc\n");
    }
    writer.join();
    EXPECT_GE(took, 0.7);
  }
}

TEST_F(SockConnectionTest, RecvBufReadsExactlyWhatWasAskedAcrossSeveralArrivals) {
  std::thread writer([&] {
    tcp_test::send_all(pair->peer, "abc", 3);
    platform::sleep_msec(50);
    tcp_test::send_all(pair->peer, "defgh", 5);
  });
  char buf[8];
  EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 5.0, nullptr), 1);
  writer.join();
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST_F(SockConnectionTest, PeerClosingBeforeAnyByteIsEndOfStream) {
  ::close(pair->peer);
  pair->peer = -1;
  char buf[32];
  EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 1.0, nullptr), -2);
  EXPECT_TRUE(trace().contains("1|EOF for localhost:")) << trace().dump();
  EXPECT_TRUE(trace().contains("[error 0: closed by the peer]")) << trace().dump();
  EXPECT_FALSE(trace().contains("recv_buf() failed"));
}

TEST_F(SockConnectionTest, PeerClosingAfterPartOfTheBytesIsAFailure) {
  tcp_test::send_all(pair->peer, "0123456789", 10);
  ::close(pair->peer);
  pair->peer = -1;
  char buf[32];
  EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 1.0, nullptr), -2);
  EXPECT_TRUE(trace().contains("0|received 10 of 32 / returning -2 / error 0: closed by the peer / timeout"))
      << trace().dump();
  EXPECT_FALSE(trace().contains("EOF for"));
}

struct Close_Case {
  const char *name;
  std::string before_close;  // bytes the peer sends, after a pause, before it closes
  const char *line;
};

// The peer closes while the call waits: the readiness wait left EAGAIN
// behind, which the line must not carry.
TEST_F(SockConnectionTest, PeerClosingDuringAWaitNamesTheCloseNotAnEarlierError) {
  const Close_Case cases[] = {
      {"nothing received", "", "1|EOF for localhost:"},
      {"part received", "0123456789", "0|received 10 of 32 / returning -2 / error 0: closed by the peer / timeout"},
  };
  for (const Close_Case &c : cases) {
    SCOPED_TRACE(c.name);
    pair.reset(new Socket_Pair(listener, port));
    ASSERT_TRUE(pair->ok);
    conn->destroy();
    conn = new qel::SOCK_Connection(proc, true);
    ASSERT_TRUE(conn->set_stream(pair->stream));
    trace().clear();
    const int peer = pair->peer;
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!c.before_close.empty()) tcp_test::send_all(peer, c.before_close.data(), c.before_close.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(peer);
    });
    char buf[32];
    EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 5.0, nullptr), -2);
    closer.join();
    pair->peer = -1;
    EXPECT_TRUE(trace().contains(c.line)) << trace().dump();
    EXPECT_EQ(trace().count("closed by the peer"), 1) << trace().dump();
    EXPECT_FALSE(trace().contains("error 11")) << trace().dump();
  }
}

TEST_F(SockConnectionTest, LineModeDropsALeadingNulAndKeepsTheNewline) {
  tcp_test::send_all(pair->peer, "\0ab\nrest", 8);
  char buf[4096];
  size_t n = 99;
  EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 1.0, &n), 1);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(buf, 3), "ab\n");
  // The rest stays for the next line.
  EXPECT_EQ(conn->recv_buf(buf, 4, 1.0, &n), 1);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "rest");
}

TEST_F(SockConnectionTest, LineModeEndsAFullBufferWithoutNewline) {
  std::string line(5000, 'q');
  tcp_test::send_all(pair->peer, line.data(), line.size());
  std::vector<char> buf(4096);
  size_t n = 0;
  EXPECT_EQ(conn->recv_buf(buf.data(), buf.size(), 1.0, &n), 1);
  EXPECT_EQ(n, 4096u);
}

TEST_F(SockConnectionTest, LineModeStoresTheCountOnFailureToo) {
  tcp_test::send_all(pair->peer, "xy", 2);
  ::close(pair->peer);
  pair->peer = -1;
  char buf[64];
  size_t n = 0;
  EXPECT_EQ(conn->recv_buf(buf, sizeof buf, 1.0, &n), -2);
  EXPECT_EQ(n, 2u);
}

TEST_F(SockConnectionTest, SocketOptionsReachTheSocket) {
  int keep = 1;
  EXPECT_EQ(conn->set_option(SOL_SOCKET, SO_KEEPALIVE, &keep, sizeof keep), 0);
  int got = 0;
  int len = sizeof got;
  EXPECT_EQ(conn->get_option(SOL_SOCKET, SO_KEEPALIVE, &got, &len), 0);
  EXPECT_EQ(got, 1);
}

// Seconds since `t0`.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A framed connection adopted in SetUp's pair: the peer's handshake is
// written ahead, so set_stream's handshake completes at once; the
// connection's own handshake waits in the peer's socket.
class SockConnectionFramedTest : public SockConnectionTest {
 protected:
  void SetUp() override {
    SockConnectionTest::SetUp();
    conn->destroy();
    conn = nullptr;
    if (HasFatalFailure()) return;
    pair.reset(new Socket_Pair(listener, port));
    ASSERT_TRUE(pair->ok);
    const std::string theirs = tcp_test::handshake_bytes(4242, "v02-25-01", "peer", "V0", "peer_exe");
    ASSERT_TRUE(tcp_test::send_all(pair->peer, theirs.data(), theirs.size()));
    conn = new qel::SOCK_Connection(proc, false);
    ASSERT_TRUE(conn->set_stream(pair->stream));
    ASSERT_TRUE(conn->is_open());
    int32_t id = 0;
    std::string body;
    tcp_test::Raw_Peer reader;
    reader.fd = pair->peer;
    const bool got = reader.read_message(&id, &body, 5.0);
    reader.fd = -1;  // the pair closes it
    ASSERT_TRUE(got);
    ASSERT_EQ(id, 30);
  }
};

TEST_F(SockConnectionFramedTest, AStopDuringALongFrameLetsTheFrameArriveWhole) {
  // The receiver's wait for the next header makes the stop's wake-up matter.
  conn->start_recver(0.5);
  std::vector<char> body(8 * 1024 * 1024, 'b');
  const qel::Data_Msg big(body.data(), body.size(), qel::PR_DEFAULT);
  const auto t0 = std::chrono::steady_clock::now();
  size_t arrived = 0;
  std::thread peer([&] {
    // A slow reader: it starts after 1.5 s and reads to the end of stream.
    platform::sleep_msec(1500);
    char buf[65536];
    for (;;) {
      pollfd pf{pair->peer, POLLIN, 0};
      if (::poll(&pf, 1, 10000) != 1) break;
      const ssize_t n = ::recv(pair->peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      arrived += static_cast<size_t>(n);
    }
  });
  int sent = 0;
  std::thread sender([&] { sent = conn->send_now(big, 10.0); });
  platform::sleep_msec(300);
  double stop_took = test_util::time_of([&] { conn->stop(); });
  sender.join();
  peer.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(arrived, 32u + body.size());
  // The stop waited for the frame, but no longer than the reader's delay
  // and the transfer.
  EXPECT_LT(stop_took, 8.0);
  EXPECT_GE(since(t0), 1.4);
}

// A queue of one with a sender thread that is stuck in the middle of a long
// frame to a peer that never reads: the next send waits for room, with a
// limit or without, on a connection of its own for each case.
TEST_F(SockConnectionTest, AStopEndsASendThatWaitsForRoomInTheQueue) {
  std::vector<char> body(1024 * 1024, 'q');
  const qel::Data_Msg big(body.data(), body.size(), qel::PR_DEFAULT);
  for (double timeout : {3.0, -1.0}) {
    SCOPED_TRACE(timeout);
    Socket_Pair other(listener, port);
    ASSERT_TRUE(other.ok);
    auto *c = new qel::SOCK_Connection(proc, true);
    ASSERT_TRUE(c->set_stream(other.stream));
    int small = 4096;
    ASSERT_EQ(c->set_option(SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    c->start_sender(1, 1.0);
    // One frame in the sender, one in the queue.
    ASSERT_EQ(c->send(big, 1.0), 2);
    ASSERT_TRUE(test_util::wait_until([&] { return c->send_queue_size() == 0; }, 2.0));
    ASSERT_EQ(c->send(big, 1.0), 2);
    ASSERT_EQ(c->send(big, 0.0), 0);  // full

    std::atomic<int> result(1);
    std::atomic<bool> done(false);
    std::thread waiter([&] {
      result = c->send(big, timeout);
      done = true;
    });
    platform::sleep_msec(200);
    ASSERT_FALSE(done.load());
    const auto stopped_at = std::chrono::steady_clock::now();
    c->stop(false);
    if (!test_util::wait_until([&] { return done.load(); }, 2.0)) {
      // Without a limit it would never return: the thread and the
      // connection are left to the process's exit rather than hang the run.
      ADD_FAILURE() << "the send went on waiting after the stop";
      waiter.detach();
      return;
    }
    waiter.join();
    EXPECT_LT(since(stopped_at), 0.5);
    EXPECT_EQ(result.load(), -4);
    c->destroy();
  }
}

TEST(SockConnectionReconnect, CheckAddrComparesWithTheSocketAdoptedLast) {
  Trace_Capture::instance().clear();
  Trace_Capture::instance().install(1);
  int port_a = 0, port_b = 0;
  int listen_a = tcp_test::listen_raw(&port_a);
  int listen_b = tcp_test::listen_raw(&port_b);
  ASSERT_GE(listen_a, 0);
  ASSERT_GE(listen_b, 0);
  qel::Processor proc;
  tcp_test::Inbox inbox;
  inbox.attach(proc);
  auto *conn = new qel::SOCK_Client_Connection(port_a, "127.0.0.1", proc, true, 0.1, true);
  ASSERT_EQ(conn->connect(2.0, 0.1), 1);
  int peer_a = tcp_test::accept_raw(listen_a, 2.0);
  ASSERT_GE(peer_a, 0);
  ASSERT_EQ(conn->checkAddr(), 1);

  // A break, then a new socket that reaches another address of the server.
  EXPECT_EQ(conn->broken(conn->info().generation), 1);
  Socket_Pair other(listen_b, port_b);
  ASSERT_TRUE(other.ok);
  ASSERT_TRUE(conn->set_stream(other.stream));
  EXPECT_TRUE(conn->is_open());
  EXPECT_EQ(conn->checkAddr(), 1);
  EXPECT_FALSE(Trace_Capture::instance().contains("remote address mismatch"));
  // The record keeps the first peer.
  qel::Connection_Info info = conn->info();
  EXPECT_EQ(info.remote_port, port_a);
  EXPECT_EQ(info.reconnections, 1);
  EXPECT_EQ(inbox.count(22), 1);

  conn->destroy();
  ::close(peer_a);
  ::close(listen_a);
  ::close(listen_b);
  Trace_Capture::instance().uninstall();
}

// A socket whose source port is the port it connects to, with no listener
// there, ends up connected to itself. The attempt fails and leaves the port
// free for a server at once (no TIME_WAIT from the close).
TEST(SockConnectionReconnect, AnAttemptConnectedToItselfFailsAndLeavesThePortFree) {
  Trace_Capture::instance().clear();
  Trace_Capture::instance().install(2);
  const int port = test_util::free_loopback_port();
  ASSERT_GT(port, 0);
  qel::Processor proc;
  auto *conn = new qel::SOCK_Client_Connection(port, "127.0.0.1", proc, true, 0.1, false);
  ACE_SOCK_Stream stream;
  ASSERT_EQ(stream.open(SOCK_STREAM, AF_INET, 0, 0), 0);
  sockaddr_in own = tcp_test::loopback(port);
  ASSERT_EQ(::bind(stream.get_handle(), reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
  ACE_INET_Addr addr(static_cast<u_short>(port), "127.0.0.1");
  EXPECT_EQ(conn->connect(stream, addr), -1);
  EXPECT_EQ(ACE_OS::last_error(), ECONNREFUSED);  // as if no server had answered
  EXPECT_EQ(stream.get_handle(), ACE_INVALID_HANDLE);
  stream.close();
  EXPECT_TRUE(Trace_Capture::instance().contains("2|socket connected to itself, closed"));

  // A listener without SO_REUSEADDR binds the port at once.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&own), sizeof own), 0) << std::strerror(errno);
  ::close(listener);
  conn->destroy();
  Trace_Capture::instance().uninstall();
}

TEST(SockConnectionReconnect, ANotReconnectableClientNeverOpensASocket) {
  qel::Processor proc;
  auto *conn = new qel::SOCK_Client_Connection(test_util::free_loopback_port(), "127.0.0.1", proc, false, 0.1, false);
  EXPECT_EQ(conn->reconnect(1.0), -2);
  conn->destroy();
  qel::Processor proc2;
  auto *plain = new qel::SOCK_Connection(proc2, false);
  EXPECT_EQ(plain->reconnect(1.0), -2);
  plain->destroy();
}

}  // namespace
