// Client-server tests of QelServer over loopback: answers, the answer cut,
// reply numbers, the printed event lines, the peer and the server's own sends.
#include "py_qel/qel_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <gtest/gtest.h>

#include "qel/src/connection_table.h"
#include "qel/src/globals.h"
#include "qel/src/ipc_message.h"
#include "qel/src/sock_connection.h"
#include "qel/src/sock_connector.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"
#include "tests/support/forked_child.h"
#include "tests/support/test_util.h"

namespace py_qel {
namespace {

// Redirects standard output into an unlinked temporary file until restored.
class Stdout_Capture {
 public:
  Stdout_Capture() {
    std::cout.flush();
    std::fflush(stdout);
    char path[] = "/tmp/qel_server_test_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~Stdout_Capture() {
    restore();
    ::close(fd_);
  }
  Stdout_Capture(const Stdout_Capture &) = delete;
  Stdout_Capture &operator=(const Stdout_Capture &) = delete;

  void restore() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> lines() const {
    std::cout.flush();
    std::fflush(stdout);
    std::string all;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    return out;
  }
  int count(const std::string &line) const {
    int n = 0;
    for (const auto &l : lines()) n += l == line ? 1 : 0;
    return n;
  }
  bool wait_for(const std::string &line, int times = 1, double timeout = 20.0) const {
    return test_util::wait_until([&] { return count(line) >= times; }, timeout);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// A client of the library's protocol on 127.0.0.1 without threads of its own.
class Test_Client {
 public:
  explicit Test_Client(int port) : conn_(port, "127.0.0.1", false, 0.5, false) {}

  bool connect() { return conn_.connect(10.0, 0.1) == 1; }
  // Sends a text request; returns its message number.
  uint32_t request(const std::string &text) {
    qel::Text_Msg msg(text, qel::PR_DEFAULT);
    EXPECT_EQ(conn_.send_now(msg, 5.0), 1);
    return msg.no();
  }
  int send(const qel::IPC_Message &msg) { return conn_.send_now(msg, 5.0); }
  // The next message within `timeout`, or an invalid one.
  qel::IPC_Message receive(double timeout) {
    qel::IPC_Message msg;
    if (conn_.recv_now(msg, timeout) != 1) return qel::IPC_Message();
    return msg;
  }
  qel::Connection_Info info() const { return conn_.info(); }

 private:
  qel::SOCK_Auto_Connector conn_;
};

std::string text_of(const qel::IPC_Message &msg) { return qel::Text_Msg(msg).text(); }

// What the request handler does with the next request.
enum Handler_Mode {
  kAnswerUpper,      // answers the request upper-cased
  kFail,             // returns 1 without the flag
  kFailWithFlag,     // returns 1 with an answer and the flag
  kSilent,           // processed, no flag
  kSilentScribble,   // fills the whole buffer without a NUL, no flag
  kFlagOnly,         // sets the flag without writing
  kAnswer503,        // answers 503 characters
  kSlow,             // takes half a second, no flag
};

std::atomic<int> handler_mode{kAnswerUpper};
std::atomic<bool> buffer_was_clear{false};

int test_handler(const char *request, char *reply, int *reply_flag) {
  bool clear = true;
  for (int i = 0; i < kReplyBufferSize; ++i) clear = clear && reply[i] == '\0';
  buffer_was_clear = clear;
  switch (handler_mode.load()) {
    case kAnswerUpper: {
      std::string a(request);
      for (char &c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::snprintf(reply, kReplyBufferSize, "%s", a.c_str());
      *reply_flag = 1;
      return 0;
    }
    case kFail:
      return 1;
    case kFailWithFlag:
      std::snprintf(reply, kReplyBufferSize, "%s", "not sent");
      *reply_flag = 1;
      return 1;
    case kSilent:
      std::snprintf(reply, kReplyBufferSize, "%s", "not sent");
      return 0;
    case kSilentScribble:
      std::memset(reply, 'z', kReplyBufferSize);
      return 0;
    case kFlagOnly:
      *reply_flag = 1;
      return 0;
    case kAnswer503:
      std::memset(reply, 'a', 503);
      reply[503] = '\0';
      *reply_flag = 1;
      return 0;
    case kSlow:
      platform::sleep_msec(500);
      return 0;
  }
  return 0;
}

std::atomic<int> message_result{0};
std::atomic<int> messages_taken{0};

int test_message_handler(const qel::IPC_Message &) {
  ++messages_taken;
  return message_result.load();
}

std::string host_of_loopback() {
  char host[qel::SOCK_Connection::HOST_NAME_SIZE];
  qel::host_name_of(ACE_INET_Addr(static_cast<u_short>(1), "127.0.0.1"), host, sizeof host);
  return host;
}

std::string decimal(unsigned long v) { return std::to_string(v); }

// Whether a connection accepted on `port` is not stopped yet.
bool server_side_open(int port) {
  std::list<qel::Connection_Info> all;
  qel::Connection_Table::instance()->info(all);
  for (const auto &i : all) {
    if (i.local_port == port && i.state != 3) return true;
  }
  return false;
}

class QelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_mode = kAnswerUpper;
    port = test_util::free_loopback_port();
    ASSERT_GT(port, 0);
  }
  void start_text_server() {
    server.reset(new QelServer(port, test_handler));
    ASSERT_TRUE(server->start());
  }
  std::unique_ptr<Test_Client> connected_client() {
    std::unique_ptr<Test_Client> c(new Test_Client(port));
    EXPECT_TRUE(c->connect());
    return c;
  }
  // Each test's clients are gone by now: wait until the server has seen
  // them go, so that its stop finds their connections already stopped.
  void TearDown() override {
    test_util::wait_until([&] { return !server_side_open(port); }, 10.0);
    server.reset();
  }
  std::string on_port() const { return "I$ Qel Server on port #" + decimal(static_cast<uint16_t>(port)); }
  static std::string from() {
    return "<" + host_of_loopback() + ":" + decimal(static_cast<uint32_t>(::getpid())) + ">";
  }

  int port = 0;
  std::unique_ptr<QelServer> server;
};

// The server's connections wait 60 s in each receive and 30 s in their send
// queues: destroying the server wakes them instead of waiting.
TEST_F(QelServerTest, DestroyingWithIdleConnectedClientsDoesNotWaitForTheirReceivers) {
  start_text_server();
  auto first = connected_client();
  auto second = connected_client();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double seconds = test_util::time_of([&] { server.reset(); });
  EXPECT_GE(seconds, 1.0);  // the fixed pause
  EXPECT_LT(seconds, 3.0 + 1.0);
}

// A forked child that destroys its copy of the parent's server (as its exit
// does with a static one) closes only its own copies of the descriptors: it
// ends at once, and the parent's server goes on answering new clients.
TEST_F(QelServerTest, ChildDestroyingTheParentsServerLeavesItServing) {
  start_text_server();
  {
    auto before = connected_client();
    before->request("before");
    EXPECT_EQ(text_of(before->receive(10.0)), "BEFORE");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    server.reset();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(forked_child::exited_cleanly(pid, 3000));
  auto after = connected_client();
  after->request("after");
  EXPECT_EQ(text_of(after->receive(10.0)), "AFTER");
}

TEST_F(QelServerTest, AnswersOnlyWhenTheHandlerFailsOrSetsTheFlag) {
  start_text_server();
  auto client = connected_client();
  struct Case {
    Handler_Mode mode;
    const char *answer;  // null: no answer
  } cases[] = {
      {kAnswerUpper, "ABC"},
      {kFail, kErrorReplyText},
      {kFailWithFlag, kErrorReplyText},
      {kSilent, nullptr},
      {kFlagOnly, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    handler_mode = c.mode;
    client->request("abc");
    if (c.answer != nullptr) {
      qel::IPC_Message answer = client->receive(10.0);
      ASSERT_EQ(answer.ID(), 2);
      EXPECT_EQ(text_of(answer), c.answer);
    }
    // Exactly one answer, or none.
    EXPECT_FALSE(client->receive(0.5).valid());
  }
}

TEST_F(QelServerTest, CutsAnAnswerAt500Characters) {
  start_text_server();
  auto client = connected_client();
  handler_mode = kAnswer503;
  client->request("long");
  qel::IPC_Message answer = client->receive(10.0);
  ASSERT_EQ(answer.ID(), 2);
  EXPECT_EQ(text_of(answer), std::string(500, 'a'));
  EXPECT_EQ(answer.length(), 501u);
}

TEST_F(QelServerTest, ClearsTheAnswerBufferBeforeEveryRequest) {
  start_text_server();
  auto client = connected_client();
  handler_mode = kSilentScribble;
  client->request("one");
  handler_mode = kFlagOnly;
  client->request("two");
  qel::IPC_Message answer = client->receive(10.0);
  ASSERT_EQ(answer.ID(), 2);
  EXPECT_TRUE(buffer_was_clear);
  // Only the terminating NUL leaves the process, none of the scribbles.
  EXPECT_EQ(answer.length(), 1u);
  EXPECT_EQ(text_of(answer), "");
}

TEST_F(QelServerTest, AnswerCarriesTheRequestNumberAsReplyNumber) {
  start_text_server();
  auto client = connected_client();
  for (const char *text : {"first", "second"}) {
    const uint32_t no = client->request(text);
    qel::IPC_Message answer = client->receive(10.0);
    ASSERT_TRUE(answer.valid());
    EXPECT_NE(no, 0u);
    EXPECT_EQ(answer.reply_no(), no);
  }
}

TEST_F(QelServerTest, PrintsEventAndIdentityLinesWithExactBlanks) {
  Stdout_Capture capture;
  start_text_server();
  const std::string on_port = this->on_port();
  const std::string from = this->from();
  {
    auto client = connected_client();
    ASSERT_TRUE(capture.wait_for(on_port + ": connection  START from process " + from));
    ASSERT_TRUE(capture.wait_for("I$_advertized as <mini_sorel> Version <V2_0_C> using QEL Version <" +
                                 qel::library_version + ">"));
  }
  // An accepted connection is not reconnected: its break is followed by its stop.
  ASSERT_TRUE(capture.wait_for(on_port + ": connection BROKEN from process " + from));
  ASSERT_TRUE(capture.wait_for(on_port + ": connection   STOP from process " + from));
  server.reset();
  capture.restore();

  std::vector<std::string> lines = capture.lines();
  std::vector<std::string> mine;
  for (const auto &l : lines) {
    if (l.rfind("I$", 0) == 0 || l.rfind("E$", 0) == 0) mine.push_back(l);
  }
  const std::vector<std::string> expected = {
      "I$Starting Threads for Server on local port #" + decimal(static_cast<uint16_t>(port)),
      on_port + ": connection  START from process " + from,
      "I$_advertized as <mini_sorel> Version <V2_0_C> using QEL Version <" + qel::library_version + ">",
      on_port + ": connection BROKEN from process " + from,
      on_port + ": connection   STOP from process " + from,
      "I$Deleting QEL Server Threads for port #" + decimal(static_cast<uint16_t>(port)),
  };
  EXPECT_EQ(mine, expected);
}

TEST_F(QelServerTest, EventLinesNameAClientWhoseHandshakeFailed) {
  Stdout_Capture capture;
  start_text_server();
  auto client = connected_client();
  // The processor thread is busy with a slow request while the handshake
  // fails, so the acceptor has destroyed the connection before its lines.
  handler_mode = kSlow;
  client->request("slow");
  platform::sleep_msec(100);
  tcp_test::Raw_Peer bad;
  ASSERT_TRUE(bad.connect(port));
  int32_t id = 0;
  std::string body;
  ASSERT_TRUE(bad.read_message(&id, &body, 5.0));
  ASSERT_TRUE(bad.send(tcp_test::wire_bytes(qel::Text_Msg("no handshake", qel::PR_DEFAULT))));
  ASSERT_TRUE(tcp_test::wait_closed(bad.fd, 5.0));
  const std::string from = "<" + host_of_loopback() + ":0>";
  EXPECT_TRUE(capture.wait_for(on_port() + ": connection BROKEN from process " + from, 1, 10.0));
  EXPECT_TRUE(capture.wait_for(on_port() + ": connection   STOP from process " + from, 1, 10.0));
  for (const auto &l : capture.lines()) EXPECT_EQ(l.find("<unknown:0>"), std::string::npos) << l;
}

TEST_F(QelServerTest, PeerMovesToTheClientThatSentLast) {
  handler_mode = kSilent;
  start_text_server();
  auto a = connected_client();
  auto b = connected_client();
  struct Step {
    Test_Client *sender;
    Test_Client *other;
    std::string name;
  } steps[] = {{a.get(), b.get(), "a"}, {b.get(), a.get(), "b"}, {a.get(), b.get(), "a again"}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s.sender->request("request");
    // Probes go to the old peer until the request has been handled.
    bool moved = false;
    for (int i = 0; i < 100 && !moved; ++i) {
      const std::string probe = "probe " + s.name + " " + std::to_string(i);
      server->send(probe.c_str());
      while (!moved) {
        qel::IPC_Message m = s.sender->receive(0.1);
        if (!m.valid()) break;
        moved = text_of(m).rfind("probe " + s.name + " ", 0) == 0;
      }
    }
    ASSERT_TRUE(moved);
    const std::string final_text = "for " + s.name;
    ASSERT_EQ(server->send(final_text.c_str()), 0);
    bool got = false;
    while (!got) {
      qel::IPC_Message m = s.sender->receive(10.0);
      if (!m.valid()) break;
      got = text_of(m) == final_text;
    }
    EXPECT_TRUE(got);
    for (qel::IPC_Message m = s.other->receive(0.3); m.valid(); m = s.other->receive(0.3)) {
      EXPECT_NE(text_of(m), final_text);
    }
  }
}

TEST_F(QelServerTest, SendNeedsAPeerThatIsStillThere) {
  Stdout_Capture capture;
  handler_mode = kSilent;
  start_text_server();
  EXPECT_EQ(server->send("nobody"), 1);
  const char bytes[] = {1, 2, 3, 0, 5};
  EXPECT_EQ(server->send(bytes, 5), 1);
  {
    auto client = connected_client();
    client->request("hello");
    ASSERT_TRUE(test_util::wait_until([&] { return server->send("text") == 0; }, 10.0));
    EXPECT_EQ(server->send(bytes, 5), 0);
    EXPECT_EQ(server->send(bytes, -1), 1);
    qel::IPC_Message m = client->receive(10.0);
    while (m.valid() && m.ID() == 2) m = client->receive(10.0);
    ASSERT_EQ(m.ID(), 1);
    ASSERT_EQ(m.length(), 5u);
    EXPECT_EQ(std::memcmp(m.data(), bytes, 5), 0);
  }
  const std::string stop_line = on_port() + ": connection   STOP from process " + from();
  ASSERT_TRUE(capture.wait_for(stop_line));
  EXPECT_EQ(server->send("gone"), 1);
  // `connected` is cleared now: the next send fails without looking further.
  EXPECT_LT(test_util::time_of([&] { EXPECT_EQ(server->send("gone again"), 1); }), 1.0);
}

TEST_F(QelServerTest, SendReportsATimedOutSendAsFailure) {
  Stdout_Capture capture;
  handler_mode = kSilent;
  start_text_server();
  auto client = connected_client();
  client->request("hello");
  ASSERT_TRUE(test_util::wait_until([&] { return server->send("text") == 0; }, 10.0));
  // The client never reads: once the socket buffers are full a send cannot
  // finish within its 5 s, and that is a failure, not a success.
  std::atomic<int> result{0};
  std::thread sender([&] {
    std::vector<char> chunk(4 * 1024 * 1024, 'y');
    for (int i = 0; i < 64 && result == 0; ++i) result = server->send(chunk.data(), static_cast<int>(chunk.size()));
  });
  // The timed-out write breaks the connection; the break waits for the
  // server's receive on it, which the client's leaving ends.
  EXPECT_TRUE(test_util::wait_until(
      [&] {
        for (const auto &l : capture.lines()) {
          if (l.find("send_buf() failed") != std::string::npos) return true;
        }
        return false;
      },
      60.0));
  client.reset();
  sender.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(QelServerTest, SecondStartPrintsAgainAndFails) {
  Stdout_Capture capture;
  server.reset(new QelServer(port, test_handler));
  EXPECT_TRUE(server->start());
  EXPECT_FALSE(server->start());
  capture.restore();
  EXPECT_EQ(capture.count("I$Starting Threads for Server on local port #" + decimal(static_cast<uint16_t>(port))), 2);
}

// A port outside 0..65535 starts nothing, also where its low 16 bits would
// name a free port; 0 listens on a port the system chooses.
TEST_F(QelServerTest, PortOutsideTheTcpRangeFailsToStart) {
  struct Case {
    int port;
    bool starts;
  };
  const Case cases[] = {
      {-1, false}, {65536 + port, false}, {std::numeric_limits<int>::min() + port, false}, {0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    Stdout_Capture capture;
    QelServer s(c.port, test_handler);
    EXPECT_EQ(s.start(), c.starts);
    capture.restore();
    if (!c.starts) {
      EXPECT_EQ(capture.count("E$Error: Server port #" + std::to_string(c.port) + " is outside 0..65535"), 1);
      EXPECT_EQ(capture.count("I$Starting Threads for Server on local port #" + decimal(static_cast<uint16_t>(c.port))), 0);
      const int fd = tcp_test::connect_raw(port);  // nothing listens on the low 16 bits
      EXPECT_LT(fd, 0);
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST_F(QelServerTest, HandshakeAnnouncesTheServerIdentity) {
  start_text_server();
  auto client = connected_client();
  const qel::Connection_Info info = client->info();
  EXPECT_EQ(info.remote_name, "mini_sorel");
  EXPECT_EQ(info.remote_prog_version, "V2_0_C");
  EXPECT_EQ(info.remote_exe, "Vantor_Node");
  EXPECT_EQ(info.remote_version, "v02-25-01");
  // The identity is process-wide: this process's own clients announce it too.
  EXPECT_EQ(qel::program_name(), "mini_sorel");
  EXPECT_EQ(qel::program_version(), "V2_0_C");
  EXPECT_EQ(qel::program_exe(), "Vantor_Node");
}

TEST_F(QelServerTest, PrintsPeerSuppliedNamesLiterallyWithinTheLineLimit) {
  Stdout_Capture capture;
  start_text_server();
  // This process's own client announces whatever identity is set now.
  const std::string name = "%s%n%x" + std::string(200, 'n');
  qel::set_program_info(name, "%n%n", "exe");
  {
    auto client = connected_client();
    ASSERT_TRUE(test_util::wait_until(
        [&] {
          for (const auto &l : capture.lines()) {
            if (l.rfind("I$_advertized as <%s%n%x", 0) == 0) return true;
          }
          return false;
        },
        10.0));
  }
  qel::set_program_info("mini_sorel", "V2_0_C", "Vantor_Node");
  std::string line;
  for (const auto &l : capture.lines()) {
    if (l.rfind("I$_advertized as <", 0) == 0) line = l;
  }
  const std::string text = "_advertized as <" + name + "> Version <%n%n> using QEL Version <v02-25-01>";
  EXPECT_EQ(line, "I$" + text.substr(0, 155) + "?");
}

TEST_F(QelServerTest, MessageHandlerServerTakesThePeerButAnswersNoText) {
  Stdout_Capture capture;
  messages_taken = 0;
  message_result = 1;
  server.reset(new QelServer(port, test_message_handler));
  ASSERT_TRUE(server->start());
  auto client = connected_client();
  client->request("question");
  ASSERT_TRUE(test_util::wait_until([&] { return server->send("own") == 0; }, 10.0));
  qel::IPC_Message m = client->receive(10.0);
  ASSERT_EQ(m.ID(), 2);
  EXPECT_EQ(text_of(m), "own");
  EXPECT_FALSE(client->receive(0.5).valid());
  EXPECT_EQ(messages_taken.load(), 0);

  // A binary message goes to the handler; its failure prints the error line,
  // then the summary.
  qel::Data_Msg data("\x01\x02", 2, qel::PR_DEFAULT);
  ASSERT_EQ(client->send(data), 1);
  const std::string error_line = "E$Error in Nested Message Consumer on port #" + decimal(static_cast<uint16_t>(port));
  ASSERT_TRUE(capture.wait_for(error_line));
  ASSERT_TRUE(test_util::wait_until(
      [&] {
        auto lines = capture.lines();
        return !lines.empty() && lines.back().rfind(on_port() + " received: Message ID= 1 - No=", 0) == 0;
      },
      10.0));
  const std::vector<std::string> lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], error_line);
  char tail[64];
  std::snprintf(tail, sizeof tail, " length   2 remote=%5u reply no=    0", data.no());
  const std::string &summary = lines.back();
  ASSERT_GE(summary.size(), std::strlen(tail));
  EXPECT_EQ(summary.substr(summary.size() - std::strlen(tail)), tail);
  EXPECT_EQ(messages_taken.load(), 1);

  // The text request printed nothing.
  for (const auto &l : lines) EXPECT_EQ(l.find("question"), std::string::npos) << l;
}

TEST_F(QelServerTest, TextServerSummarisesBinaryMessagesWithoutTakingThePeer) {
  Stdout_Capture capture;
  handler_mode = kSilent;
  start_text_server();
  auto a = connected_client();
  auto b = connected_client();
  a->request("a is the peer");
  ASSERT_TRUE(test_util::wait_until([&] { return server->send("to a") == 0; }, 10.0));
  ASSERT_EQ(text_of(a->receive(10.0)), "to a");

  qel::Data_Msg data("xyz", 3, qel::PR_DEFAULT);
  ASSERT_EQ(b->send(data), 1);
  ASSERT_TRUE(test_util::wait_until(
      [&] {
        for (const auto &l : capture.lines()) {
          if (l.rfind(on_port() + " received: Message ID= 1 - No=", 0) == 0) return true;
        }
        return false;
      },
      10.0));
  ASSERT_EQ(server->send("still to a"), 0);
  EXPECT_EQ(text_of(a->receive(10.0)), "still to a");
  EXPECT_FALSE(b->receive(0.3).valid());
}

}  // namespace
}  // namespace py_qel
