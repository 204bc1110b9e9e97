// Forks while the library's threads are busy: every child makes a message,
// opens a connection of its own, sends on it and exits, whatever locks the
// parent's threads held at the moment of the fork. A
// child that hangs is killed, so the test ends in bounded time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "qel/src/ipc_message.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tests/qel/tcp_test_util.h"
#include "tests/support/forked_child.h"

namespace {

using tcp_test::Echo_Client;
using tcp_test::Echo_Server;

// What a child does with a connection of its own.
enum class Child_Work {
  calling_thread,  // connects and sends in its one thread
  own_receiver,    // also starts a receiver thread and waits for the answer
};

// The child's work: a message, a connection of its own to `port`, a send
// (and with its own receiver, the answer), an exit through exit() or _exit().
[[noreturn]] void child_main(int port, Child_Work work, bool plain_exit) {
  int result = 1;
  {
    qel::Text_Msg made("made in the child", qel::PR_DEFAULT);
    if (work == Child_Work::calling_thread) {
      qel::SOCK_Connector con(port, "localhost", false, 0.2, false);
      if (con.connect(2.0, 0.2) == 1 && con.send_now(made, 2.0) == 1) result = 0;
      con.stop();
    } else {
      Echo_Client client(port);
      if (made.length() > 0 && client.opened(2.0) && client.served("from a child")) result = 0;
    }
  }
  if (plain_exit) std::exit(result);
  ::_exit(result);
}

// A parent whose library threads are busy: an in-process server, a client
// exchanging requests with it, and a thread making and freeing messages.
class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_.attach(server_);
    tcp_test::Trace_Capture::instance().install(1);
    ASSERT_TRUE(tcp_test::start_quickly(server_));
    port_ = tcp_test::Trace_Capture::instance().started_port();
    tcp_test::Trace_Capture::instance().uninstall();
    ASSERT_GT(port_, 0);
    talker_ = std::thread([this] {
      Echo_Client client(port_);
      if (!client.opened(5.0)) return;
      while (!done_ && client.served("ping")) ++exchanges_;
    });
    maker_ = std::thread([this] {
      while (!done_) qel::Text_Msg m("made and freed", qel::PR_DEFAULT);
    });
  }
  void TearDown() override {
    done_ = true;
    if (talker_.joinable()) talker_.join();
    if (maker_.joinable()) maker_.join();
    server_.stop();
    echo_.detach(server_);
  }

  // Forks `n` children one after the other while the parent is busy; the
  // number of them that did `work` and exited within 3 s each.
  int children_finished(int n, Child_Work work) {
    if (!test_util::wait_until([this] { return exchanges_.load() > 10; }, 5.0)) return -1;
    int finished = 0;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) child_main(port_, work, i % 2 == 1);
      if (pid < 0) break;
      finished += forked_child::exited_cleanly(pid, 3000);
    }
    return finished;
  }

  Echo_Server echo_;
  qel::SOCK_Acceptor server_{0, -1};
  int port_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> exchanges_{0};
  std::thread talker_;
  std::thread maker_;
};

// AddressSanitizer's allocator takes none of its locks around a fork (the C
// library's allocator does): a child may hang in its first allocation when a
// parent thread was allocating at the moment of the fork.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads allocate"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() static_cast<void>(0)
#endif

TEST_F(ForkTest, ChildrenOfABusyProcessMakeMessagesConnectSendAndExit) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  EXPECT_EQ(children_finished(12, Child_Work::calling_thread), 12);
}

TEST_F(ForkTest, ChildrenOfABusyProcessStartThreadsOfTheirOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a multithreaded fork";
#endif
  SKIP_UNDER_ADDRESS_SANITIZER();
  EXPECT_EQ(children_finished(12, Child_Work::own_receiver), 12);
}

}  // namespace
