// Tests of the life of an IPC_Connection over the test transport: the
// handshake, the states and their notifications (ids 10, 11, 21, 22) with
// the thread each runs in, breaks and their generations, reconnection,
// check, the blocking and non-blocking stop, cleanup and destroy.
#include "qel/src/ipc_connection.h"

#include <ace/OS_NS_unistd.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "qel/src/connection_messages.h"
#include "qel/src/globals.h"
#include "qel/src/processor.h"
#include "tests/qel/test_transport.h"
#include "tests/support/test_util.h"

namespace {

using qel::Connection_Info;
using qel::IPC_Connection;
using qel::IPC_Message;
using qel::Processor;
using qel::Text_Msg;
using test_transport::Conn_Owner;
using test_transport::Event;
using test_transport::Recorder;
using test_transport::Test_Connection;
using test_transport::Trace_Capture;

using test_transport::Side;

std::string id_text(const Side &s) { return std::to_string(s.conn->get_handle().id); }

// Offers `a` a fresh socket whose other end `peer` adopts in a thread of its
// own; the thread is joined by the returned object's destructor.
class Peer_Offer {
 public:
  Peer_Offer(Test_Connection &a, Test_Connection &peer) {
    int fds[2];
    EXPECT_TRUE(test_transport::socket_pair(fds));
    _t = std::thread([&peer, fd = fds[1], this] { opened = peer.adopt(fd); });
    a.offer(fds[0]);
  }
  ~Peer_Offer() { _t.join(); }
  Peer_Offer(const Peer_Offer &) = delete;
  Peer_Offer &operator=(const Peer_Offer &) = delete;
  std::atomic<bool> opened{false};

 private:
  std::thread _t;
};

TEST(IpcConnectionStart, HandshakeBothWaysOpensAndNotifiesInTheStartingThread) {
  Trace_Capture trace(2);
  Side a;
  Side b;
  EXPECT_EQ(IPC_Connection::ST_NEW, a.conn->info().state);
  EXPECT_FALSE(a.conn->is_open());
  std::thread::id a_thread;
  int fds[2];
  ASSERT_TRUE(test_transport::socket_pair(fds));
  std::thread t([&] {
    a_thread = std::this_thread::get_id();
    EXPECT_TRUE(a.conn->adopt(fds[0]));
  });
  EXPECT_TRUE(b.conn->adopt(fds[1]));
  t.join();

  for (Side *s : {&a, &b}) {
    EXPECT_TRUE(s->conn->is_open());
    const Connection_Info info = s->conn->info();
    EXPECT_EQ(1, info.state);
    EXPECT_EQ(static_cast<int32_t>(ACE_OS::getpid()), info.pid);
    EXPECT_EQ(qel::library_version, info.remote_version);
    EXPECT_EQ(qel::program_name(), info.remote_name);
    EXPECT_EQ(qel::program_exe(), info.remote_exe);
    EXPECT_EQ(0u, info.generation);
    EXPECT_EQ(0, info.reconnections);
    ASSERT_EQ(std::vector<int32_t>{10}, s->rec.ids());
    EXPECT_EQ(s->conn->get_handle().id, s->rec.events()[0].conn);
  }
  EXPECT_EQ(a_thread, a.rec.events()[0].thread);
  EXPECT_EQ(std::this_thread::get_id(), b.rec.events()[0].thread);
  EXPECT_EQ(2, trace.count("Initial message sent - waiting for handshake"));
  EXPECT_EQ(1, trace.count("\nstarted  connection " + id_text(a) + " with test-peer:4242 ('" + qel::program_name() +
                           "', PID " + std::to_string(ACE_OS::getpid()) + ")"));
  // The handshake is counted as traffic: 32 + 54 bytes for the default identity.
  EXPECT_EQ(1u, a.conn->info().sent.msgs);
  EXPECT_EQ(1u, a.conn->info().recv.msgs);
}

// How the peer fails the handshake.
enum class Peer_Fault { closes, wrong_id, send_fails };

TEST(IpcConnectionStart, FailedHandshakeLeavesTheStatusAndNotifiesBroken) {
  struct Case {
    Peer_Fault fault;
    const char *line;
  } cases[] = {
      {Peer_Fault::closes, "Getting initial message from test-peer:4242 failed - closing connection"},
      {Peer_Fault::wrong_id, "Getting initial message from test-peer:4242 failed - closing connection"},
      {Peer_Fault::send_fails, "Sending initial message to test-peer:4242 failed - closing connection"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    Trace_Capture trace(0);
    Side a;
    int fds[2];
    ASSERT_TRUE(test_transport::socket_pair(fds));
    if (c.fault == Peer_Fault::closes) ::shutdown(fds[1], SHUT_WR);  // takes ours, sends none
    if (c.fault == Peer_Fault::wrong_id) {
      const Text_Msg text("not a handshake", qel::PR_DEFAULT);
      ASSERT_TRUE(test_transport::write_all(fds[1], text.message(), 32 + text.length()));
    }
    if (c.fault == Peer_Fault::send_fails) a.conn->fail_next_send();
    EXPECT_FALSE(a.conn->adopt(fds[0]));
    EXPECT_EQ(0, a.conn->info().state);
    EXPECT_FALSE(a.conn->is_open());
    EXPECT_FALSE(a.conn->is_stopped());
    EXPECT_EQ(std::vector<int32_t>{21}, a.rec.ids());
    EXPECT_EQ(1, trace.count(c.line));
    EXPECT_EQ(c.fault == Peer_Fault::wrong_id ? 1 : 0,
              trace.count("ERROR: initial message received has ID 2, expected 30!\nBreaking connection test-peer:4242\n"));
    ::close(fds[1]);
  }
}

TEST(IpcConnectionStart, StartDoesNothingWhenOpenBreakingOrStopped) {
  Side a(true);
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  EXPECT_FALSE(a.conn->start());  // open
  // While broken() dispatches its notification the status is ST_BREAKING.
  std::atomic<bool> start_while_breaking(true);
  a.rec.set_hook([&](const IPC_Message &m) {
    if (m.ID() == 21) start_while_breaking = a.conn->start();
  });
  EXPECT_EQ(1, a.conn->broken(0));
  EXPECT_FALSE(start_while_breaking.load());
  a.rec.set_hook(nullptr);
  a.conn->stop();
  EXPECT_FALSE(a.conn->start());  // stopped
  EXPECT_EQ((std::vector<int32_t>{10, 21, 11}), a.rec.ids());
}

TEST(IpcConnectionBreak, ReconnectableBreakWaitsForReconnectionAndReopens) {
  Trace_Capture trace(2);
  Side a(true);
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  const int closes = a.conn->closes();
  EXPECT_EQ(1, a.conn->broken(0));
  EXPECT_EQ(closes + 1, a.conn->closes());
  Connection_Info info = a.conn->info();
  EXPECT_EQ(2, info.state);
  EXPECT_EQ(1u, info.generation);
  EXPECT_NE(0, info.stop_time);
  EXPECT_FALSE(a.conn->is_open());
  EXPECT_EQ(1, trace.count("\nbroken   connection " + id_text(a) + " with test-peer:4242 ('" + qel::program_name() +
                           "', PID " + std::to_string(ACE_OS::getpid()) + ") - reconnectable"));
  EXPECT_EQ(1, trace.count("Preparing reconnection..."));
  // A stale generation and a status that is not open change nothing.
  EXPECT_EQ(1, a.conn->broken(0));
  EXPECT_EQ(1, a.conn->broken(1));
  EXPECT_EQ(1u, a.conn->info().generation);

  Side c;
  {
    Peer_Offer offer(*a.conn, *c.conn);
    EXPECT_EQ(1, a.conn->check(2.0));
  }
  info = a.conn->info();
  EXPECT_TRUE(a.conn->is_open());
  EXPECT_EQ(1, info.state);
  EXPECT_EQ(1, info.reconnections);
  EXPECT_EQ(1, trace.count("\nreopened connection " + id_text(a) + " with test-peer:4242 ('" + qel::program_name() +
                           "', PID " + std::to_string(ACE_OS::getpid()) + ") #1"));
  const std::vector<Event> ev = a.rec.events();
  ASSERT_EQ((std::vector<int32_t>{10, 21, 22}), a.rec.ids());
  EXPECT_EQ(std::this_thread::get_id(), ev[1].thread);
  EXPECT_EQ(std::this_thread::get_id(), ev[2].thread);
}

TEST(IpcConnectionBreak, BreakWithoutReconnectionStopsAndReturnsMinusFour) {
  struct Case {
    bool reconnectable;
    bool marked;
  } cases[] = {{false, false}, {true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reconnectable);
    Trace_Capture trace(2);
    Side a(c.reconnectable);
    Side b;
    ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
    if (c.marked) a.conn->mark();
    EXPECT_EQ(-4, a.conn->broken(0));
    EXPECT_TRUE(a.conn->is_stopped());
    EXPECT_EQ(3, a.conn->info().state);
    EXPECT_EQ(1u, a.conn->info().generation);
    EXPECT_EQ((std::vector<int32_t>{10, 21, 11}), a.rec.ids());
    EXPECT_EQ(1, trace.count("Not reconnectable - we shall quit now"));
    EXPECT_EQ(c.reconnectable ? 1 : 0, trace.count(") - reconnectable"));
    // Once stopped, a further break changes nothing.
    EXPECT_EQ(c.reconnectable ? 1 : -2, a.conn->broken(1));
    EXPECT_EQ(3u, a.rec.ids().size());
  }
}

TEST(IpcConnectionBreak, OneBreakSeenByTwoThreadsAtOnceIsHandledOnce) {
  Trace_Capture trace(1);
  Side a(true);
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  std::atomic<int> ready(0);
  std::vector<int> results(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 4) {
      }
      results[i] = a.conn->broken(0);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int r : results) EXPECT_EQ(1, r);
  EXPECT_EQ(1, trace.count("broken   connection"));
  EXPECT_EQ(1, a.rec.count(21));
  EXPECT_EQ(1u, a.conn->info().generation);
}

TEST(IpcConnectionBreak, PeerLossSeenByReceiverAndSenderBreaksOnceAndReconnects) {
  Trace_Capture trace(1);
  Side a(true);
  Side c;
  {
    Side b;
    ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
    a.conn->start_recver(0.5);
    a.conn->start_sender(100, 0.5);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(2, a.conn->send(Text_Msg("before", qel::PR_DEFAULT), 1.0));
    ASSERT_TRUE(test_util::wait_until([&] { return a.conn->send_queue_size() == 0; }, 5.0));
  }  // b is destroyed: its socket closes under a's receiver and sender
  for (int i = 0; i < 20; ++i) EXPECT_EQ(2, a.conn->send(Text_Msg("after", qel::PR_DEFAULT), 1.0));
  Peer_Offer offer(*a.conn, *c.conn);
  ASSERT_TRUE(test_util::wait_until([&] { return c.conn->is_open(); }, 10.0));
  c.conn->start_recver(0.5);
  ASSERT_TRUE(c.rec.wait_for(2, 20, 10.0));
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->is_open(); }, 5.0));
  EXPECT_EQ(1, trace.count("broken   connection"));
  EXPECT_EQ(1, a.rec.count(21));
  EXPECT_EQ(1, a.rec.count(22));
  EXPECT_EQ(1u, a.conn->info().generation);
  EXPECT_EQ(1, a.conn->info().reconnections);
}

TEST(IpcConnectionBreak, FailedHandshakeAfterBreakKeepsWaitingAndCountsOnlyTheGoodReconnection) {
  Side a(true);
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  ASSERT_EQ(1, a.conn->broken(0));
  int fds[2];
  ASSERT_TRUE(test_transport::socket_pair(fds));
  ::close(fds[1]);  // the peer is gone before the handshake
  a.conn->offer(fds[0]);
  EXPECT_EQ(0, a.conn->check(1.0));
  EXPECT_EQ(0, a.conn->info().reconnections);
  EXPECT_EQ(2, a.conn->info().state);
  EXPECT_FALSE(a.conn->is_open());
  EXPECT_FALSE(a.conn->is_stopped());
  Side c;
  {
    Peer_Offer offer(*a.conn, *c.conn);
    EXPECT_EQ(1, a.conn->check(2.0));
  }
  EXPECT_EQ(1, a.conn->info().reconnections);
  EXPECT_EQ((std::vector<int32_t>{10, 21, 21, 22}), a.rec.ids());
}

TEST(IpcConnectionCheck, OpenConnectionIsUsableAtOnceAndEveryOtherOutcomePauses) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  int r = 0;
  EXPECT_LT(test_util::time_of([&] { r = a.conn->check(1.0); }), 0.09);
  EXPECT_EQ(1, r);
  a.conn->stop();
  EXPECT_GE(test_util::time_of([&] { r = a.conn->check(1.0); }), 0.099);
  EXPECT_EQ(-4, r);
}

TEST(IpcConnectionCheck, ChangedPeerBreaksAndReconnectsWithinTheSameCall) {
  Trace_Capture trace(1);
  Side a(true);
  Side b;
  Side c;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->change_peer();
  {
    Peer_Offer offer(*a.conn, *c.conn);
    EXPECT_EQ(1, a.conn->check(2.0));
  }
  EXPECT_TRUE(a.conn->is_open());
  EXPECT_EQ((std::vector<int32_t>{10, 21, 22}), a.rec.ids());
  EXPECT_EQ(1u, a.conn->info().generation);
}

TEST(IpcConnectionCheck, NewConnectionThatCannotConnectIsStopped) {
  Trace_Capture trace(1);
  Side a;  // not reconnectable: its first connection through reconnect() fails
  EXPECT_EQ(-2, a.conn->check(1.0));
  EXPECT_TRUE(a.conn->is_stopped());
  EXPECT_EQ(1, trace.count("Found connection " + id_text(a) + " stopping"));
  EXPECT_EQ(std::vector<int32_t>{11}, a.rec.ids());
}

TEST(IpcConnectionCheck, FirstCheckConnectsWhileASendInAnotherThreadWaitsForIt) {
  Side a(true);
  Side c;
  int fds[2];
  ASSERT_TRUE(test_transport::socket_pair(fds));
  std::thread first([&] { EXPECT_EQ(1, a.conn->check(5.0)); });  // waits for an offer
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->reconnects() == 1; }, 5.0));
  std::atomic<int> sent(99);
  std::thread sender([&] { sent = a.conn->send_now(Text_Msg("first", qel::PR_DEFAULT), 0.2); });
  ACE_OS::sleep(ACE_Time_Value(0, 400000));  // the send is past its deadline, waiting on STATE
  EXPECT_EQ(99, sent.load());
  std::thread peer([&] { EXPECT_TRUE(c.conn->adopt(fds[1])); });
  a.conn->offer(fds[0]);
  first.join();
  sender.join();
  peer.join();
  EXPECT_EQ(1, sent.load());
  EXPECT_EQ((std::vector<int32_t>{10}), a.rec.ids());  // opened, not reopened
  IPC_Message got;
  EXPECT_EQ(1, c.conn->recv_now(got, 2.0));
  EXPECT_EQ("first", Text_Msg(got).text());
}

TEST(IpcConnectionStop, BlockingStopTwiceStopsOnceWithOneWakeUp) {
  Trace_Capture trace(1);
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->start_sender(10, 5.0);
  // Once a message went out, the sender waits in the queue for the next.
  EXPECT_EQ(2, a.conn->send(Text_Msg("one", qel::PR_DEFAULT), 1.0));
  IPC_Message got;
  ASSERT_EQ(1, b.conn->recv_now(got, 2.0));
  const int closes = a.conn->closes();
  a.conn->stop(true);
  a.conn->stop(true);
  EXPECT_TRUE(a.conn->is_stopped());
  EXPECT_EQ(closes + 1, a.conn->closes());
  EXPECT_EQ(1, trace.count("Marked connection " + id_text(a) + " as stopping"));
  EXPECT_EQ(1, trace.count("Stopping connection " + id_text(a)));
  EXPECT_EQ(1, trace.count("\nstopped  connection " + id_text(a) + " with test-peer:4242"));
  EXPECT_EQ((std::vector<int32_t>{10, 11}), a.rec.ids());
  EXPECT_EQ(std::this_thread::get_id(), a.rec.events()[1].thread);
  EXPECT_EQ(3, a.conn->info().state);
  EXPECT_NE(0, a.conn->info().stop_time);
  // Woken by the one wake-up (or finding `stopping` set before it waited),
  // the sender left well before its 5 s timeout.
  EXPECT_LT(test_util::time_of([&] { a.conn->cleanup(); }), 2.0);
  EXPECT_LE(a.conn->send_queue_size(), 1);
}

TEST(IpcConnectionStop, ConcurrentStopsQueueExactlyOneWakeUp) {
  Trace_Capture trace(1);
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->start_sender(10, 5.0);
  // The sender is blocked on SEND, so wake-ups stay in the queue.
  a.conn->send_lock().acquire();
  EXPECT_EQ(2, a.conn->send(Text_Msg("held", qel::PR_DEFAULT), 1.0));
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->send_queue_size() == 0; }, 5.0));
  std::vector<std::thread> stoppers;
  std::atomic<int> ready(0);
  for (int i = 0; i < 8; ++i) {
    stoppers.emplace_back([&] {
      ++ready;
      while (ready.load() < 8) {
      }
      a.conn->stop(false);
    });
  }
  for (std::thread &t : stoppers) t.join();
  EXPECT_EQ(1, a.conn->send_queue_size());
  EXPECT_EQ(1, trace.count("Marked connection " + id_text(a) + " as stopping"));
  a.conn->send_lock().release();
  a.conn->stop(true);
  EXPECT_TRUE(a.conn->is_stopped());
}

TEST(IpcConnectionStop, NonBlockingStopWhileTheReceiverWaitsIsCompletedByTheReceiver) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->start_recver(0.3);
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->receiving(); }, 5.0));
  EXPECT_LT(test_util::time_of([&] { a.conn->stop(false); }), 0.1);
  EXPECT_FALSE(a.conn->is_stopped());
  EXPECT_EQ(1, a.conn->info().state);
  EXPECT_EQ(-4, a.conn->send(Text_Msg("late", qel::PR_DEFAULT), 0.0));  // stopping is set
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->is_stopped(); }, 5.0));
  ASSERT_TRUE(a.rec.wait_for(11, 1, 5.0));
  EXPECT_NE(std::this_thread::get_id(), a.rec.events().back().thread);
}

TEST(IpcConnectionStop, BlockingStopWaitsAtMostForTheReceiversTimeout) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->start_recver(0.5);
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->receiving(); }, 5.0));
  const double t = test_util::time_of([&] { a.conn->stop(); });
  EXPECT_LT(t, 1.5);
  EXPECT_TRUE(a.conn->is_stopped());
  ASSERT_EQ(11, a.rec.ids().back());
  EXPECT_EQ(std::this_thread::get_id(), a.rec.events().back().thread);
}

TEST(IpcConnectionCleanup, CleanupMayRunManyTimesAndFromTwoThreads) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->start_recver(0.2);
  a.conn->start_sender(4, 0.2);
  a.conn->cleanup();  // not stopped: nothing happens
  EXPECT_EQ(0, a.conn->send_queue_size());
  a.conn->stop();
  std::thread other([&] { a.conn->cleanup(); });
  a.conn->cleanup();
  other.join();
  a.conn->cleanup();
  // No thread is left to start again.
  a.conn->start_recver(0.2);
  a.conn->start_sender(4, 0.2);
  EXPECT_EQ(-1, a.conn->recv_queue_size());
  // destroy() cleans up once more.
}

TEST(IpcConnectionCleanup, CleanupReleasesTheWakeUpDescriptorAndLateStopsWriteNothing) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->start_recver(0.2);
  const int wake = a.conn->wake_handle();
  ASSERT_GE(wake, 0);
  a.conn->stop();
  a.conn->cleanup();
  EXPECT_EQ(-1, a.conn->wake_handle());
  ASSERT_EQ(-1, ::fcntl(wake, F_GETFD)) << "the descriptor is still open";
  // The number goes to something else: the write end of a pipe, where a
  // late wake-up would land.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ASSERT_EQ(wake, ::dup2(fds[1], wake));
  a.conn->stop();
  a.conn->stop(false);
  a.conn->start_recver(0.2);  // no thread, and no descriptor, any more
  EXPECT_EQ(-1, a.conn->wake_handle());
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(0, ::poll(&p, 1, 0));
  ::close(wake);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(IpcConnectionStop, StopMessageAndStoppedStateAreFinal) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->stop();
  EXPECT_EQ(-4, a.conn->send_now(Text_Msg("late", qel::PR_DEFAULT), 0.0));
  EXPECT_EQ(-4, a.conn->send(Text_Msg("late", qel::PR_DEFAULT), 0.0));
  IPC_Message m;
  EXPECT_EQ(-4, a.conn->recv_now(m, 0.0));
  EXPECT_EQ(-2, a.conn->broken(0));
  EXPECT_TRUE(a.conn->is_stopped());
  EXPECT_EQ((std::vector<int32_t>{10, 11}), a.rec.ids());
}

// A started Processor whose thread is held inside its callback until
// release(): its queue of `qsize` fills and then stays full.
struct Held_Processor {
  explicit Held_Processor(int qsize) {
    held.set_hook([this](const IPC_Message &) {
      while (!released.load()) ACE_OS::sleep(ACE_Time_Value(0, 1000));
    });
    proc.insert_cb(0, held);
    started = proc.start(qsize, 0.1, -1.0);
  }
  // The processor thread comes out of the callback before proc joins it.
  ~Held_Processor() { release(); }
  void release() { released = true; }

  std::atomic<bool> released{false};
  Recorder held;
  Processor proc;
  bool started = false;
};

TEST(IpcConnectionDispatch, StampsTheConnectionAndStopsRetryingAFullQueueWhenStopping) {
  Side a;
  IPC_Message m(7, qel::PR_LOW);
  EXPECT_EQ(1, a.conn->dispatch(m, 0.0, true));
  EXPECT_EQ(a.conn->get_handle().id, a.rec.events().back().conn);

  // A started Processor whose thread is held inside a callback: its queue of
  // one fills, and a dispatch with `forever` retries until the mark.
  Held_Processor busy(1);
  ASSERT_TRUE(busy.started);
  Conn_Owner c(new Test_Connection(busy.proc));
  EXPECT_EQ(2, c->dispatch(IPC_Message(7, qel::PR_LOW), 0.05, true));  // taken by the thread
  ASSERT_TRUE(busy.held.wait_for(7, 1, 5.0));
  EXPECT_EQ(2, c->dispatch(IPC_Message(7, qel::PR_LOW), 0.05, true));  // fills the queue
  EXPECT_EQ(0, c->dispatch(IPC_Message(7, qel::PR_LOW), 0.05, false));
  std::atomic<int> r(99);
  std::thread t([&] { r = c->dispatch(IPC_Message(7, qel::PR_LOW), 0.05, true); });
  ACE_OS::sleep(ACE_Time_Value(0, 200000));
  EXPECT_EQ(99, r.load());  // still retrying
  c->mark();
  t.join();
  EXPECT_EQ(0, r.load());
  busy.release();
  c.reset();
}

// A filter that keeps the stop notification (id 11) out of the queue: the
// stop's own notification makes one attempt of its fixed 15 s to find room
// in a full queue, which the test below does not measure.
class Without_Stop_Notification : public qel::Callback_Interface {
 public:
  bool invoke(const IPC_Message &msg) override { return msg.ID() != qel::CONN_STOP_MSG_ID; }
  qel::Callback_Interface *clone() const override { return new Without_Stop_Notification; }
  bool equal(const qel::Callback_Interface &other) const override { return typeid(other) == typeid(*this); }
};

// A receiver that hands a message to a processor whose callback is held and
// whose queue is full waits for room with its own timeout, each attempt, or
// without end. A stop of its connection ends that wait at once; the message
// it was dispatching is dropped.
TEST(IpcConnectionDispatch, AStopEndsAReceiverWaitingForRoomInAFullProcessorQueue) {
  for (double timeout : {30.0, -1.0}) {
    SCOPED_TRACE(timeout);
    Held_Processor busy(2);
    ASSERT_TRUE(busy.started);
    busy.proc.insert_fl(Without_Stop_Notification());
    Side b;
    Conn_Owner a(new Test_Connection(busy.proc));
    ASSERT_TRUE(test_transport::link(*a, *b.conn));
    // The start notification holds the processor thread, two messages fill
    // its queue, the third is the receiver's to dispatch, and the peer has
    // sent more behind it.
    ASSERT_TRUE(busy.held.wait_for(qel::CONN_START_MSG_ID, 1, 5.0));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(1, b.conn->send_now(IPC_Message(7, qel::PR_LOW), 5.0));
    a->start_recver(timeout);
    // The handshake's message and three of the peer's.
    ASSERT_TRUE(test_util::wait_until([&] { return a->info().recv.msgs >= 4 && busy.proc.queue_size() == 2; }, 5.0));
    ACE_OS::sleep(ACE_Time_Value(0, 200000));

    double took = -1.0;
    auto stopped = std::async(std::launch::async, [&] {
      took = test_util::time_of([&] {
        a->stop();
        a->cleanup();
      });
    });
    const bool prompt = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Room in the queue ends a wait that the stop did not end.
    busy.release();
    stopped.wait();
    EXPECT_TRUE(prompt);
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(a->is_stopped());
    // The two queued messages are still handled; the one being dispatched
    // when the stop came is not.
    EXPECT_TRUE(busy.held.wait_for(7, 2, 5.0));
    ACE_OS::sleep(ACE_Time_Value(0, 200000));
    EXPECT_EQ(2, busy.held.count(7));
    a.reset();
  }
}

}  // namespace
