// Client-server tests of the remote console over loopback: which client gets
// the output lines, in what form, the shutdown lines, and printing while the
// console comes and goes.
#include "py_qel/remote_console.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "py_qel/output.h"
#include "qel/src/connection_handle.h"
#include "qel/src/connection_table.h"
#include "qel/src/ipc_message.h"
#include "qel/src/sock_connector.h"
#include "tests/support/test_util.h"

namespace py_qel {
namespace {

// Sends standard output to /dev/null while it lives: the console's lines are
// checked where the peer receives them.
class Quiet_Stdout {
 public:
  Quiet_Stdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~Quiet_Stdout() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  Quiet_Stdout(const Quiet_Stdout &) = delete;
  Quiet_Stdout &operator=(const Quiet_Stdout &) = delete;

 private:
  int saved_ = -1;
};

// A client of the library's protocol on 127.0.0.1 without threads of its own.
class Test_Client {
 public:
  explicit Test_Client(int port) : conn_(port, "127.0.0.1", false, 0.5, false) {}

  bool connect() { return conn_.connect(10.0, 0.1) == 1; }
  void say(const std::string &text) {
    EXPECT_EQ(conn_.send_now(qel::Text_Msg(text, qel::PR_DEFAULT), 5.0), 1);
  }
  // The text of the next message within `timeout`; false when none came.
  bool receive(std::string &text, double timeout) {
    qel::IPC_Message msg;
    if (conn_.recv_now(msg, timeout) != 1) return false;
    EXPECT_EQ(msg.ID(), 2);
    EXPECT_EQ(msg.priority(), qel::PR_DEFAULT);
    text = qel::Text_Msg(msg).text();
    return true;
  }
  // Receives until `line` arrives (true) or nothing comes for `timeout`.
  bool receive_until(const std::string &line, double timeout = 10.0) {
    std::string text;
    while (receive(text, timeout)) {
      if (text == line) return true;
    }
    return false;
  }
  // Receives until a line beginning with `prefix` arrives (true) or nothing
  // comes for `timeout`.
  bool receive_until_prefix(const std::string &prefix, double timeout = 10.0) {
    std::string text;
    while (receive(text, timeout)) {
      if (text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Every line that arrives until nothing comes for `quiet` seconds.
  std::vector<std::string> drain(double quiet = 0.5) {
    std::vector<std::string> lines;
    std::string text;
    while (receive(text, quiet)) lines.push_back(text);
    return lines;
  }
  // Says something, then prints probes until one arrives: from then on this
  // client is the console's peer.
  bool attach(const std::string &name) {
    say("attach " + name);
    for (int i = 0; i < 100; ++i) {
      const std::string probe = "probe " + name + " " + std::to_string(i);
      print_message(probe.c_str());
      // Other threads' lines may keep coming: look for a while, then probe
      // again (a probe printed before the console took this client as its
      // peer went nowhere).
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      std::string text;
      while (std::chrono::steady_clock::now() < until) {
        if (!receive(text, 0.05)) continue;
        if (text.rfind("I$probe " + name + " ", 0) == 0) return true;
      }
    }
    return false;
  }

 private:
  qel::SOCK_Auto_Connector conn_;
};

// Whether a connection accepted on `port` is not stopped yet.
bool server_side_open(int port) {
  std::list<qel::Connection_Info> all;
  qel::Connection_Table::instance()->info(all);
  for (const auto &i : all) {
    if (i.local_port == port && i.state != 3) return true;
  }
  return false;
}

// Prints numbered lines from a few threads until stopped.
class Printers {
 public:
  explicit Printers(int count) {
    for (int t = 0; t < count; ++t) {
      threads_.emplace_back([this, t] {
        for (int i = 0; !done_; ++i) {
          const std::string line = "printer " + std::to_string(t) + " line " + std::to_string(i);
          print_message(line.c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~Printers() {
    done_ = true;
    for (auto &t : threads_) t.join();
  }
  Printers(const Printers &) = delete;
  Printers &operator=(const Printers &) = delete;

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

class RemoteConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = test_util::free_loopback_port();
    ASSERT_GT(port, 0);
    create_remote_console(port);
  }
  // Clients are gone by now: wait until the console has seen them go, so
  // that its stop finds their connections already stopped.
  void TearDown() override {
    test_util::wait_until([&] { return !server_side_open(port); }, 10.0);
    delete_remote_console();
  }

  std::unique_ptr<Test_Client> connected_client() {
    std::unique_ptr<Test_Client> c(new Test_Client(port));
    EXPECT_TRUE(c->connect());
    return c;
  }

  Quiet_Stdout quiet;
  int port = 0;
};

TEST_F(RemoteConsoleTest, ClientThatOnlyConnectsReceivesNothing) {
  auto client = connected_client();
  print_message("not for anybody");
  print_error("nor this");
  EXPECT_TRUE(client->drain(1.0).empty());
}

TEST_F(RemoteConsoleTest, PeerReceivesEveryLaterLineWithPrefixAndWithoutNewline) {
  auto client = connected_client();
  ASSERT_TRUE(client->attach("one"));
  print_message("plain line");
  print_error("first\nsecond\nthird");
  print_long_message("long", "M$");
  std::vector<std::string> got;
  std::string text;
  while (got.size() < 5 && client->receive(text, 10.0)) {
    if (text.rfind("I$probe", 0) != 0) got.push_back(text);
  }
  const std::vector<std::string> expected = {"I$plain line", "E$first", "e$second", "e$third", "M$long"};
  EXPECT_EQ(got, expected);
}

TEST_F(RemoteConsoleTest, SecondClientTakesTheLinesOver) {
  auto first = connected_client();
  ASSERT_TRUE(first->attach("first"));
  auto second = connected_client();
  // The peer sees the new client's event and identity lines.
  std::string text;
  bool start_seen = false;
  bool identity_seen = false;
  while (!(start_seen && identity_seen) && first->receive(text, 10.0)) {
    start_seen = start_seen || (text.rfind("I$ Qel Server on port #" + std::to_string(port) +
                                           ": connection  START from process <", 0) == 0);
    identity_seen = identity_seen || text.rfind("I$_advertized as <mini_sorel> Version <V2_0_C>", 0) == 0;
  }
  EXPECT_TRUE(start_seen);
  EXPECT_TRUE(identity_seen);

  ASSERT_TRUE(second->attach("second"));
  print_message("only for the second");
  EXPECT_TRUE(second->receive_until("I$only for the second"));
  for (const auto &line : first->drain()) EXPECT_NE(line, "I$only for the second");
}

TEST_F(RemoteConsoleTest, LinesAreDroppedAfterThePeerLeftUntilAClientSpeaks) {
  {
    auto gone = connected_client();
    ASSERT_TRUE(gone->attach("gone"));
  }
  auto next = connected_client();
  // Lines printed while no client has spoken reach nobody, whatever happened
  // to the old peer's connection meanwhile.
  // Once a forward has found the old peer's connection gone, later lines
  // are dropped at once.
  ASSERT_TRUE(test_util::wait_until([] { return remote_console_send("dropped too") == 1; }, 10.0));
  for (int i = 0; i < 5; ++i) print_message("dropped");
  for (const auto &line : next->drain(0.5)) EXPECT_NE(line, "I$dropped");
  ASSERT_TRUE(next->attach("next"));
  print_message("after");
  EXPECT_TRUE(next->receive_until("I$after"));
}

TEST_F(RemoteConsoleTest, ForwardingDoesNotWaitForAnotherWriteToThePeer) {
  auto client = connected_client();
  ASSERT_TRUE(client->attach("held"));
  uint32_t accepted = 0;
  {
    std::list<qel::Connection_Info> all;
    qel::Connection_Table::instance()->info(all);
    for (const auto &i : all) {
      if (i.local_port == port && i.state == 1) accepted = i.id;
    }
  }
  ASSERT_NE(accepted, 0u);
  // A write far larger than the socket buffers, which the client never
  // reads: it holds the connection's send lock in its readiness wait until
  // the client leaves.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const std::string block(16u * 1024 * 1024, 'b');
    qel::Connection_Handle(accepted).send_now(qel::Data_Msg(block.data(), block.size(), qel::PR_DEFAULT), 60.0);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The printing thread does not write to the peer itself, so it does not
  // wait for that lock.
  const double took = test_util::time_of([] { print_message("printed while a write to the peer is held"); });
  EXPECT_LT(took, 1.0);
  EXPECT_FALSE(written.load());
  client.reset();
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST_F(RemoteConsoleTest, ShutdownLinesReachThePeerBeforeItsConnectionStops) {
  auto client = connected_client();
  ASSERT_TRUE(client->attach("watcher"));
  {
    // Another thread keeps forwarding while the console goes, and after.
    Printers printers(1);
    std::thread deleter([] { delete_remote_console(); });
    EXPECT_TRUE(client->receive_until("I$Shutting down Remote Console  Server"));
    EXPECT_TRUE(client->receive_until("I$Deleting QEL Server Threads for port #" + std::to_string(port)));
    // Leaving lets the console's stop complete.
    client.reset();
    deleter.join();
    EXPECT_EQ(remote_console_send("no console"), 0);
  }
  EXPECT_EQ(remote_console_send("no console"), 0);
}

TEST(RemoteConsoleLifecycle, WithoutAConsoleNothingIsForwarded) {
  Quiet_Stdout quiet;
  EXPECT_EQ(remote_console_send("nobody listens"), 0);
  EXPECT_EQ(print_message("printing works as before"), 0);
  EXPECT_EQ(delete_remote_console(), 0);
  EXPECT_EQ(remote_console_send("still nobody"), 0);
}

TEST(RemoteConsoleLifecycle, PrintingWhileTheConsoleComesAndGoesIsSafe) {
  Quiet_Stdout quiet;
  Printers printers(3);
  for (int round = 0; round < 3; ++round) {
    const int port = test_util::free_loopback_port();
    ASSERT_GT(port, 0);
    create_remote_console(port);
    {
      Test_Client client(port);
      ASSERT_TRUE(client.connect());
      ASSERT_TRUE(client.attach("round " + std::to_string(round)));
      // The printers' lines reach the peer.
      EXPECT_TRUE(client.receive_until_prefix("I$printer "));
    }
    test_util::wait_until([&] { return !server_side_open(port); }, 10.0);
    delete_remote_console();
    EXPECT_EQ(remote_console_send("between consoles"), 0);
  }
  // A console replaced by a new one: the old one is shut down first.
  const int first = test_util::free_loopback_port();
  const int second = test_util::free_loopback_port();
  create_remote_console(first);
  create_remote_console(second);
  {
    Test_Client client(second);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.attach("replacement"));
  }
  test_util::wait_until([&] { return !server_side_open(second); }, 10.0);
  delete_remote_console();
  for (int i = 0; i < 100; ++i) print_message("after the console");
  EXPECT_EQ(remote_console_send("gone"), 0);
}

TEST(RemoteConsoleExitTest, ExitShutsDownARemainingConsoleFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int port = test_util::free_loopback_port();
  ASSERT_GT(port, 0);
  EXPECT_EXIT(
      {
        // The lines go to standard error, where the death test reads them.
        ::dup2(2, 1);
        create_remote_console(port);
        print_message("exiting with a console");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "exiting with a console\n"
      "I\\$Shutting down Remote Console  Server\n"
      "I\\$Deleting QEL Server Threads for port #[0-9]+\n");
}

}  // namespace
}  // namespace py_qel
