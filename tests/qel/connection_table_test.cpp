// Tests of the Connection_Table and of Connection_Handle: ids, forwarding by
// id, the references that keep a connection alive during a forwarded call,
// and the records in id order. The table's destruction at exit is tested in
// connection_table_exit_test.cpp.
#include "qel/src/connection_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "qel/src/connection_handle.h"
#include "qel/src/ipc_message.h"
#include "qel/src/processor.h"
#include "tests/qel/test_transport.h"

namespace {

using qel::Connection_Handle;
using qel::Connection_Info;
using qel::Connection_Table;
using qel::IPC_Message;
using qel::Processor;
using qel::Text_Msg;
using test_transport::Conn_Owner;
using test_transport::Test_Connection;
using test_transport::Trace_Capture;

Connection_Table &table() { return *Connection_Table::instance(); }

TEST(ConnectionTable, IdsCountUpByOneAndAreNeverGivenTwice) {
  Processor p;
  Conn_Owner a(new Test_Connection(p));
  Conn_Owner b(new Test_Connection(p));
  const uint32_t a_id = a->get_handle().id;
  const uint32_t b_id = b->get_handle().id;
  EXPECT_NE(0u, a_id);
  EXPECT_EQ(a_id + 1, b_id);
  b.reset();
  Conn_Owner c(new Test_Connection(p));
  EXPECT_EQ(b_id + 1, c->get_handle().id);
  EXPECT_EQ(c->get_handle().id, c->info().id);
  EXPECT_TRUE(c->info().valid);
}

TEST(ConnectionTable, UnknownIdsGiveMinusFiveAndTheDefaultRecord) {
  Processor p;
  Conn_Owner a(new Test_Connection(p));
  const uint32_t gone = a->get_handle().id;
  a.reset();
  const Text_Msg msg("x", qel::PR_DEFAULT);
  for (uint32_t id : {0u, gone}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(-5, table().send_now(id, msg, 1.0));
    EXPECT_EQ(-5, table().send(id, msg, 1.0));
    table().stop(id);
    table().stop(id, false);
    const Connection_Info info = table().info(id);
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(0u, info.id);
    EXPECT_EQ(-1, info.SQ);
    EXPECT_EQ(-1, info.PQ);
    EXPECT_EQ("unknown", info.remote_host);
  }
}

TEST(ConnectionTable, RegisteringTwiceKeepsTheIdAndTakesNoSecondReference) {
  Processor p;
  Trace_Capture trace(1);
  Test_Connection *c = new Test_Connection(p);
  const uint32_t id = c->get_handle().id;
  EXPECT_EQ(id, table().register_conn(c));
  EXPECT_EQ(1, trace.count("Connection was already in the MAP - ID=" + std::to_string(id) + "  ptr="));
  // destroy() drops the table's and the creator's reference; a second
  // reference would leak the connection (the leak checker reports it).
  c->destroy();
  EXPECT_EQ(1, trace.count("Connection deleted from the MAP - ID=" + std::to_string(id) + "  ptr="));
  table().unregister_conn(c);  // no longer there: nothing happens
  EXPECT_EQ(1, trace.count("Connection deleted from the MAP"));
}

TEST(ConnectionTable, InfoListAppendsEveryRecordInAscendingIdOrder) {
  std::list<Connection_Info> records(1);  // a record already in the list stays first
  table().info(records);
  ASSERT_EQ(1u, records.size()) << "connections left over by another test";
  Processor p;
  Conn_Owner c1(new Test_Connection(p));
  Conn_Owner c2(new Test_Connection(p));
  Conn_Owner c3(new Test_Connection(p));
  table().info(records);
  ASSERT_EQ(4u, records.size());
  records.pop_front();
  uint32_t expected = c1->get_handle().id;
  for (const Connection_Info &info : records) {
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(expected++, info.id);
  }
}

// A connection that is destroyed from inside a send forwarded through the
// table (in the sending thread, as another thread's destroy would do), and
// records its deletion.
class Destroyed_During_Send : public Test_Connection {
 public:
  struct Record {
    std::atomic<bool> deleted{false};
    std::atomic<bool> alive_after_destroy{false};
    std::atomic<bool> unregistered_during_send{false};
  };
  Destroyed_During_Send(Processor &p, Record &rec) : Test_Connection(p, false, true), _rec(rec) {}
  ~Destroyed_During_Send() override { _rec.deleted = true; }

  // Reached from the forwarded send_now's check().
  int reconnect(double) override {
    const uint32_t id = get_handle().id;
    destroy();
    _rec.alive_after_destroy = !_rec.deleted;
    _rec.unregistered_during_send = !table().info(id).valid;
    return 0;  // the send then finishes: check's stop and pause, result 0
  }

 private:
  Record &_rec;
};

TEST(ConnectionTable, ConnectionDestroyedDuringAForwardedSendIsDeletedOnlyAfterTheSendReturns) {
  Processor p;
  Destroyed_During_Send::Record rec;
  const Connection_Handle h = (new Destroyed_During_Send(p, rec))->get_handle();
  EXPECT_EQ(0, h.send_now(Text_Msg("x", qel::PR_DEFAULT), 0.5));
  EXPECT_TRUE(rec.alive_after_destroy.load());
  EXPECT_TRUE(rec.unregistered_during_send.load());
  EXPECT_TRUE(rec.deleted.load()) << "the send's reference was the last one";
  EXPECT_EQ(-5, h.send_now(Text_Msg("x", qel::PR_DEFAULT), 0.5));
  EXPECT_EQ(-5, h.send(Text_Msg("x", qel::PR_DEFAULT), 0.5));
  EXPECT_FALSE(h.info().valid);
}

TEST(ConnectionHandle, DefaultHandleFailsWithMinusFiveAndGivesTheDefaultRecord) {
  const Connection_Handle h;
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(-5, h.send_now(Text_Msg("x", qel::PR_DEFAULT), 0.0));
  EXPECT_EQ(-5, h.send(Text_Msg("x", qel::PR_DEFAULT), 0.0));
  h.stop();
  h.stop(true);
  EXPECT_FALSE(h.info().valid);
  EXPECT_EQ(0, h.info().state);
}

TEST(ConnectionHandle, ReachesItsConnectionThroughTheTable) {
  Processor pa;
  Processor pb;
  test_transport::Recorder rec;
  pb.insert_cb(0, rec);
  Conn_Owner a(new Test_Connection(pa));
  Conn_Owner b(new Test_Connection(pb));
  ASSERT_TRUE(test_transport::link(*a, *b));
  b->start_recver(0.2);
  const Connection_Handle h = a->get_handle();
  EXPECT_EQ(1, h.send_now(Text_Msg("via handle", qel::PR_DEFAULT), 1.0));
  EXPECT_EQ(1, h.send(Text_Msg("queued?", qel::PR_DEFAULT), 1.0));  // no sender thread: sent at once
  ASSERT_TRUE(rec.wait_for(2, 2, 5.0));
  EXPECT_EQ("via handle", rec.events()[1].text);
  const Connection_Info info = h.info();
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(a->get_handle().id, info.id);
  EXPECT_EQ(1, info.state);
  EXPECT_EQ(-1, info.SQ);  // no sender thread, no send queue
  EXPECT_EQ(3u, info.sent.msgs);  // the handshake and the two texts
  h.stop(false);
  EXPECT_TRUE(a->is_stopped());
  EXPECT_EQ(3, h.info().state);
  EXPECT_EQ(-4, h.send_now(Text_Msg("x", qel::PR_DEFAULT), 0.0));
}

}  // namespace
