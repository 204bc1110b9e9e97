// A forked child's exit runs the static destructors of the parent's objects
// in the child: a static server must let the parent's listening socket and
// wake-up descriptor be, so that the parent goes on accepting clients.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Echo_Client;
using tcp_test::Echo_Server;

// Static, so that the child's exit() destroys its copy (the echo target
// outlives it: statics go in the reverse order of their construction).
Echo_Server echo;
qel::SOCK_Acceptor server(0, -1);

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

  const pid_t pid = ::fork();
  if (pid == 0) std::exit(0);
  ASSERT_GT(pid, 0);
  int status = -1;
  const int64_t deadline = platform::monotonic_msec() + 5000;
  while (::waitpid(pid, &status, WNOHANG) != pid && platform::monotonic_msec() < deadline) platform::sleep_msec(5);
  if (platform::monotonic_msec() >= deadline) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  for (int i = 0; i < 3; ++i) {
    Echo_Client after(port);
    ASSERT_TRUE(after.opened(5.0)) << "client " << i;
    EXPECT_TRUE(after.served("after"));
  }
  EXPECT_FALSE(tcp_test::Trace_Capture::instance().contains("socket accept error"));
  tcp_test::Trace_Capture::instance().uninstall();
  server.stop();
  echo.detach(server);
}

}  // namespace
