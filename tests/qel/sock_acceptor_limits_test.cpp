// The TCP server endpoint at the limits of its resources: accepts that fail
// because the process has no descriptor left, and a client that floods
// requests without reading the answers beside one that reads them.
#include "qel/src/sock_acceptor.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/ipc_message.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Echo_Server;
using tcp_test::Raw_Peer;
using tcp_test::Trace_Capture;

class SockAcceptorLimitsTest : public tcp_test::Traced_Test {};

// Takes every free descriptor of the process: lowers the soft descriptor
// limit `room` (at most 64) above the lowest free number and fills what is
// left below it. The destructor gives the descriptors and the old limit back.
class Descriptor_Exhaustion {
 public:
  explicit Descriptor_Exhaustion(int room = 8) {
    getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free + room);
    lowered_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int i = 0; i < 64; ++i) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    exhausted_ = lowered_ && ::dup(0) < 0 && errno == EMFILE;
  }
  ~Descriptor_Exhaustion() { release(); }
  Descriptor_Exhaustion(const Descriptor_Exhaustion &) = delete;
  Descriptor_Exhaustion &operator=(const Descriptor_Exhaustion &) = delete;

  bool exhausted() const { return exhausted_; }
  // Takes again every descriptor that came free below the limit.
  void refill() {
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fds_.push_back(fd);
  }
  // Frees `n` of the descriptors taken.
  void give_back(int n) {
    for (; n > 0 && !fds_.empty(); --n) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  rlimit old_;
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<int> fds_;
};

// The undefined-behaviour sanitizer checks a virtual call's object through a
// pipe of its own: with no descriptor left it reports every such object as
// invalid. The descriptor tests run in the other builds.
#ifdef QEL_TEST_UNDEFINED_SANITIZER
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() GTEST_SKIP() << "the sanitizer needs descriptors of its own"
#else
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() \
  do {                                   \
  } while (0)
#endif

// CPU seconds the whole process has used so far.
double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A socket made before the descriptors run out, connected afterwards: the
// kernel completes the connection in the backlog, where every accept then
// fails with EMFILE.
int unconnected_socket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

bool connect_socket(int fd, int port) {
  sockaddr_in a = tcp_test::loopback(port);
  return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

TEST_F(SockAcceptorLimitsTest, AcceptsWithoutDescriptorsBackOffAndServiceResumesWhenTheyComeFree) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  Echo_Server echo;
  qel::SOCK_Acceptor server(0, -1);
  echo.attach(server);
  ASSERT_TRUE(tcp_test::start_quickly(server));
  const int port = started_port();

  Raw_Peer peer;
  peer.fd = unconnected_socket();
  ASSERT_GE(peer.fd, 0);
  Descriptor_Exhaustion exhaustion;
  ASSERT_TRUE(exhaustion.exhausted());
  ASSERT_TRUE(connect_socket(peer.fd, port));
  ASSERT_TRUE(trace().wait_for("0|socket accept error 24: ", 2.0)) << trace().dump();
  const double cpu_before = cpu_seconds();
  platform::sleep_msec(2500);
  const double cpu_used = cpu_seconds() - cpu_before;
  // A retry without pause prints thousands of lines and keeps a core busy.
  const int lines = trace().count("0|socket accept error 24: ");
  EXPECT_LE(lines, 5);
  EXPECT_LT(cpu_used, 1.0);
  EXPECT_TRUE(trace().contains("0|socket accept error 24: Too many open files (repeated ")) << trace().dump();

  // Within a second or two of the descriptors coming free the waiting
  // client is accepted and served.
  exhaustion.release();
  ASSERT_TRUE(peer.handshake("raw_peer", 3.0));
  ASSERT_TRUE(peer.send(tcp_test::wire_bytes(qel::Text_Msg("served", qel::PR_DEFAULT))));
  int32_t id = 0;
  std::string body;
  ASSERT_TRUE(peer.read_message(&id, &body, 5.0));
  EXPECT_EQ(body, std::string("echo:served", 12));
  EXPECT_LE(trace().count("0|socket accept error 24: "), lines + 1);
  server.stop();
  echo.detach(server);
}

TEST_F(SockAcceptorLimitsTest, StopEndsTheBackOffAfterAFailedAccept) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  qel::SOCK_Acceptor server(0, -1);
  ASSERT_TRUE(server.start(0.2));
  const int port = started_port();
  const int fd = unconnected_socket();
  ASSERT_GE(fd, 0);
  {
    Descriptor_Exhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    ASSERT_TRUE(connect_socket(fd, port));
    // Let the pauses grow to their longest.
    ASSERT_TRUE(trace().wait_for("0|socket accept error 24: Too many open files (repeated ", 5.0));
    const double took = test_util::time_of([&] { server.stop(); });
    EXPECT_LT(took, 0.5);
  }
  ::close(fd);
}

// A descriptor now and then comes free for one accept, between accepts that
// fail: each failure is one of a run that prints at most one line a second,
// and the lines' repeat counts add up to every failure.
TEST_F(SockAcceptorLimitsTest, FailuresBetweenSuccessfulAcceptsPrintAtMostOnceASecondWithTheirCount) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  qel::SOCK_Acceptor server(0, -1);
  ASSERT_TRUE(tcp_test::start_quickly(server));
  const int port = started_port();

  const int kClients = 12;
  std::vector<std::unique_ptr<Raw_Peer>> peers;
  for (int i = 0; i < kClients; ++i) {
    peers.emplace_back(new Raw_Peer);
    peers.back()->fd = unconnected_socket();
    ASSERT_GE(peers.back()->fd, 0);
    // A connect that the server does not take gives up soon.
    timeval limit{2, 0};
    ::setsockopt(peers.back()->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  int served = 0;
  const double took = test_util::time_of([&] {
    // Room for the descriptors that the accepted connections keep.
    Descriptor_Exhaustion exhaustion(8 + 4 * kClients);
    ASSERT_TRUE(exhaustion.exhausted());
    for (std::unique_ptr<Raw_Peer> &peer : peers) {
      exhaustion.refill();
      ASSERT_TRUE(connect_socket(peer->fd, port));
      // The accept fails at once and pauses for 100 ms; the descriptors
      // given back meanwhile let the next one succeed.
      platform::sleep_msec(30);
      exhaustion.give_back(4);
      if (peer->handshake("raw_peer", 3.0)) ++served;
      platform::sleep_msec(50);  // the server is done with the handshake
    }
    exhaustion.release();
    // The repeats not printed yet go out within a second of the last line.
    platform::sleep_msec(1300);
  });
  EXPECT_EQ(served, kClients) << trace().dump();

  // Without the limit across successes every failure prints a line.
  const std::vector<std::string> lines = trace().matching("0|socket accept error 24: ");
  EXPECT_LE(static_cast<double>(lines.size()), took + 1.5) << trace().dump();
  int failures = 0;
  for (const std::string &line : lines) {
    int times = 1;
    const size_t at = line.find("(repeated ");
    if (at != std::string::npos) times = std::stoi(line.substr(at + 10));
    failures += times;
  }
  EXPECT_GE(failures, kClients) << trace().dump();
  for (std::unique_ptr<Raw_Peer> &peer : peers) peer->close();
  server.stop();
}

// A client that completes its handshake, then writes requests without end
// and never reads, until `stop`.
void flood(int port, const std::atomic<bool> &stop, std::atomic<int> &sent) {
  Raw_Peer flooder;
  int small = 4096;
  flooder.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(flooder.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (!connect_socket(flooder.fd, port) || !flooder.handshake("flooder")) return;
  const std::string request = tcp_test::wire_bytes(qel::Text_Msg(std::string(400, 'f'), qel::PR_DEFAULT));
  timeval limit{0, 100000};
  ::setsockopt(flooder.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t done = 0;  // bytes of the current request written
  while (!stop) {
    const ssize_t n = ::send(flooder.fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
    if (done == request.size()) {
      done = 0;
      ++sent;
    }
  }
}

// Answers every text request with "echo:" and its text, as the text server
// does, and keeps nothing.
struct Echo {
  void callback(const qel::IPC_Message &msg) {
    if (msg.ID() != qel::TEXT_MSG_ID) return;
    msg.reply(qel::Text_Msg("echo:" + qel::Text_Msg(msg).text(), qel::PR_DEFAULT), 0.3);
  }
};
typedef qel::Call_Mem_Fun_ID<Echo, Echo, void> Echo_Binding;

// A server with the text server's queues and waits, answering through
// Echo; the clients leave before stop(), so no receiver waits out its 60 s.
class Echo_Text_Server {
 public:
  Echo_Text_Server() : server(0, -1) {
    server.insert_cb(0, Echo_Binding(&echo, &Echo::callback));
    server.set_processor(10, 60.0, -1.0);
    server.set_recver(60.0);
    server.set_sender(5, 30.0);
  }
  ~Echo_Text_Server() {
    server.stop();
    server.remove_cb(0, Echo_Binding(&echo, &Echo::callback));
  }
  Echo_Text_Server(const Echo_Text_Server &) = delete;
  Echo_Text_Server &operator=(const Echo_Text_Server &) = delete;

  Echo echo;
  qel::SOCK_Acceptor server;
};

// The number of descriptors the process holds.
int open_descriptors() {
  int n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Clients that write all their requests back to back and read only then:
// the answers outrun the sender for a moment, but every one of them is sent.
TEST_F(SockAcceptorLimitsTest, PipelinedRequestsAreAllAnswered) {
  struct Case {
    int clients;
    int requests;
  };
  for (const Case &c : {Case{1, 1000}, Case{3, 10}}) {
    SCOPED_TRACE(std::to_string(c.clients) + " x " + std::to_string(c.requests));
    trace().clear();
    trace().install(1);
    Echo_Text_Server text;
    ASSERT_TRUE(text.server.start(0.2));
    const int port = started_port();
    std::vector<std::unique_ptr<Raw_Peer>> peers;
    for (int k = 0; k < c.clients; ++k) {
      peers.emplace_back(new Raw_Peer);
      ASSERT_TRUE(peers.back()->connect(port));
      ASSERT_TRUE(peers.back()->handshake("pipeliner"));
    }
    for (auto &p : peers) {
      std::string requests;
      for (int i = 0; i < c.requests; ++i)
        requests += tcp_test::wire_bytes(qel::Text_Msg("request " + std::to_string(i), qel::PR_DEFAULT));
      ASSERT_TRUE(p->send(requests));
    }
    for (auto &p : peers) {
      int answers = 0;
      int out_of_order = 0;
      int32_t id = 0;
      std::string body;
      while (answers < c.requests && p->read_message(&id, &body, 3.0)) {
        out_of_order += body != "echo:request " + std::to_string(answers) + std::string(1, '\0');
        ++answers;
      }
      EXPECT_EQ(answers, c.requests);
      EXPECT_EQ(out_of_order, 0);
      p->close();
    }
    EXPECT_FALSE(trace().contains("1|Reply on connection ")) << trace().dump();
    platform::sleep_msec(100);
  }
}

// Connections that come and go leave no descriptor behind once the
// acceptor's pass has cleaned them up, though their records stay.
TEST_F(SockAcceptorLimitsTest, ClosedConnectionsHoldNoDescriptor) {
  qel::SOCK_Acceptor server(0, -1);
  Echo echo;
  server.insert_cb(0, Echo_Binding(&echo, &Echo::callback));
  ASSERT_TRUE(tcp_test::start_quickly(server));
  const int port = started_port();
  trace().install(0);
  const int before = open_descriptors();
  for (int i = 0; i < 300; ++i) {
    Raw_Peer peer;
    ASSERT_TRUE(peer.connect(port));
    ASSERT_TRUE(peer.handshake("short"));
    ASSERT_TRUE(peer.send(tcp_test::wire_bytes(qel::Text_Msg("once", qel::PR_DEFAULT))));
    int32_t id = 0;
    std::string body;
    ASSERT_TRUE(peer.read_message(&id, &body, 5.0)) << i;
  }
  // The receivers see the ends of stream, and the acceptor's pass runs at
  // least every accept timeout.
  int now = open_descriptors();
  EXPECT_TRUE(test_util::wait_until([&] { return (now = open_descriptors()) <= before + 5; }, 5.0))
      << now << " descriptors open, " << before << " before";
  server.stop();
  server.remove_cb(0, Echo_Binding(&echo, &Echo::callback));
}

TEST_F(SockAcceptorLimitsTest, AClientThatDoesNotReadItsAnswersDoesNotStallTheOthers) {
  // The settings of the text server.
  Echo echo;
  qel::SOCK_Acceptor server(0, -1);
  server.insert_cb(0, Echo_Binding(&echo, &Echo::callback));
  server.set_processor(10, 60.0, -1.0);
  server.set_recver(60.0);
  server.set_sender(5, 30.0);
  ASSERT_TRUE(server.start(0.2));
  const int port = started_port();
  trace().install(1);  // no per-accept lines from here on

  std::atomic<bool> stop(false);
  std::atomic<int> sent(0);
  std::thread flooder([&] { flood(port, stop, sent); });
  // Until the flooder's answers have filled its send queue; then one line
  // per dropped answer would only fill the capture.
  EXPECT_TRUE(trace().wait_for("1|Reply on connection ", 20.0));
  qel::trace_level = 0;

  Raw_Peer good;
  ASSERT_TRUE(good.connect(port));
  ASSERT_TRUE(good.handshake("good"));
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    const std::string text = "request " + std::to_string(i);
    int32_t id = 0;
    std::string body;
    times.push_back(test_util::time_of([&] {
      ASSERT_TRUE(good.send(tcp_test::wire_bytes(qel::Text_Msg(text, qel::PR_DEFAULT))));
      ASSERT_TRUE(good.read_message(&id, &body, 10.0)) << "answer " << i << " lost";
    }));
    ASSERT_EQ(body, "echo:" + text + std::string(1, '\0'));
    platform::sleep_msec(5);  // the flood goes on in between
  }
  std::sort(times.begin(), times.end());
  // Waiting 0.3 s for room in the flooder's queue for each of its answers
  // makes requests take seconds once several of its requests are queued
  // ahead; a single slow one may be the machine's doing.
  EXPECT_LT(times[times.size() / 2], 0.05);
  EXPECT_LT(times[times.size() - 2], 1.0);
  EXPECT_GT(sent.load(), 20);

  // Both clients leave first, so that their connections end without waiting
  // out the receivers' 60 s.
  stop = true;
  flooder.join();
  good.close();
  platform::sleep_msec(200);
  server.stop();
  server.remove_cb(0, Echo_Binding(&echo, &Echo::callback));
}

}  // namespace
