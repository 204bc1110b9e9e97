// Tests of the traffic of an IPC_Connection over the test transport: framed

#include "tests/support/thread_creation_blocker.h"
// messages both ways, the deadline loop across breaks, the send queue and
// its sender thread, raw text lines, bad headers and bodies, the traffic
// counters, and the transfers that must wait for a reconnection's handshake.
#include "qel/src/ipc_connection.h"

#include <ace/OS_NS_unistd.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/connection_messages.h"
#include "qel/src/processor.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"
#include "tests/qel/test_transport.h"
#include "tests/support/test_util.h"

namespace {

using qel::Connection_Info;
using qel::Data_Msg;
using qel::IPC_Message;
using qel::Processor;
using qel::Text_Msg;
using test_transport::Conn_Owner;
using test_transport::Frame;
using test_transport::Recorder;
using test_transport::Test_Connection;
using test_transport::Trace_Capture;

using test_transport::Side;

// A connection whose peer is played byte by byte by the test on `peer`.
struct Wire_Side : Side {
  explicit Wire_Side(bool raw = false, bool reconnectable = false) : Side(reconnectable, raw) {
    int fds[2];
    EXPECT_TRUE(test_transport::socket_pair(fds));
    peer = fds[1];
    std::thread t([&] {
      if (!raw) {
        EXPECT_TRUE(test_transport::peer_handshake(peer, 5.0));
      }
    });
    EXPECT_TRUE(conn->adopt(fds[0]));
    t.join();
  }
  ~Wire_Side() {
    conn.reset();
    ::close(peer);
  }
  int peer;
};

TEST(IpcTransfer, FramedMessageCarriesItsFieldsToThePeer) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  const Text_Msg text("hello", qel::PR_MEDIUM);
  EXPECT_EQ(1, a.conn->send_now(text, 1.0));
  IPC_Message got;
  EXPECT_EQ(1, b.conn->recv_now(got, 1.0));
  EXPECT_EQ(2, got.ID());
  EXPECT_EQ(qel::PR_MEDIUM, got.priority());
  EXPECT_EQ(6u, got.length());
  EXPECT_EQ("hello", Text_Msg(got).text());
  EXPECT_EQ(text.no(), got.remote_no());
  EXPECT_EQ(b.conn->get_handle().id, got.connection().id);
  EXPECT_EQ(2u, a.conn->info().sent.msgs);
  EXPECT_EQ(2u, b.conn->info().recv.msgs);
  EXPECT_EQ(a.conn->info().sent.bytes, b.conn->info().recv.bytes);
}

TEST(IpcTransfer, ReceiverThreadDispatchesEachMessageInItsOwnThread) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  b.conn->start_recver(0.2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1, a.conn->send_now(Text_Msg(std::to_string(i), qel::PR_DEFAULT), 1.0));
  ASSERT_TRUE(b.rec.wait_for(2, 5, 5.0));
  const std::vector<test_transport::Event> ev = b.rec.events();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::to_string(i), ev[1 + i].text);
    EXPECT_NE(std::this_thread::get_id(), ev[1 + i].thread);
  }
}

TEST(IpcTransfer, MessageWithoutStorageTravelsAsItsHeaderAlone) {
  Wire_Side a;
  EXPECT_EQ(1, a.conn->send_now(IPC_Message(5, qel::PR_HIGH), 1.0));
  Frame f;
  ASSERT_TRUE(test_transport::read_frame(a.peer, f, 1.0));
  const uint32_t expected[8] = {0x1000E823u, 3, 5, 32, 0, 0, 0, 0x1000E823u};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], f.words[i]) << i;
  EXPECT_EQ(2u, a.conn->info().sent.msgs);
}

TEST(IpcTransfer, MessageWhoseStorageWasRefusedIsNeverSent) {
  Wire_Side a;
  const IPC_Message refused(5, qel::wire::MAX_BODY_LENGTH + 1, qel::PR_HIGH);
  ASSERT_TRUE(refused.storage_refused());
  EXPECT_EQ(-1, a.conn->send_now(refused, 0.5));
  EXPECT_EQ(-1, a.conn->send(refused, 0.5));
  // Nothing reached the peer: the next frame is the message sent after.
  EXPECT_EQ(1, a.conn->send_now(IPC_Message(6, qel::PR_LOW), 1.0));
  Frame f;
  ASSERT_TRUE(test_transport::read_frame(a.peer, f, 1.0));
  EXPECT_EQ(6u, f.words[2]);
  EXPECT_EQ(2u, a.conn->info().sent.msgs);
}

TEST(IpcTransfer, TimeoutZeroMakesOnePass) {
  Side a(true);
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  EXPECT_EQ(1, a.conn->send_now(Text_Msg("now", qel::PR_DEFAULT), 0.0));
  IPC_Message got;
  EXPECT_EQ(1, b.conn->recv_now(got, 1.0));
  // Nothing to read: the one receive times out and the connection stays.
  EXPECT_EQ(0, b.conn->recv_now(got, 0.0));
  EXPECT_TRUE(b.conn->is_open());
  // A pass that breaks and prepares a reconnection ends the loop with 0.
  a.conn->fail_next_send();
  EXPECT_EQ(0, a.conn->send_now(Text_Msg("lost", qel::PR_DEFAULT), 0.0));
  EXPECT_EQ(1u, a.conn->info().generation);
  EXPECT_EQ(2, a.conn->info().state);
  EXPECT_EQ((std::vector<int32_t>{10, 21}), a.rec.ids());
}

TEST(IpcTransfer, BreakWithAPreparedReconnectionResumesWithinTheDeadline) {
  Side a(true);
  Side b;
  Side c;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  int fds[2];
  ASSERT_TRUE(test_transport::socket_pair(fds));
  std::thread peer([&] { EXPECT_TRUE(c.conn->adopt(fds[1])); });
  a.conn->offer(fds[0]);
  a.conn->fail_next_send();
  EXPECT_EQ(1, a.conn->send_now(Text_Msg("resumed", qel::PR_DEFAULT), 3.0));
  peer.join();
  IPC_Message got;
  ASSERT_EQ(1, c.conn->recv_now(got, 1.0));
  EXPECT_EQ("resumed", Text_Msg(got).text());
  EXPECT_EQ(1, a.conn->info().reconnections);
  EXPECT_EQ((std::vector<int32_t>{10, 21, 22}), a.rec.ids());
}

TEST(IpcTransfer, ReceiveLoopResumesAfterTheReconnectionToo) {
  Side a(true);
  Side c;
  {
    Side b;
    ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  }  // the peer goes: a's next receive breaks
  int fds[2];
  ASSERT_TRUE(test_transport::socket_pair(fds));
  std::thread peer([&] {
    EXPECT_TRUE(c.conn->adopt(fds[1]));
    EXPECT_EQ(1, c.conn->send_now(Text_Msg("after", qel::PR_DEFAULT), 1.0));
  });
  a.conn->offer(fds[0]);
  IPC_Message got;
  EXPECT_EQ(1, a.conn->recv_now(got, 3.0));
  peer.join();
  EXPECT_EQ("after", Text_Msg(got).text());
  EXPECT_EQ(1u, a.conn->info().generation);
}

TEST(IpcTransfer, SendQueuesWithASenderThread) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  b.conn->start_recver(0.2);
  a.conn->start_sender(2, 0.2);
  a.conn->start_sender(5, 30.0);  // the first queue and thread stay
  // Hold SEND so the sender blocks with the first message; two more fill the
  // queue of two.
  a.conn->send_lock().acquire();
  EXPECT_EQ(2, a.conn->send(Text_Msg("m0", qel::PR_DEFAULT), 1.0));
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->send_queue_size() == 0; }, 5.0));
  EXPECT_EQ(2, a.conn->send(Text_Msg("m1", qel::PR_DEFAULT), 1.0));
  EXPECT_EQ(2, a.conn->send(Text_Msg("m2", qel::PR_DEFAULT), 1.0));
  EXPECT_EQ(0, a.conn->send(Text_Msg("m3", qel::PR_DEFAULT), 0.05));
  EXPECT_EQ(2, a.conn->info().SQ);
  a.conn->send_lock().release();
  ASSERT_TRUE(b.rec.wait_for(2, 3, 5.0));
  std::vector<std::string> texts;
  for (const test_transport::Event &e : b.rec.events()) {
    if (e.id == 2) texts.push_back(e.text);
  }
  EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2"}), texts);
  a.conn->stop();
  EXPECT_EQ(-4, a.conn->send(Text_Msg("late", qel::PR_DEFAULT), 1.0));
}

TEST(IpcTransfer, StopAfterMarkWakesAnIdleSender) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  // A sender idle in a 30 s dequeue: the shutdown paths mark the connection
  // first and stop it afterwards; the stop must still wake the sender.
  a.conn->start_sender(5, 30.0);
  ASSERT_TRUE(test_util::wait_until([&] { return a.conn->send_queue_size() == 0; }, 5.0));
  a.conn->mark();
  const double took = test_util::time_of([&] {
    a.conn->stop();
    a.conn->cleanup();
  });
  EXPECT_LT(took, 10.0);
}

// A sender and a receiver whose timeouts have no limit (+inf, NaN) wait
// idle, without spinning, and still carry every message.
TEST(IpcTransfer, SenderAndReceiverWithoutLimitWaitIdleAndStillCarry) {
  for (double timeout : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(timeout);
    // `a` goes first: its close ends b's receive wait, which has no limit.
    Side b;
    Side a;
    ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
    a.conn->start_sender(5, timeout);
    b.conn->start_recver(timeout);
    const double cpu_before = test_util::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(test_util::process_cpu_seconds() - cpu_before, 0.2);  // a spinning thread uses about 0.5 s
    EXPECT_EQ(2, a.conn->send(Text_Msg("m0", qel::PR_DEFAULT), 1.0));
    ASSERT_TRUE(b.rec.wait_for(2, 1, 5.0));
  }
}

TEST(IpcTransfer, SendWithoutASenderGoesOutInTheCallersThread) {
  Side a;
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  EXPECT_EQ(1, a.conn->send(Text_Msg("direct", qel::PR_DEFAULT), 1.0));
  EXPECT_EQ(-1, a.conn->info().SQ);
  IPC_Message got;
  EXPECT_EQ(1, b.conn->recv_now(got, 1.0));
  EXPECT_EQ("direct", Text_Msg(got).text());
}

using test_util::Thread_Creation_Blocker;

TEST(IpcTransfer, ConnectionWhoseThreadsCannotBeCreatedStaysUsable) {
  Processor started;
  ASSERT_TRUE(started.start(10, 0.2, -1.0));
  Recorder rec;
  started.insert_cb(0, rec);
  Conn_Owner a(new Test_Connection(started));
  Side b;
  ASSERT_TRUE(test_transport::link(*a, *b.conn));
  {
    Thread_Creation_Blocker no_threads;
    a->start_recver(0.2);
    a->start_sender(10, 0.2);
  }
  const Connection_Info info = a->info();
  EXPECT_EQ(-1, info.SQ);  // no sender, so no queue
  EXPECT_EQ(-1, info.PQ);  // no receiver
  // Sends go out in the caller's thread; receives work there too.
  EXPECT_EQ(1, a->send(Text_Msg("no sender", qel::PR_DEFAULT), 1.0));
  IPC_Message got;
  EXPECT_EQ(1, b.conn->recv_now(got, 1.0));
  EXPECT_EQ(1, b.conn->send_now(Text_Msg("no receiver", qel::PR_DEFAULT), 1.0));
  EXPECT_EQ(1, a->recv_now(got, 1.0));
  EXPECT_EQ("no receiver", Text_Msg(got).text());
  // Later, with threads to be had, they start.
  a->start_sender(10, 0.2);
  a->start_recver(0.2);
  EXPECT_EQ(2, a->send(Text_Msg("queued", qel::PR_DEFAULT), 1.0));
  // The processor thread takes the connection's start notification out of
  // its queue in its own time.
  EXPECT_TRUE(test_util::wait_until([&] { return a->info().PQ == 0; }, 5.0));
  EXPECT_EQ(1, b.conn->send_now(Text_Msg("to the receiver", qel::PR_DEFAULT), 1.0));
  ASSERT_TRUE(rec.wait_for(2, 1, 5.0));
  a.reset();
}

TEST(IpcTransfer, ReceiveQueueLengthIsNotAskedOfAProcessorOnceStopped) {
  std::unique_ptr<Processor> started(new Processor);
  ASSERT_TRUE(started->start(10, 0.2, -1.0));
  Conn_Owner a(new Test_Connection(*started));
  Side b;
  ASSERT_TRUE(test_transport::link(*a, *b.conn));
  EXPECT_EQ(-1, a->info().PQ);  // no receiver yet
  a->start_recver(0.2);
  // The processor thread takes the connection's start notification out of
  // its queue in its own time.
  EXPECT_TRUE(test_util::wait_until([&] { return a->info().PQ == 0; }, 5.0));
  a->stop();
  started.reset();  // the endpoint may destroy its Processor after the stop
  EXPECT_EQ(-1, a->info().PQ);
  EXPECT_EQ(-1, a->recv_queue_size());
}

TEST(IpcTransferRaw, RawConnectionSkipsTheHandshakeAndWritesBodiesAlone) {
  Trace_Capture trace(1);
  Wire_Side a(true);
  EXPECT_TRUE(a.conn->is_open());
  EXPECT_EQ(1, trace.count("Started raw mode connection"));
  const Connection_Info info = a.conn->info();
  EXPECT_EQ(0, info.pid);
  EXPECT_EQ("(raw cn)", info.remote_version);
  EXPECT_EQ("(raw cn)", info.remote_name);
  EXPECT_EQ("(raw cn)", info.remote_prog_version);
  EXPECT_EQ("(raw cn)", info.remote_exe);
  EXPECT_EQ(0u, info.sent.msgs);
  EXPECT_EQ(std::vector<int32_t>{10}, a.rec.ids());

  EXPECT_EQ(1, a.conn->send_now(Text_Msg("abc", qel::PR_DEFAULT), 1.0));
  char got[4];
  ASSERT_TRUE(test_transport::read_exact(a.peer, got, 4, 1.0));
  EXPECT_EQ(0, std::memcmp(got, "abc\0", 4));
  EXPECT_TRUE(test_transport::nothing_to_read(a.peer, 0.05));
  EXPECT_EQ(1u, a.conn->info().sent.msgs);
  EXPECT_EQ(4u, a.conn->info().sent.bytes);
}

TEST(IpcTransferRaw, ReceivedLinesBecomeTextMessages) {
  struct Case {
    std::string input;
    std::vector<std::string> bodies;  // each with its NUL
  } cases[] = {
      {"abc\n", {std::string("abc\n\0", 5)}},
      {std::string("\0ab\n", 4), {std::string("ab\n\0", 4)}},
      {std::string("a\0b\n", 4), {std::string("a\0b\n\0", 5)}},
      {"one\ntwo\n", {std::string("one\n\0", 5), std::string("two\n\0", 5)}},
      {std::string(5000, 'x') + "\n",
       {std::string(4096, 'x') + std::string(1, '\0'), std::string(904, 'x') + std::string("\n\0", 2)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.size());
    Wire_Side a(true);
    ASSERT_TRUE(test_transport::write_all(a.peer, c.input.data(), c.input.size()));
    uint32_t bytes = 0;
    for (const std::string &body : c.bodies) {
      IPC_Message got;
      ASSERT_EQ(1, a.conn->recv_now(got, 1.0));
      EXPECT_EQ(2, got.ID());
      EXPECT_EQ(qel::PR_DEFAULT, got.priority());
      ASSERT_EQ(body.size(), got.length());
      EXPECT_EQ(body, std::string(static_cast<const char *>(got.data()), got.length()));
      bytes += static_cast<uint32_t>(body.size() - 1);
    }
    EXPECT_EQ(c.bodies.size(), a.conn->info().recv.msgs);
    EXPECT_EQ(bytes, a.conn->info().recv.bytes);  // the line's bytes, no header
  }
}

TEST(IpcTransferRaw, RawReceiverThreadDispatchesLines) {
  Wire_Side a(true);
  a.conn->start_recver(0.2);
  ASSERT_TRUE(test_transport::write_all(a.peer, "ping\n", 5));
  ASSERT_TRUE(a.rec.wait_for(2, 1, 5.0));
  EXPECT_EQ("ping\n", a.rec.events().back().text);
}

TEST(IpcTransferWire, HeaderBeyondTheBodyLimitBreaksWithoutReadingMore) {
  Trace_Capture trace(0);
  Wire_Side a;
  const std::string h = test_transport::header_bytes(0x1000E823u, 0, 2, 32,
                                                     static_cast<uint32_t>(qel::wire::MAX_BODY_LENGTH + 1));
  ASSERT_TRUE(test_transport::write_all(a.peer, h.data(), h.size()));
  const Text_Msg next("next", qel::PR_DEFAULT);
  ASSERT_TRUE(test_transport::write_all(a.peer, next.message(), 32 + next.length()));
  IPC_Message got;
  EXPECT_EQ(-4, a.conn->recv_now(got, 1.0));  // broken, not reconnectable: stopped
  EXPECT_FALSE(got.valid());
  EXPECT_EQ(1, trace.count("ERROR: message received is not valid!\nBreaking connection test-peer:4242 ('" +
                           a.conn->info().remote_name + "', PID "));
  EXPECT_EQ((std::vector<int32_t>{10, 21, 11}), a.rec.ids());
  EXPECT_EQ(1u, a.conn->info().recv.msgs);  // the handshake only
}

TEST(IpcTransferWire, BodyThatDoesNotArriveCompleteBreaksTheConnection) {
  struct Case {
    bool peer_closes;  // else the body stops coming and the receive times out
  } cases[] = {{true}, {false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.peer_closes);
    Trace_Capture trace(0);
    Wire_Side a;
    const std::string h = test_transport::header_bytes(0x1000E823u, 0, 2, 32, 100);
    ASSERT_TRUE(test_transport::write_all(a.peer, h.data(), h.size()));
    ASSERT_TRUE(test_transport::write_all(a.peer, std::string(50, 'b').data(), 50));
    if (c.peer_closes) ::shutdown(a.peer, SHUT_WR);
    IPC_Message got;
    EXPECT_EQ(-4, a.conn->recv_now(got, 0.3));
    EXPECT_EQ(1, trace.count("\nERROR: could not receive message body!\nBreaking connection test-peer:4242"));
    EXPECT_TRUE(a.conn->is_stopped());
    EXPECT_EQ((std::vector<int32_t>{10, 21, 11}), a.rec.ids());
  }
}

TEST(IpcTransferCounters, ByteCounterCarriesEveryWholeMillion) {
  struct Case {
    uint32_t total;
    uint32_t mbytes;
    uint32_t bytes;
  } cases[] = {{999999, 0, 999999}, {1000000, 1, 0}, {1000001, 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.total);
    Side a;
    Side b;
    ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
    const uint32_t handshake = a.conn->info().sent.bytes;  // 32 + the handshake body
    const std::string body(c.total - handshake - 32, 'z');
    int sent = 0;
    std::thread t([&] { sent = a.conn->send_now(Data_Msg(body.data(), body.size(), qel::PR_LOW), 5.0); });
    IPC_Message got;
    EXPECT_EQ(1, b.conn->recv_now(got, 5.0));
    t.join();
    EXPECT_EQ(1, sent);
    for (const Connection_Info &info : {a.conn->info(), b.conn->info()}) {
      const qel::Traffic_Counters &tc = info.id == a.conn->get_handle().id ? info.sent : info.recv;
      EXPECT_EQ(2u, tc.msgs);
      EXPECT_EQ(c.mbytes, tc.mbytes);
      EXPECT_EQ(c.bytes, tc.bytes);
      EXPECT_NE(0, tc.last_time);
    }
  }
}

// Holds the racing sender at the entry of send_msg, where it has passed
// check() and holds no lock, until the test lets it go.
thread_local bool is_racer = false;
std::atomic<bool> racer_paused(false);
std::atomic<bool> racer_go(false);

void pause_racer(const char *format, va_list) {
  if (!is_racer || racer_paused || std::strstr(format, "IPC_Connection::send_msg") == nullptr) return;
  racer_paused = true;
  while (!racer_go) ACE_OS::sleep(ACE_Time_Value(0, 1000));
}

// A transfer that passed check() while the connection was open, and reaches
// the transport after a reconnection adopted a new socket but before the
// handshake went out, must not write ahead of the handshake: it waits for the
// handshake and goes out after it, within its deadline.
TEST(IpcTransferReconnect, SendRacingAReconnectionWaitsForTheHandshake) {
  Side a(true);
  Side b;
  Side c;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  Trace_Capture trace(4);  // every function's entry reaches the entry callback
  racer_paused = false;
  racer_go = false;
  qel::set_entry_callback(pause_racer);
  std::atomic<int> sent(99);
  std::thread sender([&] {
    is_racer = true;
    sent = a.conn->send_now(Text_Msg("racer", qel::PR_DEFAULT), 5.0);
  });
  ASSERT_TRUE(test_util::wait_until([&] { return racer_paused.load(); }, 5.0));
  EXPECT_EQ(1, a.conn->broken(0));
  int fds[2];
  ASSERT_TRUE(test_transport::socket_pair(fds));
  std::thread peer([&] { EXPECT_TRUE(c.conn->adopt(fds[1])); });
  // The new socket is in place; the sender goes on before the handshake.
  a.conn->set_adopt_hook([&] {
    racer_go = true;
    ACE_OS::sleep(ACE_Time_Value(0, 100000));
  });
  a.conn->offer(fds[0]);
  EXPECT_EQ(1, a.conn->check(2.0));
  peer.join();
  sender.join();
  qel::set_entry_callback(nullptr);
  EXPECT_EQ(1, sent.load());
  EXPECT_TRUE(c.conn->is_open());
  EXPECT_EQ((std::vector<int32_t>{10}), c.rec.ids());
  IPC_Message got;
  ASSERT_EQ(1, c.conn->recv_now(got, 1.0));
  EXPECT_EQ("racer", Text_Msg(got).text());
  EXPECT_EQ(1, a.conn->info().reconnections);
  EXPECT_EQ(1u, a.conn->info().generation);
}

TEST(IpcTransferReconnect, TransfersOfOtherThreadsLeaveANewSocketAloneUntilTheHandshake) {
  Side a(true);
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  ASSERT_EQ(1, a.conn->broken(0));
  int fds[2];
  ASSERT_TRUE(test_transport::socket_pair(fds));
  ASSERT_TRUE(test_transport::write_all(fds[1], "?", 1));
  int send_result = 0;
  int recv_result = 0;
  bool byte_unread = false;
  bool nothing_written = false;
  a.conn->set_adopt_hook([&] {
    std::thread other([&] {
      IPC_Message m;
      send_result = a.conn->send_msg(Text_Msg("early", qel::PR_DEFAULT), 0.0);
      recv_result = a.conn->recv_msg(m, 0.0);
    });
    other.join();
    char c;
    byte_unread = ::recv(fds[0], &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    nothing_written = test_transport::nothing_to_read(fds[1], 0.0);
    ::close(fds[1]);  // and the handshake fails
  });
  a.conn->offer(fds[0]);
  EXPECT_EQ(0, a.conn->check(1.0));
  EXPECT_EQ(-2, send_result);
  EXPECT_EQ(-2, recv_result);
  EXPECT_TRUE(byte_unread);
  EXPECT_TRUE(nothing_written);
  EXPECT_FALSE(a.conn->is_open());
}

TEST(IpcTransferRace, RecordCopiesRaceWithTrafficAndHandshakes) {
  Side a(true);
  Side b;
  ASSERT_TRUE(test_transport::link(*a.conn, *b.conn));
  a.conn->start_sender(50, 0.1);
  a.conn->start_recver(0.1);
  b.conn->start_recver(0.1);
  std::atomic<bool> done(false);
  std::thread reader([&] {
    while (!done) {
      const Connection_Info info = a.conn->info();
      EXPECT_TRUE(info.valid);
      const Connection_Info by_handle = a.conn->get_handle().info();
      EXPECT_EQ(info.id, by_handle.id);
    }
  });
  std::thread writer([&] {
    while (!done) a.conn->send(Text_Msg("traffic", qel::PR_DEFAULT), 0.1);
  });
  std::vector<std::unique_ptr<Side>> peers;
  for (int round = 0; round < 3; ++round) {
    peers.emplace_back(new Side);
    Side &c = *peers.back();
    int fds[2];
    ASSERT_TRUE(test_transport::socket_pair(fds));
    std::thread peer([&] { c.conn->adopt(fds[1]); });
    a.conn->offer(fds[0]);
    a.conn->change_peer();
    peer.join();
    ASSERT_TRUE(test_util::wait_until([&] { return a.conn->info().reconnections == round + 1; }, 10.0));
    c.conn->start_recver(0.1);
  }
  done = true;
  reader.join();
  writer.join();
  EXPECT_EQ(3u, a.conn->info().generation);
  a.conn.reset();
}

}  // namespace
