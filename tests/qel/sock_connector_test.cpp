// Client and server over real loopback sockets: the lazy connect, the
// handshake, messages both ways, replies routed to the asking connection,
// the connect loop's timing, socket buffers, stops and reconnection.
#include "qel/src/sock_connector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/connection_messages.h"
#include "qel/src/globals.h"
#include "qel/src/ipc_message.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connection.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Echo_Server;
using tcp_test::Inbox;
using tcp_test::Trace_Capture;

// A server whose connections run a sender and a receiver thread with the
// given waits (short ones by default).
struct Server {
  explicit Server(int port, double recv_wait = 0.5, double send_wait = 1.0) : echo(), acceptor(port, -1) {
    echo.attach(acceptor);
    acceptor.set_processor(10, 1.0, -1.0);
    acceptor.set_sender(5, send_wait);
    acceptor.set_recver(recv_wait);
  }
  ~Server() {
    acceptor.stop();
    echo.detach(acceptor);
  }
  bool start() { return acceptor.start(0.2); }

  Echo_Server echo;  // declared first: outlives the acceptor
  qel::SOCK_Acceptor acceptor;
};

// A client with an inbox for everything its connection dispatches.
struct Client {
  explicit Client(int port, const std::string &host = "localhost")
      : inbox(), connector(port, host, true, 0.2, false) {
    inbox.attach(connector);
  }
  ~Client() {
    connector.stop();
    inbox.detach(connector);
  }
  bool open(double timeout_s = 10.0) {
    connector.start_recver(0.5);
    return inbox.wait_count(10, 1, timeout_s);
  }
  // Sends `text` and waits for the answer whose reply number is the
  // request's number.
  std::string ask(const std::string &text, double timeout_s = 10.0) {
    qel::Text_Msg req(text, qel::PR_DEFAULT);
    if (connector.send_now(req, 5.0) != 1) return "<send failed>";
    std::string answer = "<no answer>";
    test_util::wait_until(
        [&] {
          for (const qel::IPC_Message &m : inbox.of(2))
            if (m.reply_no() == req.no()) {
              answer = qel::Text_Msg(m).text();
              return true;
            }
          return false;
        },
        timeout_s);
    return answer;
  }

  Inbox inbox;  // declared first: outlives the connector
  qel::SOCK_Auto_Connector connector;
};

class SockConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace().clear();
    trace().install(1);
    port = test_util::free_loopback_port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override { trace().uninstall(); }
  Trace_Capture &trace() { return Trace_Capture::instance(); }

  int port = 0;
};

TEST_F(SockConnectorTest, ConnectsLazilyHandshakesAndCarriesMessagesBothWays) {
  qel::set_program_info("tcp_test", "V9", "tcp_test_exe");
  Server server(port);
  ASSERT_TRUE(server.start());
  Client client(port);

  // Nothing is connected until a thread needs the connection.
  platform::sleep_msec(300);
  EXPECT_EQ(client.connector.info().state, 0);
  EXPECT_EQ(server.echo.inbox.count(10), 0);

  ASSERT_TRUE(client.open());
  ASSERT_TRUE(server.echo.inbox.wait_count(10, 1, 5.0));
  qel::Connection_Info info = client.connector.info();
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.state, 1);
  EXPECT_EQ(info.remote_host, "localhost");
  EXPECT_EQ(info.remote_port, port);
  EXPECT_GT(info.local_port, 0);
  EXPECT_EQ(info.pid, static_cast<int>(getpid()));
  EXPECT_EQ(info.remote_version, "v02-25-01");
  EXPECT_EQ(info.remote_name, "tcp_test");
  EXPECT_EQ(info.remote_prog_version, "V9");
  EXPECT_EQ(info.remote_exe, "tcp_test_exe");

  // The server's side of the connection knows the client the same way.
  qel::Connection_Handle server_side = server.echo.inbox.of(10)[0].connection();
  qel::Connection_Info sinfo = server_side.info();
  EXPECT_EQ(sinfo.state, 1) << trace().dump();
  EXPECT_EQ(sinfo.remote_port, info.local_port);
  EXPECT_EQ(sinfo.local_port, port);
  EXPECT_EQ(sinfo.remote_name, "tcp_test");

  // Text both ways, the answer naming the request.
  EXPECT_EQ(client.ask("hello"), "echo:hello");
  ASSERT_TRUE(server.echo.inbox.wait_count(2, 1, 5.0));
  EXPECT_EQ(qel::Text_Msg(server.echo.inbox.of(2)[0]).text(), "hello");

  // Data both ways.
  std::string bytes(3000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  qel::Data_Msg data(bytes.data(), bytes.size(), qel::PR_LOW);
  ASSERT_EQ(client.connector.send_now(data, 5.0), 1);
  ASSERT_TRUE(client.inbox.wait_count(1, 1, 5.0));
  qel::IPC_Message back = client.inbox.of(1)[0];
  EXPECT_EQ(back.reply_no(), data.no());
  ASSERT_EQ(back.length(), bytes.size());
  EXPECT_EQ(std::string(static_cast<const char *>(back.data()), back.length()), bytes);

  // The server may also send on its own, through the connection's handle.
  EXPECT_EQ(server_side.send_now(qel::Text_Msg("push", qel::PR_HIGH), 5.0), 1);
  EXPECT_EQ(server_side.send(qel::Text_Msg("queued", qel::PR_DEFAULT), 5.0), 2);
  ASSERT_TRUE(client.inbox.wait_count(2, 3, 5.0));
  std::vector<std::string> texts;
  for (const qel::IPC_Message &m : client.inbox.of(2)) texts.push_back(qel::Text_Msg(m).text());
  EXPECT_EQ(texts[1], "push");
  EXPECT_EQ(texts[2], "queued");
  EXPECT_EQ(client.inbox.of(2)[1].priority(), qel::PR_HIGH);

  qel::set_program_info("unknown", "unknown", "unknown");
}

TEST_F(SockConnectorTest, RepliesGoBackToTheAskingConnection) {
  Server server(port);
  ASSERT_TRUE(server.start());
  Client one(port), two(port);
  ASSERT_TRUE(one.open());
  ASSERT_TRUE(two.open());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(one.ask("one-" + std::to_string(i)), "echo:one-" + std::to_string(i));
    EXPECT_EQ(two.ask("two-" + std::to_string(i)), "echo:two-" + std::to_string(i));
  }
  platform::sleep_msec(100);
  for (const qel::IPC_Message &m : one.inbox.of(2)) EXPECT_EQ(qel::Text_Msg(m).text().substr(0, 8), "echo:one");
  for (const qel::IPC_Message &m : two.inbox.of(2)) EXPECT_EQ(qel::Text_Msg(m).text().substr(0, 8), "echo:two");
  EXPECT_EQ(one.inbox.count(2), 5);
  EXPECT_EQ(two.inbox.count(2), 5);
}

TEST_F(SockConnectorTest, TwoConnectorsOnOneProcessorShareItsCallbacks) {
  Server server(port);
  ASSERT_TRUE(server.start());
  qel::Processor shared;
  Inbox inbox;
  inbox.attach(shared);
  {
    qel::SOCK_Connector a(shared, port, "localhost", true, 0.2, false);
    qel::SOCK_Connector b(shared, port, "127.0.0.1", true, 0.2, false);
    a.start_recver(0.5);
    b.start_recver(0.5);
    ASSERT_TRUE(inbox.wait_count(10, 2, 10.0));
    EXPECT_EQ(a.send_now(qel::Text_Msg("a", qel::PR_DEFAULT), 5.0), 1);
    EXPECT_EQ(b.send_now(qel::Text_Msg("b", qel::PR_DEFAULT), 5.0), 1);
    EXPECT_TRUE(inbox.wait_count(2, 2, 5.0));
  }
  inbox.detach(shared);
}

TEST_F(SockConnectorTest, ConnectLoopTimingFollowsTimeoutAndInterval) {
  // Nobody listens: every attempt fails at once.
  int dead = test_util::free_loopback_port();
  qel::SOCK_Connector c(dead, "127.0.0.1", true, 0.5, false);
  auto attempts = [&](double timeout, double interval, double *took) {
    trace().clear();
    qel::trace_level = 4;
    *took = test_util::time_of([&] { EXPECT_EQ(c.connect(timeout, interval), 0); });
    qel::trace_level = 1;
    // The loop and each attempt open a scope of the same name.
    return trace().count("SOCK_Client_Connection::connect -> ENTERING") - 1;
  };
  double took = 0;
  EXPECT_EQ(attempts(0.0, 0.5, &took), 1);
  EXPECT_LT(took, 0.3);
  EXPECT_EQ(attempts(0.2, 0.5, &took), 2);
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 0.49);  // a pause of the full interval would take 0.5 s
  int n = attempts(1.0, 0.3, &took);
  EXPECT_GE(n, 4);
  EXPECT_LE(n, 6);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 1.8);
}

TEST_F(SockConnectorTest, SendBufferSizeReachesTheFirstSocket) {
  Server server(port);
  ASSERT_TRUE(server.start());
  Client client(port);
  client.connector.set_send_buffer(130000);
  ASSERT_TRUE(client.open());
  int size = 0;
  int len = sizeof size;
  ASSERT_EQ(client.connector.get_option(SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
  // Linux reports twice the size it was given.
  EXPECT_GE(size, 130000);
}

// Reads TCP_NODELAY back from the socket of `con` (get_option, that is
// getsockopt); -1 when it cannot be read.
template <class Con>
int no_delay_of(Con &con) {
  int value = 0;
  int len = sizeof value;
  if (con.get_option(IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return -1;
  return value != 0 ? 1 : 0;
}

TEST_F(SockConnectorTest, BothEndsOfAConnectionSetNoDelayAndSetOptionCanClearIt) {
  // The server's end as the acceptor thread makes it: the accept, the
  // adoption of the socket and the handshake, in one call.
  qel::Processor proc;
  qel::SOCK_Acceptor_Imp acceptor(proc, port, -1);
  ASSERT_TRUE(acceptor.open());
  Client client(port);
  auto accepted = std::async(std::launch::async, [&] { return acceptor.accept(10.0, proc); });
  ASSERT_EQ(client.connector.connect(10.0, 0.2), 1);
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  qel::IPC_Connection *server_end = accepted.get();
  ASSERT_NE(server_end, nullptr);
  qel::SOCK_Connection *server_sock = dynamic_cast<qel::SOCK_Connection *>(server_end);
  ASSERT_NE(server_sock, nullptr);
  EXPECT_TRUE(server_sock->is_open());

  EXPECT_EQ(no_delay_of(client.connector), 1);
  EXPECT_EQ(no_delay_of(*server_sock), 1);
  int off = 0;
  EXPECT_EQ(client.connector.set_option(IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);
  EXPECT_EQ(server_sock->set_option(IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);
  EXPECT_EQ(no_delay_of(client.connector), 0);
  EXPECT_EQ(no_delay_of(*server_sock), 0);
  // Still a working connection.
  EXPECT_EQ(client.connector.send_now(qel::Text_Msg("after", qel::PR_DEFAULT), 5.0), 1);
  server_end->destroy();
}

TEST_F(SockConnectorTest, HostNameThatDoesNotResolveFailsEachAttempt) {
  // Two dots: the resolver refuses the name without asking any server.
  qel::SOCK_Connector c(port, "bad..host", true, 0.1, false);
  EXPECT_EQ(c.connect(0.3, 0.1), 0);
  EXPECT_TRUE(trace().contains("0|"));
  EXPECT_EQ(trace().count("Cannot resolve the host name bad..host"), 1);
}

TEST_F(SockConnectorTest, StopEndsAnEndlessConnectLoop) {
  int dead = test_util::free_loopback_port();
  {
    qel::SOCK_Connector c(dead, "127.0.0.1", true, 0.2, false);
    auto loop = std::async(std::launch::async, [&] { return c.connect(-1.0, 0.2); });
    platform::sleep_msec(500);
    double took = test_util::time_of([&] { c.stop(); });
    EXPECT_LT(took, 2.0);
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
  }
  {
    // The receiver's first check connects without a deadline.
    qel::SOCK_Connector c(dead, "127.0.0.1", true, 0.2, false);
    c.start_recver(-1.0);
    platform::sleep_msec(500);
    double took = test_util::time_of([&] { c.stop(); });
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(c.info().state, 3);
  }
}

// Connect intervals without limit (NaN, +inf, beyond any deadline) pause
// after a failed attempt until the stop, in the caller's
// connect (no wake-up descriptor yet) and in the receiver's (with one); so
// does an interval whose milliseconds do not fit ACE's int wait. No attempt
// follows the first, nothing spins, and the stop ends the pause at once.
TEST_F(SockConnectorTest, ConnectIntervalsWithoutLimitPauseUntilTheStop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double interval;
    bool receiver;
  };
  const Case cases[] = {{nan, false}, {inf, false}, {1e300, false},
                        {nan, true},  {inf, true},  {1e300, true},  {4294967.296, true}};
  test_util::Refusing_Port dead;
  ASSERT_GT(dead.port(), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + (c.receiver ? " in the receiver" : " in the caller"));
    qel::SOCK_Connector client(dead.port(), "127.0.0.1", true, c.interval, false);
    trace().clear();
    qel::trace_level = 4;
    std::future<int> loop;
    if (c.receiver) {
      client.start_recver(-1.0);
    } else {
      loop = std::async(std::launch::async, [&] { return client.connect(-1.0, c.interval); });
    }
    platform::sleep_msec(100);
    const double cpu0 = test_util::process_cpu_seconds();
    platform::sleep_msec(500);
    const double cpu = test_util::process_cpu_seconds() - cpu0;
    qel::trace_level = 1;
    // The loop and its one attempt open a scope of the same name.
    EXPECT_EQ(trace().count("SOCK_Client_Connection::connect -> ENTERING"), 2);
    EXPECT_LT(cpu, 0.25);
    const double took = test_util::time_of([&] { client.stop(); });
    EXPECT_LT(took, 2.0);
    if (!c.receiver) {
      ASSERT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_EQ(loop.get(), 0);
    }
  }
}

// Idle connections whose receivers wait in a 30 s receive and whose senders
// wait in a 30 s dequeue: a stop on either side wakes both threads at once,
// and the peer sees the connection close.
TEST_F(SockConnectorTest, StopWakesAnIdleReceiverAndSenderOnEitherSide) {
  for (bool client_stops : {true, false}) {
    SCOPED_TRACE(client_stops ? "the client stops" : "the server stops");
    const int p = test_util::free_loopback_port();
    Server server(p, 30.0, 30.0);
    ASSERT_TRUE(server.start());
    Client client(p);
    client.connector.start_sender(10, 30.0);
    client.connector.start_recver(30.0);
    ASSERT_TRUE(client.inbox.wait_count(10, 1, 10.0));
    ASSERT_TRUE(server.echo.inbox.wait_count(10, 1, 10.0));
    platform::sleep_msec(300);  // every thread is in its wait now
    Inbox &peer = client_stops ? server.echo.inbox : client.inbox;
    const double took = test_util::time_of([&] {
      if (client_stops) {
        client.connector.stop();
      } else {
        server.acceptor.stop();
      }
    });
    EXPECT_LT(took, 2.0);
    // The peer's receiver finds the end of the stream.
    EXPECT_TRUE(peer.wait_count(21, 1, 2.0));
  }
}

TEST_F(SockConnectorTest, ServerRestartGivesBrokenThenReconnectedAndTheNextSendArrives) {
  std::unique_ptr<Server> server(new Server(port));
  ASSERT_TRUE(server->start());
  Client client(port);
  ASSERT_TRUE(client.open());
  EXPECT_EQ(client.ask("before"), "echo:before");

  server.reset();
  ASSERT_TRUE(client.inbox.wait_count(21, 1, 5.0));
  EXPECT_EQ(client.connector.info().state, 2);

  server.reset(new Server(port));
  ASSERT_TRUE(server->start());
  // Sent at once, while the connection may still be reconnecting: the
  // send waits for the reconnection within its deadline.
  qel::Text_Msg req("after", qel::PR_DEFAULT);
  EXPECT_EQ(client.connector.send_now(req, 5.0), 1);
  ASSERT_TRUE(server->echo.inbox.wait_count(2, 1, 5.0));
  EXPECT_EQ(qel::Text_Msg(server->echo.inbox.of(2)[0]).text(), "after");
  ASSERT_TRUE(client.inbox.wait_count(22, 1, 5.0));
  qel::Connection_Info info = client.connector.info();
  EXPECT_EQ(info.reconnections, 1);
  EXPECT_EQ(info.state, 1);
  EXPECT_EQ(info.remote_port, port);
  EXPECT_EQ(client.ask("again"), "echo:again");
  EXPECT_EQ(client.inbox.count(21), 1);
  EXPECT_EQ(client.inbox.count(10), 1);
}

TEST_F(SockConnectorTest, ConnectOnAnOpenConnectionKeepsItAndOpensNoOtherSocket) {
  Server server(port);
  ASSERT_TRUE(server.start());
  Client client(port);
  ASSERT_EQ(client.connector.connect(5.0, 0.2), 1);
  ASSERT_TRUE(server.echo.inbox.wait_count(10, 1, 5.0));
  const qel::Connection_Info first = client.connector.info();
  trace().clear();

  double took = 0;
  for (int i = 0; i < 3; ++i) {
    took += test_util::time_of([&] { EXPECT_EQ(client.connector.connect(3.0, 0.2), 1); });
  }
  EXPECT_LT(took, 1.5);  // a new socket would fail each call for its whole 3 s
  platform::sleep_msec(300);
  EXPECT_EQ(trace().count("could NOT be opened"), 0) << trace().dump();
  EXPECT_EQ(trace().count("started  connection"), 0) << trace().dump();
  EXPECT_EQ(server.echo.inbox.count(10), 1);
  EXPECT_EQ(server.echo.inbox.count(21), 0);
  const qel::Connection_Info now = client.connector.info();
  EXPECT_EQ(now.state, 1);
  EXPECT_EQ(now.generation, first.generation);
  EXPECT_EQ(now.local_port, first.local_port);
  EXPECT_EQ(client.inbox.count(10), 1);
  EXPECT_EQ(client.inbox.count(21), 0);
  // The socket it had still carries requests and answers.
  client.connector.start_recver(0.5);
  EXPECT_EQ(client.ask("still the same"), "echo:still the same");
}

TEST_F(SockConnectorTest, AConnectorBuiltAndDestroyedOpensNothingAndUnregisters) {
  qel::Connection_Handle h;
  {
    qel::SOCK_Connector c(port, "127.0.0.1", true, 0.5, false);
    h = c.get_handle();
    EXPECT_TRUE(h.info().valid);
    EXPECT_EQ(h.info().state, 0);
  }
  EXPECT_FALSE(h.info().valid);
  EXPECT_EQ(h.send_now(qel::Text_Msg("x", qel::PR_DEFAULT), 0.1), -5);
}

TEST_F(SockConnectorTest, StopThenDestroyStopsOnce) {
  Server server(port);
  ASSERT_TRUE(server.start());
  std::string id;
  {
    Client client(port);
    ASSERT_TRUE(client.open());
    id = std::to_string(client.connector.get_handle().id);
    client.connector.stop();
    EXPECT_EQ(client.inbox.count(11), 1);
  }
  EXPECT_EQ(trace().count("Marked connection " + id + " as stopping"), 1);
  EXPECT_EQ(trace().count("stopped  connection " + id + " with"), 1);
}

}  // namespace
