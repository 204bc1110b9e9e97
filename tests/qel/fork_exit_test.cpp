// A forked child's exit runs the static destructors of the parent's objects
// in the child: a static server must let the parent's listening socket and
// wake-up descriptor be, so that the parent goes on accepting clients, and a
// static connector must leave the parent's connection and threads alone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tests/qel/tcp_test_util.h"
#include "tests/support/forked_child.h"

namespace {

using tcp_test::Echo_Client;
using tcp_test::Echo_Server;

// Static, so that the child's exit() destroys its copy (the echo target
// outlives it: statics go in the reverse order of their construction).
Echo_Server echo;
qel::SOCK_Acceptor server(0, -1);
// Built after the server, so destroyed before it.
std::unique_ptr<Echo_Client> lasting_client;

TEST(ForkExitTest, StaticServerGoesOnAcceptingAfterAChildsExit) {
  echo.attach(server);
  tcp_test::Trace_Capture::instance().install(1);
  ASSERT_TRUE(tcp_test::start_quickly(server));
  const int port = tcp_test::Trace_Capture::instance().started_port();
  ASSERT_GT(port, 0);
  {
    Echo_Client before(port);
    ASSERT_TRUE(before.opened(5.0));
    EXPECT_TRUE(before.served("before"));
  }
  lasting_client.reset(new Echo_Client(port));
  ASSERT_TRUE(lasting_client->opened(5.0));
  EXPECT_TRUE(lasting_client->served("before the fork"));

  const pid_t pid = ::fork();
  if (pid == 0) std::exit(0);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(forked_child::exited_cleanly(pid, 5000));

  for (int i = 0; i < 3; ++i) {
    Echo_Client after(port);
    ASSERT_TRUE(after.opened(5.0)) << "client " << i;
    EXPECT_TRUE(after.served("after"));
  }
  EXPECT_TRUE(lasting_client->served("after the fork"));
  lasting_client.reset();
  EXPECT_FALSE(tcp_test::Trace_Capture::instance().contains("socket accept error"));
  tcp_test::Trace_Capture::instance().uninstall();
  server.stop();
  echo.detach(server);
}

}  // namespace
