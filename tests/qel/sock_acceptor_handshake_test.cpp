// A client that connects and never sends its handshake holds the acceptor
// thread for the handshake's time-out; then the connection is destroyed and
// the next client is served. Slow on purpose (the 15 s of the handshake), so
// it runs as an executable of its own.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "qel/src/ipc_message.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Echo_Server;
using tcp_test::Trace_Capture;

TEST(SockAcceptorHandshake, ASilentClientHoldsTheAcceptorThenIsDestroyed) {
  Trace_Capture &trace = Trace_Capture::instance();
  trace.install(1);
  const int port = test_util::free_loopback_port();
  Echo_Server echo;
  qel::SOCK_Acceptor server(port, -1);
  echo.attach(server);
  server.set_sender(5, 1.0);
  server.set_recver(0.5);
  ASSERT_TRUE(server.start(1.0));

  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  int silent = tcp_test::connect_raw(port);
  ASSERT_GE(silent, 0);
  platform::sleep_msec(2000);

  // A well-behaved client arriving meanwhile waits for the acceptor.
  qel::SOCK_Connector good(port, "localhost", true, 0.5, false);
  auto connected = std::async(std::launch::async, [&] {
    int r = good.connect(40.0, 0.5);
    return std::make_pair(r, since());
  });

  EXPECT_TRUE(trace.wait_for("0|Getting initial message from localhost:", 25.0)) << trace.dump();
  const double failed_at = since();
  EXPECT_GE(failed_at, 14.0);
  EXPECT_TRUE(trace.wait_for("0|Created client connection could NOT be opened", 5.0));
  EXPECT_TRUE(tcp_test::wait_closed(silent, 5.0));
  ::close(silent);
  // The failed handshake was notified as a break; it never started.
  EXPECT_TRUE(echo.inbox.wait_count(21, 1, 5.0));

  ASSERT_EQ(connected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::pair<int, double> result = connected.get();
  EXPECT_EQ(result.first, 1);
  EXPECT_GE(result.second, failed_at - 0.5);
  EXPECT_EQ(good.send_now(qel::Text_Msg("served", qel::PR_DEFAULT), 5.0), 1);
  EXPECT_TRUE(echo.inbox.wait_count(2, 1, 5.0));

  good.stop();
  server.stop();
  echo.detach(server);
  trace.uninstall();
}

}  // namespace
