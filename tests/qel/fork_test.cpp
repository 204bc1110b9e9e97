// Forks while the library's threads are busy: every child makes a message,
// opens a connection of its own, sends on it and exits, whatever locks the
// parent's threads held at the moment of the fork. A child that hangs is
// killed, so the test ends in bounded time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "qel/src/ipc_message.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Echo_Client;
using tcp_test::Echo_Server;

// Waits up to `timeout_ms` for `pid`; kills it when it is still running.
// True when it exited with status 0 in time.
bool finished_in_time(pid_t pid, int timeout_ms) {
  const int64_t deadline = platform::monotonic_msec() + timeout_ms;
  int status = 0;
  while (platform::monotonic_msec() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    platform::sleep_msec(5);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// The child's work: a message, a connection of its own to `port`, a send.
int child_main(int port, bool plain_exit) {
  qel::Text_Msg msg("from a child", qel::PR_DEFAULT);
  int result = 1;
  {
    qel::SOCK_Connector con(port, "localhost", false, 0.2, false);
    if (con.connect(2.0, 0.2) == 1 && con.send_now(msg, 2.0) == 1) result = 0;
    con.stop();
  }
  if (plain_exit) std::exit(result);
  ::_exit(result);
}

TEST(ForkTest, ChildrenOfABusyProcessMakeMessagesConnectSendAndExit) {
  Echo_Server echo;
  qel::SOCK_Acceptor server(0, -1);
  echo.attach(server);
  tcp_test::Trace_Capture::instance().install(1);
  ASSERT_TRUE(tcp_test::start_quickly(server));
  const int port = tcp_test::Trace_Capture::instance().started_port();
  tcp_test::Trace_Capture::instance().uninstall();
  ASSERT_GT(port, 0);

  std::atomic<bool> done(false);
  std::atomic<int> exchanges(0);
  std::thread talker([&] {
    Echo_Client client(port);
    if (!client.opened(5.0)) return;
    while (!done && client.served("ping")) ++exchanges;
  });
  std::thread maker([&] {
    while (!done) qel::Text_Msg m("made and freed", qel::PR_DEFAULT);
  });
  ASSERT_TRUE(test_util::wait_until([&] { return exchanges.load() > 10; }, 5.0));

  const int kChildren = 12;
  int finished = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) child_main(port, i % 2 == 1);
    ASSERT_GT(pid, 0);
    finished += finished_in_time(pid, 3000);
  }
  done = true;
  talker.join();
  maker.join();
  EXPECT_EQ(finished, kChildren);
  server.stop();
  echo.detach(server);
}

}  // namespace
