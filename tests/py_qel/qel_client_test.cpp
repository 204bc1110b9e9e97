/*
 * Tests what QelClient prints, which reply it stores and what its sends return, from construction
 * to destruction. The first group needs no network: it hands messages straight to callback() on
 * the test's own thread. The second group runs the client against a Text_Test_Server on a loopback
 * port, a hand-written raw peer or a port that refuses connections. Replies and event lines arrive
 * there from library threads, so the tests poll for them with a timeout through wait_for_reply and
 * wait_for_line. Output_Capture works on the process-wide descriptor 1, so the order in which a
 * test creates the capture and the client decides whether the client's deletion line is in the
 * captured text.
 */
#include "py_qel/qel_client.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/src/ipc_message.h"
#include "tasklane/src/platform.h"
#include "qel/src/wire.h"
#include "tests/py_qel/text_test_server.h"
#include "tests/qel/tcp_test_util.h"
#include "tests/support/test_util.h"

// POSIX leaves the declaration of environ to the program; it is handed to posix_spawn below so
// that the child gets this process's environment.
extern char **environ;

namespace py_qel {
namespace {

using test_server::Text_Test_Server;
using test_util::time_of;
using test_util::wait_until;

// Redirects file descriptor 1 into a temporary file for its lifetime; text()
// reads what was written so far, also while library threads still print.
class Output_Capture {
 public:
  // The flush sends text that is already buffered to the old target before descriptor 1 changes.
  // The duplicate in saved_ keeps that target open for the destructor.
  Output_Capture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(1);
    ::dup2(::fileno(file_), 1);
  }
  // Restores standard output; when the test has failed, what was captured
  // (the failure messages among it) is written there too.
  ~Output_Capture() {
    // Has to come first: text() flushes stdout into the temporary file, so nothing captured leaks
    // to the restored output, and fclose deletes the file.
    const std::string captured = text();
    ::dup2(saved_, 1);
    ::close(saved_);
    std::fclose(file_);
    if (::testing::Test::HasFailure()) std::fwrite(captured.data(), 1, captured.size(), stdout);
  }
  // A copy would restore and close the same descriptor and file a second time.
  Output_Capture(const Output_Capture &) = delete;
  Output_Capture &operator=(const Output_Capture &) = delete;

  // Reads the whole file from offset 0 with pread, which does not move the file position.
  // Descriptor 1 shares that position, so a seek and read here would make threads that are still
  // printing write at the wrong place.
  std::string text() const {
    std::fflush(stdout);
    struct stat st;
    if (::fstat(::fileno(file_), &st) != 0) return std::string();
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::pread(::fileno(file_), &out[0], out.size(), 0);
    // Trims the buffer to the bytes really read; a failed read gives an empty string.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }
  // Matches a complete line with its newline. The newline put in front lets the first line match
  // too; "I$a" is not found in "I$ab\n", nor while its own newline is still unwritten.
  bool has_line(const std::string &line) const {
    return ("\n" + text()).find("\n" + line + "\n") != std::string::npos;
  }
  // The search goes on one character after each hit, so overlapping occurrences count: "aa" occurs
  // twice in "aaa".
  int count(const std::string &part) const {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }
  bool wait_for_line(const std::string &line, double timeout_s) const {
    return wait_until([&] { return has_line(line); }, timeout_s);
  }

 private:
  std::FILE *file_;
  int saved_;
};

// The host and port as the client words them in its event and error lines, for clients built with
// host 127.0.0.1.
std::string where(int port) { return "127.0.0.1 Port #" + std::to_string(port); }

std::string start_line(int port) { return "I$Starting Threads for Client to " + where(port); }

// A running test server on a free loopback port.
struct Server {
  // Members are initialized in the order of their declaration, so port has to stay ahead of
  // server, which is built from it. A failed start is kept in `started` for the test to assert.
  Server() : port(test_util::free_loopback_port()), server(new Text_Test_Server(port)) {
    started = server->start();
  }
  int port;
  // A pointer, so that a test can destroy the server and put a new one on the same port while a
  // client lives on.
  std::unique_ptr<Text_Test_Server> server;
  bool started;
};

// Waits for the client's stored reply to become `expected`.
bool wait_for_reply(QelClient &client, const std::string &expected, double timeout_s = 10.0) {
  return wait_until(
      [&] {
        // get_reply gives 0 only when a reply is stored. Another text, such as the answer to an
        // earlier request, just keeps the wait going.
        std::string reply;
        return client.get_reply(reply) == 0 && reply == expected;
      },
      timeout_s);
}

// A client of `s` that has had the answer to its first request; null when
// it had none.
std::unique_ptr<QelClient> connected_client(const Server &s) {
  auto client = std::make_unique<QelClient>(s.port, "127.0.0.1");
  // The server has counted one request once this succeeds, which is why later checks expect
  // requests() to be 1 when nothing else got through.
  if (client->send("hello") != 0 || !wait_for_reply(*client, "echo:hello")) return nullptr;
  return client;
}

// Destroys a connected client; its stop wakes the receiver from its wait.
void destroy_connected(std::unique_ptr<QelClient> &client) { client.reset(); }

// ---- Without a network -----------------------------------------------------

TEST(QelClientTest, NullHostMeansLocalhostAndPortKeepsItsLow16Bits) {
  // 52160 + 65536 is 117696, whose low 16 bits are 52160 again.
  Output_Capture out;
  QelClient client(52160 + 65536, nullptr);
  client.callback(qel::IPC_Message(10, qel::PR_HIGH));
  EXPECT_TRUE(out.has_line(
      "I$Qel Client Connection to localhost Port #52160 received: connection START message"))
      << out.text();
}

TEST(QelClientTest, HostIsCutToItsFirst80Characters) {
  Output_Capture out;
  const std::string host(100, 'h');
  QelClient client(7000, host.c_str());
  client.callback(qel::IPC_Message(21, qel::PR_HIGH));
  EXPECT_TRUE(out.has_line("I$Qel Client Connection to " + std::string(80, 'h') +
                           " Port #7000 received: connection BROKEN message"))
      << out.text();
}

// Only a null host turns into localhost. The empty one leaves two spaces between "to" and "Port"
// in the line.
TEST(QelClientTest, EmptyHostStaysEmpty) {
  Output_Capture out;
  QelClient client(7000, "");
  client.callback(qel::IPC_Message(11, qel::PR_HIGH));
  EXPECT_TRUE(out.has_line("I$Qel Client Connection to  Port #7000 received: connection STOP message"))
      << out.text();
}

TEST(QelClientTest, NotificationsPrintTheirLinesAndLeaveTheReply) {
  const struct {
    int id;
    const char *event;
  } cases[] = {
      {10, "START"},
      {11, "STOP"},
      {21, "BROKEN"},
      {22, "RECONNECTED"},
  };
  // Created before the captures and shared by all cases, so its deletion line falls outside the
  // exact comparisons.
  QelClient client(7000, "server");
  for (const auto &c : cases) {
    Output_Capture out;
    client.callback(qel::IPC_Message(c.id, qel::PR_HIGH));
    EXPECT_EQ(out.text(), std::string("I$Qel Client Connection to server Port #7000 received: connection ") +
                              c.event + " message\n")
        << c.id;
    EXPECT_EQ(client.no_reply(), 1) << c.id;
  }
}

// The widths in the line are minimums: ID 1 is padded to two places, while 345 takes three.
// Message numbers differ from run to run, so the expected text takes them from the messages; the
// one without data shows 0.
TEST(QelClientTest, OtherMessagesPrintTheSummaryLine) {
  QelClient client(7000, "server");
  const char bytes[10] = {};
  const qel::Data_Msg data(bytes, sizeof bytes, qel::PR_DEFAULT);
  const qel::IPC_Message tick(23, qel::PR_HIGH);
  const qel::Data_Msg big(std::string(1234, 'b').data(), 1234, qel::PR_LOW, 345);
  Output_Capture out;
  client.callback(data);
  client.callback(tick);
  client.callback(big);
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "I$Qel Client on server Port #7000 received: Message ID= 1 - No=%5u length  10 remote=    0 "
                "reply no=    0\n"
                "I$Qel Client on server Port #7000 received: Message ID=23 - No=    0 length   0 remote=    0 "
                "reply no=    0\n"
                "I$Qel Client on server Port #7000 received: Message ID=345 - No=%5u length 1234 remote=    0 "
                "reply no=    0\n",
                data.no(), big.no());
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(client.no_reply(), 1);
}

// Without a stored reply get_reply returns 1 and leaves its argument alone.
TEST(QelClientTest, TextMessagesReplaceTheReplyWhichStaysUntilCleared) {
  QelClient client(7000, "server");
  std::string reply = "untouched";
  EXPECT_EQ(client.get_reply(reply), 1);
  EXPECT_EQ(reply, "untouched");
  EXPECT_EQ(client.no_reply(), 1);

  Output_Capture out;
  client.callback(qel::Text_Msg("first", qel::PR_DEFAULT));
  client.callback(qel::Text_Msg("second", qel::PR_DEFAULT));
  EXPECT_EQ(out.text(), "");  // text messages print nothing
  EXPECT_EQ(client.no_reply(), 0);
  // Reading does not use the reply up, so a second read gives the same text.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client.get_reply(reply), 0);
    EXPECT_EQ(reply, "second");
  }
  client.clear_reply();
  EXPECT_EQ(client.no_reply(), 1);
  EXPECT_EQ(client.get_reply(reply), 1);
}

// A result of 0 stands for a timeout here, not for success. Values without a text of their own,
// positive ones included, fall back to the general message.
TEST(QelClientTest, SendErrorTextsFollowTheSendResult) {
  const struct {
    int rc;
    const char *text;
  } cases[] = {
      {0, "Error: Timeout for Send to "},          {-4, "Error: Connection is STOPPED to "},
      {-2, "Error: Connection is BROKEN to "},     {-1, "Error Sending Message to "},
      {-5, "Error Sending Message to "},           {2, "Error Sending Message to "},
  };
  for (const auto &c : cases) EXPECT_STREQ(QelClient::send_error_text(c.rc), c.text) << c.rc;
}

// This client never sent anything, and the pause and the line come all the same.
TEST(QelClientTest, DestroyingPrintsTheLineAndPausesOneSecond) {
  Output_Capture out;
  auto *client = new QelClient(7123, nullptr);
  const double seconds = time_of([&] { delete client; });
  EXPECT_GE(seconds, 1.0);
  EXPECT_EQ(out.text(), "I$Deleting QEL Client Threads for port #7123\n");
}

TEST(QelClientTest, DefaultClientIsCreatedOnceAndClosedOnce) {
  Output_Capture out;
  // The default client is global to the process, so this test relies on no earlier one having left
  // it open.
  ASSERT_EQ(default_client, nullptr);
  EXPECT_EQ(open_default_client(7001), 0);
  QelClient *first = default_client;
  ASSERT_NE(first, nullptr);
  // Opening again succeeds but keeps the first client and its port; the port 7002 is ignored, as
  // the single deletion line for 7001 confirms.
  EXPECT_EQ(open_default_client(7002), 0);
  EXPECT_EQ(default_client, first);
  EXPECT_EQ(close_default_client(), 0);
  EXPECT_EQ(default_client, nullptr);
  EXPECT_EQ(close_default_client(), 0);
  EXPECT_EQ(out.text(), "I$Deleting QEL Client Threads for port #7001\n");
}

// ---- Against a server ----------------------------------------------------------

TEST(QelClientTest, FirstSendStartsThreadsThenLaterSendsDoNot) {
  Server s;
  ASSERT_TRUE(s.started);
  Output_Capture out;
  auto client = std::make_unique<QelClient>(s.port, "127.0.0.1");

  int rc = -1;
  // The first send also starts the threads and takes at least 0.6 s; the later one is held to a
  // lower bound of just 0.1 s.
  EXPECT_GE(time_of([&] { rc = client->send("hello"); }), 0.6);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(out.has_line(start_line(s.port))) << out.text();
  EXPECT_TRUE(wait_for_reply(*client, "echo:hello"));
  EXPECT_TRUE(out.has_line("I$Qel Client Connection to " + where(s.port) +
                           " received: connection START message"))
      << out.text();

  EXPECT_GE(time_of([&] { rc = client->send("again"); }), 0.1);
  EXPECT_EQ(rc, 0);
  // Still one start line after two sends, so the second used the running threads.
  EXPECT_EQ(out.count("Starting Threads"), 1) << out.text();
  EXPECT_TRUE(wait_for_reply(*client, "echo:again"));

  destroy_connected(client);
  EXPECT_TRUE(out.has_line("I$Deleting QEL Client Threads for port #" + std::to_string(s.port)));
}

TEST(QelClientTest, TextMessageMarksTheClientConnected) {
  Server s;
  ASSERT_TRUE(s.started);
  Output_Capture out;
  QelClient client(s.port, "127.0.0.1");
  client.callback(qel::Text_Msg("seen before", qel::PR_DEFAULT));
  // Marked connected, the send skips the start: no line, no threads; the
  // calling thread makes the connection itself.
  EXPECT_EQ(client.send("direct"), 0);
  EXPECT_EQ(out.count("Starting Threads"), 0) << out.text();
  // The server counts requests on its own side, so the count may lag behind the return of send.
  EXPECT_TRUE(wait_until([&] { return s.server->requests() == 1; }, 10.0));
}

TEST(QelClientTest, DestroyingAConnectedIdleClientDoesNotWaitForItsReceiver) {
  Server s;
  ASSERT_TRUE(s.started);
  Output_Capture out;
  auto client = connected_client(s);
  ASSERT_NE(client, nullptr);
  // The receiver now waits in its 30 s receive, the sender in its queue.
  platform::sleep_msec(300);
  const double seconds = time_of([&] { client.reset(); });
  EXPECT_GE(seconds, 1.0);  // the fixed pause
  // The fixed pause takes one second of this, which leaves less than one for stopping both
  // threads. A stop that waited out the 30 s receive would miss the bound by far.
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(out.count("received: connection STOP message"), 0) << out.text();
}

// Answers carry the number of their request; the client keeps only the
// answer to the request it sent last, and texts that answer no request.
TEST(QelClientTest, LateAnswerToAnEarlierRequestIsDroppedAndUnsolicitedTextIsKept) {
  Server s;
  ASSERT_TRUE(s.started);
  auto client = connected_client(s);
  ASSERT_NE(client, nullptr);
  tcp_test::Trace_Capture &trace = tcp_test::Trace_Capture::instance();
  // The trace object is shared within the process, so old lines are removed before this test
  // counts its own.
  trace.clear();
  trace.install(1);

  client->clear_reply();
  ASSERT_EQ(client->send("late:800:old"), 0);
  // Clearing between the two sends makes sure that the reply found later came after this point.
  client->clear_reply();
  ASSERT_EQ(client->send("new"), 0);
  EXPECT_TRUE(wait_for_reply(*client, "echo:new"));
  EXPECT_TRUE(trace.wait_for("1|Dropped a late answer: reply no=", 10.0)) << trace.dump();
  // The drop has been traced by now; the short pause gives a wrongly stored text time to show up
  // before the reply is read.
  platform::sleep_msec(100);
  std::string reply;
  ASSERT_EQ(client->get_reply(reply), 0);
  EXPECT_EQ(reply, "echo:new");
  const std::vector<std::string> lines = trace.matching("1|Dropped a late answer");
  ASSERT_EQ(lines.size(), 1u) << trace.dump();
  std::smatch numbers;
  // Picks out the number of the request that was answered and that of the last one sent. They have
  // to differ and be nonzero, since 0 marks a text that answers no request.
  ASSERT_TRUE(std::regex_search(lines[0], numbers, std::regex("reply no=([0-9]+), last request no=([0-9]+)")))
      << lines[0];
  EXPECT_NE(numbers[1].str(), "0");
  EXPECT_NE(numbers[2].str(), "0");
  EXPECT_NE(numbers[1].str(), numbers[2].str());

  client->clear_reply();
  ASSERT_EQ(client->send("unsolicited:note"), 0);
  EXPECT_TRUE(wait_for_reply(*client, "note"));
  // Still one, the drop from above: the unsolicited text was stored without being counted as late.
  EXPECT_EQ(trace.count("1|Dropped a late answer"), 1);
  trace.uninstall();
  destroy_connected(client);
}

TEST(QelClientTest, TwoTextMessagesInARowLeaveTheSecond) {
  Server s;
  ASSERT_TRUE(s.started);
  auto client = std::make_unique<QelClient>(s.port, "127.0.0.1");
  ASSERT_EQ(client->send("twice:r"), 0);
  EXPECT_TRUE(wait_for_reply(*client, "r-2"));
  // Waits a little after "r-2" has arrived, to see that it stays the stored reply.
  platform::sleep_msec(200);
  std::string reply;
  ASSERT_EQ(client->get_reply(reply), 0);
  EXPECT_EQ(reply, "r-2");
  destroy_connected(client);
}

TEST(QelClientTest, DataMessageFromTheServerPrintsItsSummary) {
  Server s;
  ASSERT_TRUE(s.started);
  Output_Capture out;
  auto client = std::make_unique<QelClient>(s.port, "127.0.0.1");
  ASSERT_EQ(client->send("data:10"), 0);
  // The message numbers are not known in advance, so the pattern allows the padding and asks for a
  // nonzero number in each of the three fields.
  const std::regex line("I\\$Qel Client on 127\\.0\\.0\\.1 Port #" + std::to_string(s.port) +
                        " received: Message ID= 1 - No= *[1-9][0-9]* length  10 remote= *[1-9][0-9]* "
                        "reply no= *[1-9][0-9]*\n");
  EXPECT_TRUE(wait_until([&] { return std::regex_search(out.text(), line); }, 10.0)) << out.text();
  // A data message is printed but not stored as a reply.
  EXPECT_EQ(client->no_reply(), 1);
  destroy_connected(client);
}

TEST(QelClientTest, TextBeyondTheBodyLimitFailsAndTheNextSendStartsAgain) {
  Server s;
  ASSERT_TRUE(s.started);
  Output_Capture out;
  auto client = connected_client(s);
  ASSERT_NE(client, nullptr);

  const std::string huge(64u * 1024 * 1024, 'x');  // with its NUL one byte beyond the limit
  EXPECT_EQ(client->send(huge.c_str()), 1);
  // The output is shortened in the failure message, to keep it readable should the huge text ever
  // be in it.
  EXPECT_TRUE(out.has_line("E$Error Sending Message to " + where(s.port))) << out.text().substr(0, 2000);
  // The one request is the "hello" from connected_client; the huge text never reached the server
  // as a request.
  EXPECT_EQ(s.server->requests(), 1);

  EXPECT_EQ(client->send("after"), 0);
  // The failed send left the client marked as not connected, so this one went through the start
  // again.
  EXPECT_EQ(out.count("Starting Threads"), 2);
  EXPECT_TRUE(wait_for_reply(*client, "echo:after"));
  destroy_connected(client);
}

// Once mark() has been called, sends fail as STOPPED. The first finds the client still marked
// connected and starts nothing; its failure removes that mark, so the second prints a start line
// and then fails as well.
TEST(QelClientTest, StoppedConnectionFailsSendsAndEachSendStartsAgain) {
  Server s;
  ASSERT_TRUE(s.started);
  Output_Capture out;
  auto client = connected_client(s);
  ASSERT_NE(client, nullptr);

  client->mark();
  const std::string stopped = "E$Error: Connection is STOPPED to " + where(s.port);
  EXPECT_EQ(client->send("one"), 1);
  EXPECT_EQ(out.count(stopped), 1) << out.text();
  EXPECT_EQ(out.count("Starting Threads"), 1);
  EXPECT_EQ(client->send("two"), 1);
  EXPECT_EQ(out.count(stopped), 2) << out.text();
  EXPECT_EQ(out.count("Starting Threads"), 2);
  client.reset();
  // Neither "one" nor "two" arrived; the count is that of the first "hello".
  EXPECT_EQ(s.server->requests(), 1);
}

TEST(QelClientTest, BrokenConnectionIsReopenedWithoutAStart) {
  Server s;
  ASSERT_TRUE(s.started);
  Output_Capture out;
  auto client = connected_client(s);
  ASSERT_NE(client, nullptr);

  s.server.reset();  // closes the connection
  // Waits until the client has noticed the loss before a new server appears, so that BROKEN and
  // RECONNECTED are seen as separate steps.
  EXPECT_TRUE(out.wait_for_line("I$Qel Client Connection to " + where(s.port) +
                                    " received: connection BROKEN message",
                                10.0))
      << out.text();
  // Takes the same port, because the client reconnects to the address it was built with.
  s.server.reset(new Text_Test_Server(s.port));
  ASSERT_TRUE(s.server->start());
  EXPECT_TRUE(out.wait_for_line("I$Qel Client Connection to " + where(s.port) +
                                    " received: connection RECONNECTED message",
                                30.0))
      << out.text();

  // BROKEN and RECONNECTED leave the client marked connected.
  EXPECT_EQ(client->send("back"), 0);
  EXPECT_TRUE(wait_for_reply(*client, "echo:back"));
  EXPECT_EQ(out.count("Starting Threads"), 1) << out.text();
  destroy_connected(client);
}

// Real events come from the client's own connection handling. A peer that sends messages with the
// ids 10, 11, 21 and 22 must not cause event lines.
TEST(QelClientTest, NotificationIdsSentByTheServerAreNotTakenForEvents) {
  int port = 0;
  int listener = tcp_test::listen_raw(&port);
  ASSERT_GE(listener, 0);
  // Keeps the raw peer connected until the output has been checked; closing earlier would cause a
  // real BROKEN line and spoil the count.
  std::atomic<bool> checked{false};
  std::thread server([&] {
    tcp_test::Raw_Peer peer;
    peer.fd = tcp_test::accept_raw(listener, 10.0);
    int32_t id = 0;
    std::string body;
    // The client speaks first, with message 30, and sends its text as message 2 only after the
    // peer's handshake. An early return leaves the client without an answer, so the wait for the
    // reply fails the test.
    if (peer.fd < 0 || !peer.read_message(&id, &body, 10.0) || id != 30) return;
    std::string bytes = tcp_test::handshake_bytes(4242, "v02-25-01", "raw_server", "V0", "raw_exe");
    if (!peer.send(bytes) || !peer.read_message(&id, &body, 10.0) || id != 2) return;
    bytes.clear();
    // The forged headers go out ahead of the answer on the same stream, so once the answer is
    // stored the client has already read them.
    for (int forged : {10, 11, 21, 22}) bytes += tcp_test::header(qel::wire::MESSAGE_MAGIC, 3, forged, 32, 0);
    // Reply number 0: the client keeps a text that answers no request of
    // its own, where an answer to another request would be dropped.
    const std::string answer("answer", 7);
    // The body is 7 bytes long because the string is built with its terminating NUL, and the
    // header has to state the same length.
    bytes += tcp_test::header(qel::wire::MESSAGE_MAGIC, 0, 2, 32, 7, 1, 0) + answer;
    peer.send(bytes);
    wait_until([&] { return checked.load(); }, 30.0);
    ::close(listener);  // the client's reconnection is refused at once
  });

  Output_Capture out;
  auto client = std::make_unique<QelClient>(port, "127.0.0.1");
  EXPECT_EQ(client->send("ask"), 0);
  EXPECT_TRUE(wait_for_reply(*client, "answer")) << out.text();
  const std::string events = "I$Qel Client Connection to " + where(port) + " received: connection ";
  // The one START belongs to the real connection; a forged 10 taken for an event would make it
  // two.
  EXPECT_EQ(out.count(events + "START message"), 1) << out.text();
  EXPECT_EQ(out.count(events + "STOP message"), 0) << out.text();
  EXPECT_EQ(out.count(events + "BROKEN message"), 0) << out.text();
  EXPECT_EQ(out.count(events + "RECONNECTED message"), 0) << out.text();
  // Has to be set before the join, or the peer thread would sit out its 30 s wait.
  checked = true;
  server.join();
  client.reset();
}

TEST(QelClientTest, SendWithoutServerTimesOutWithItsErrorLine) {
  const test_util::Refusing_Port nobody;
  // The port comes from an object that lives to the end of the test, past the client's last
  // connection attempt.
  const int port = nobody.port();
  ASSERT_GT(port, 0);
  Output_Capture out;
  auto client = std::make_unique<QelClient>(port, "127.0.0.1");
  // The receiver's first connection attempt holds the connection for its
  // 30 s, then the send's own 5 s run out.
  EXPECT_EQ(client->send("nobody"), 1);
  EXPECT_TRUE(out.has_line(start_line(port)));
  EXPECT_TRUE(out.has_line("E$Error: Timeout for Send to " + where(port))) << out.text();

  // The destructor's stop waits for the receiver's current connection
  // attempt, at most its 30 s.
  EXPECT_LT(time_of([&] { client.reset(); }), 40.0);
}

// A program that exits with clients it never destroyed, one of them connected
// and one the default client, must end cleanly.
TEST(QelClientTest, ProgramExitingWithLiveClientsEndsCleanly) {
  Server s;
  ASSERT_TRUE(s.started);
  const std::string program = EXIT_PROGRAM;
  const std::string port = std::to_string(s.port);
  // posix_spawn takes an array of non-const pointers that ends with a null; the strings behind
  // them outlive the call.
  char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(port.c_str()), nullptr};
  // An ASSERT inside the lambda leaves only the lambda. If the spawn fails, this -1 remains, and
  // since it does not read as a normal exit, the check after the lambda ends the test.
  int status = -1;
  const double seconds = time_of([&] {
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  });
  // Rules out an end by a signal, such as a crash while the process shuts down with its client
  // threads still running.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(seconds, 60.0);
}

}  // namespace
}  // namespace py_qel
