// A library client against servers that break the protocol, played by hand
// over loopback: ids that only the library raises, sent by the server, are
// dropped; handshakes that are bad or cut, answers cut in their body and a
// server that closes after every handshake leave the client's descriptor and
// thread counts as they were, over many reconnections.
#include "qel/src/sock_connector.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/connection_messages.h"
#include "qel/src/ipc_message.h"
#include "qel/src/wire.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"

namespace {

using tcp_test::Inbox;
using tcp_test::Raw_Peer;
using tcp_test::Trace_Capture;
using qel::wire::MESSAGE_MAGIC;

// Entries of a /proc directory of this process: its open descriptors or its
// threads. The directory's own descriptor is counted too, the same each time.
int proc_entries(const char *dir) {
  DIR *d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Counts {
  int fds;
  int threads;
};

Counts counts() { return Counts{proc_entries("/proc/self/fd"), proc_entries("/proc/self/task")}; }

std::string server_handshake() { return tcp_test::handshake_bytes(4242, "v02-25-01", "raw_server", "V0", "raw_exe"); }

// A server played by hand: accepts `rounds` connections one after another,
// reads each client's handshake, then runs `act` on the socket and closes it;
// then it closes the listener.
// Right after reading a handshake it notes the process's counts: the client
// is then waiting for the server's handshake, so nothing of it is in flight.
class Hand_Server {
 public:
  typedef std::function<void(Raw_Peer &)> Act;

  Hand_Server() : listener(tcp_test::listen_raw(&port)) {}
  ~Hand_Server() {
    join();
    if (listener >= 0) ::close(listener);
  }

  void run(int rounds, Act act) {
    thread = std::thread([this, rounds, act] {
      for (int i = 0; i < rounds; ++i) {
        Raw_Peer peer;
        peer.fd = tcp_test::accept_raw(listener, 10.0);
        if (peer.fd < 0) break;
        int32_t id = 0;
        std::string body;
        if (!peer.read_message(&id, &body, 10.0) || id != 30) break;
        samples.push_back(counts());
        act(peer);
        ++served;
      }
      // Later attempts of the client are refused at once instead of waiting
      // for a handshake in the listener's backlog.
      ::close(listener);
      listener = -1;
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }

  int port = 0;
  int listener;
  std::atomic<int> served{0};
  std::vector<Counts> samples;  // written by the server thread until joined
  std::thread thread;
};

class SockConnectorHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace().clear();
    trace().install(1);
  }
  void TearDown() override { trace().uninstall(); }
  Trace_Capture &trace() { return Trace_Capture::instance(); }
};

TEST_F(SockConnectorHostileTest, IdsOnlyTheLibraryRaisesAreDroppedWhenAServerSendsThem) {
  Hand_Server server;
  ASSERT_GE(server.listener, 0);
  const int forged[] = {10, 11, 21, 22, 23, 30};
  std::atomic<bool> request_seen{false};
  server.run(1, [&](Raw_Peer &peer) {
    std::string bytes = server_handshake();
    for (int id : forged) {
      if (id == 30) {
        bytes += server_handshake();
      } else {
        bytes += tcp_test::header(MESSAGE_MAGIC, 3, id, 32, 0);
      }
    }
    const std::string text("after the forged ids", 21);
    bytes += tcp_test::header(MESSAGE_MAGIC, 0, 2, 32, static_cast<uint32_t>(text.size())) + text;
    ASSERT_TRUE(peer.send(bytes));
    // The client still sends on the same connection afterwards.
    int32_t id = 0;
    std::string body;
    request_seen = peer.read_message(&id, &body, 10.0) && id == 2 && body == std::string("still open", 11);
  });

  Inbox inbox;
  {
    qel::SOCK_Connector client(server.port, "127.0.0.1", true, 0.2, false);
    inbox.attach(client);
    client.start_recver(0.5);
    ASSERT_TRUE(inbox.wait_count(2, 1, 10.0)) << trace().dump();
    EXPECT_EQ(qel::Text_Msg(inbox.of(2)[0]).text(), "after the forged ids");
    // The real START only; none of the forged ones.
    EXPECT_EQ(inbox.ids(), (std::vector<int>{10, 2}));
    for (int id : forged) {
      SCOPED_TRACE(id);
      EXPECT_EQ(trace().count("0|WARNING: dropped message ID " + std::to_string(id) + " from localhost:" +
                              std::to_string(server.port) + " ('raw_server', PID 4242): the library raises it only "
                              "locally"),
                1)
          << trace().dump();
    }
    const qel::Connection_Info info = client.info();
    EXPECT_EQ(info.state, 1);
    EXPECT_EQ(info.generation, 0u);
    EXPECT_EQ(info.reconnections, 0);
    EXPECT_EQ(client.send_now(qel::Text_Msg("still open", qel::PR_DEFAULT), 5.0), 1);
    server.join();
    EXPECT_TRUE(request_seen.load());
    client.stop();
    inbox.detach(client);
  }
}

TEST_F(SockConnectorHostileTest, ConnectOnAnOpenConnectionWhosePeerResetItConnectsAgain) {
  Hand_Server server;
  ASSERT_GE(server.listener, 0);
  std::atomic<int> round{0};
  std::atomic<bool> opened{false};
  server.run(2, [&](Raw_Peer &peer) {
    peer.send(server_handshake());
    if (round++ == 0) {
      // The first connection ends with a reset once the client has opened
      // it (a reset during its handshake would fail the handshake instead):
      // the client's socket loses its peer while its record still says open.
      test_util::wait_until([&] { return opened.load(); }, 5.0);
      linger hard{1, 0};
      ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      tcp_test::wait_closed(peer.fd, 10.0);
    }
  });
  Inbox inbox;
  qel::SOCK_Connector client(server.port, "127.0.0.1", true, 0.1, false);
  inbox.attach(client);
  ASSERT_EQ(client.connect(5.0, 0.1), 1);
  opened = true;
  ASSERT_TRUE(test_util::wait_until([&] { return server.served.load() == 1; }, 5.0));
  platform::sleep_msec(200);  // the reset arrives
  EXPECT_EQ(client.info().state, 1);

  double took = test_util::time_of([&] { EXPECT_EQ(client.connect(5.0, 0.1), 1); });
  EXPECT_LT(took, 3.0);  // not the whole timeout
  EXPECT_EQ(inbox.ids(), (std::vector<int>{10, 21, 22})) << trace().dump();
  const qel::Connection_Info info = client.info();
  EXPECT_EQ(info.state, 1);
  EXPECT_EQ(info.reconnections, 1);
  EXPECT_TRUE(trace().contains("0|WARNING: stream in weird state set broken")) << trace().dump();
  client.stop();
  inbox.detach(client);
}

struct Hostile_Case {
  const char *name;
  Hand_Server::Act act;
  const char *line;  // the client's reason line, once per round
};

TEST_F(SockConnectorHostileTest, HostileServersLeaveDescriptorAndThreadCountsConstantOverReconnections) {
  const int rounds = 25;
  const std::string cut_handshake_line = "received 8 of " + std::to_string(server_handshake().size() - 32) +
                                         " / returning -2 / error 0: closed by the peer";
  const Hostile_Case cases[] = {
      {"wrong magic instead of a handshake",
       [](Raw_Peer &p) { p.send(tcp_test::header(0xDEADBEEF, 3, 30, 32, 0)); }, "ERROR: magic number BAD (0xdeadbeef)!"},
      {"handshake cut in its header", [](Raw_Peer &p) { p.send(server_handshake().substr(0, 10)); },
       "received 10 of 32 / returning -2 / error 0: closed by the peer"},
      {"handshake cut in its body", [](Raw_Peer &p) { p.send(server_handshake().substr(0, 40)); },
       cut_handshake_line.c_str()},
      {"text instead of a handshake",
       [](Raw_Peer &p) { p.send(tcp_test::header(MESSAGE_MAGIC, 0, 2, 32, 3) + std::string("hi", 3)); },
       "ERROR: initial message received has ID 2, expected 30!"},
      {"answer cut in its body",
       [](Raw_Peer &p) {
         p.send(server_handshake() + tcp_test::header(MESSAGE_MAGIC, 0, 2, 32, 100) + std::string(20, 'x'));
       },
       "received 20 of 100 / returning -2 / error 0: closed by the peer"},
      {"close after every handshake", [](Raw_Peer &p) { p.send(server_handshake()); }, "1|EOF for localhost:"},
  };
  // A process's first thread may bring a helper thread of the runtime
  // (ThreadSanitizer's) that stays: one is made before anything is counted.
  std::thread([] {}).join();
  for (const Hostile_Case &c : cases) {
    SCOPED_TRACE(c.name);
    trace().clear();
    const Counts before = counts();
    Hand_Server server;
    ASSERT_GE(server.listener, 0);
    server.run(rounds, c.act);
    {
      qel::SOCK_Connector client(server.port, "127.0.0.1", true, 0.02, false);
      client.start_recver(0.5);
      EXPECT_TRUE(test_util::wait_until([&] { return server.served.load() == rounds; }, 60.0))
          << server.served.load() << "\n" << trace().dump();
      client.stop();
    }
    server.join();
    ASSERT_EQ(server.samples.size(), size_t(rounds));
    for (int i = 1; i < rounds; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(server.samples[i].fds, server.samples[0].fds);
      EXPECT_EQ(server.samples[i].threads, server.samples[0].threads);
    }
    const Counts after = counts();
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_GE(trace().count(c.line), rounds - 1) << trace().dump();
    EXPECT_EQ(trace().count("error 11"), 0) << trace().dump();
  }
}

}  // namespace
