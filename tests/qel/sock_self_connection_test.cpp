// A client whose server is not there, in a network where every outgoing
// connection to the server's port gets that very port as its source port:
// it never takes itself for its server, and reaches the server that starts
// later on the port. The case runs in a private network namespace (it
// starts itself again under `unshare -n`), whose loopback and port range it
// may change without touching the machine's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qel/src/ipc_message.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"
#include "tests/support/test_util.h"

namespace {

using tcp_test::Echo_Server;
using tcp_test::Inbox;

// Set in the environment of the run inside the namespace.
const char kInNamespace[] = "QEL_TEST_IN_NETWORK_NAMESPACE";
// Any port will do in a namespace of its own; this one is ephemeral.
const int kPort = 45123;

bool write_file(const char *path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return out.good();
}

const char kPortRange[] = "/proc/sys/net/ipv4/ip_local_port_range";

// The body, inside the namespace.
void client_without_server(int port) {
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  ASSERT_TRUE(write_file(kPortRange, std::to_string(port) + " " + std::to_string(port)));

  Inbox inbox;  // declared first: outlives the connector
  qel::SOCK_Auto_Connector client(port, "127.0.0.1", true, 0.2, false);
  inbox.attach(client);
  client.start_recver(0.5);
  // Every attempt meets only the client itself: no connection opens, the
  // request goes nowhere and no answer comes.
  qel::Text_Msg request("to nobody", qel::PR_DEFAULT);
  EXPECT_NE(client.send_now(request, 1.0), 1);
  platform::sleep_msec(300);
  EXPECT_EQ(inbox.count(10), 0) << "the client opened a connection to itself";
  EXPECT_EQ(inbox.count(2), 0) << "the client was answered by itself";

  // Outgoing connections may take any port again; a server starts on the
  // port the client has been trying, and the client reaches it.
  ASSERT_TRUE(write_file(kPortRange, "32768 60999"));
  Echo_Server echo;
  qel::SOCK_Acceptor server(port, -1);
  echo.attach(server);
  ASSERT_TRUE(tcp_test::start_quickly(server));
  EXPECT_TRUE(inbox.wait_count(10, 1, 5.0));
  qel::Text_Msg hello("hello", qel::PR_DEFAULT);
  ASSERT_EQ(client.send_now(hello, 5.0), 1);
  EXPECT_TRUE(test_util::wait_until(
      [&] {
        for (const qel::IPC_Message &m : inbox.of(2))
          if (m.reply_no() == hello.no()) return qel::Text_Msg(m).text() == "echo:hello";
        return false;
      },
      5.0));
  client.stop();
  inbox.detach(client);
  server.stop();
  echo.detach(server);
}

TEST(SelfConnectionTest, AClientWithoutServerNeverConnectsToItselfAndReachesALaterServer) {
  if (std::getenv(kInNamespace) != nullptr) {
    client_without_server(kPort);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -n is not available";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command = std::string(kInNamespace) + "=1 unshare -n '" + self +
                              "' --gtest_filter=SelfConnectionTest.*";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed (its output is above)";
}

}  // namespace
