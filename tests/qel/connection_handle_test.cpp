// Tests of the connection handle and record as plain values: a handle that
// names no registered connection fails every operation with -5 or the
// default record, and a record copies every field.
#include "qel/src/connection_handle.h"

#include <gtest/gtest.h>

#include <map>

#include "qel/src/ipc_message.h"

namespace {

using qel::Connection_Handle;
using qel::Connection_Info;

void expect_default_record(const Connection_Info &info) {
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(0u, info.id);
  // Both queue fields start at -1, because 0 is a value a known connection can report.
  EXPECT_EQ(-1, info.SQ);
  EXPECT_EQ(-1, info.PQ);
  for (const qel::Traffic_Counters *c : {&info.sent, &info.recv}) {
    EXPECT_EQ(0u, c->msgs);
    EXPECT_EQ(0u, c->bytes);
    EXPECT_EQ(0u, c->mbytes);
    EXPECT_EQ(0, c->last_time);
  }
  EXPECT_EQ(0, info.state);  // INIT
  EXPECT_EQ(0, info.start_time);
  EXPECT_EQ(0, info.stop_time);
  EXPECT_EQ(0u, info.generation);
  EXPECT_EQ(0, info.reconnections);
  EXPECT_EQ(0, info.pid);
  EXPECT_EQ("unknown", info.remote_version);
  EXPECT_EQ("unknown", info.remote_name);
  EXPECT_EQ("unknown", info.remote_prog_version);
  EXPECT_EQ("unknown", info.remote_exe);
  EXPECT_EQ(0, info.local_port);
  EXPECT_EQ(0, info.remote_port);
  EXPECT_EQ("unknown", info.remote_host);
}

TEST(ConnectionInfoTest, NewRecordNamesNoConnection) { expect_default_record(Connection_Info()); }

TEST(ConnectionInfoTest, CopiesAreIndependentSnapshots) {
  Connection_Info a;
  a.valid = true;
  a.id = 3;
  a.SQ = 4;
  a.sent.msgs = 5;
  a.recv.mbytes = 6;
  a.state = 1;
  a.remote_name = "server";
  a.remote_host = "localhost";
  a.remote_port = 52160;
  Connection_Info b(a);
  Connection_Info c;
  c = a;
  // The source is changed only after both copies exist, one made by construction and one by
  // assignment. They must still read "server" and 5, so neither the strings nor the counters may
  // be shared between records.
  a.remote_name = "changed";
  a.sent.msgs = 50;
  for (const Connection_Info *copy : {&b, &c}) {
    EXPECT_TRUE(copy->valid);
    EXPECT_EQ(3u, copy->id);
    EXPECT_EQ(4, copy->SQ);
    EXPECT_EQ(5u, copy->sent.msgs);
    EXPECT_EQ(6u, copy->recv.mbytes);
    EXPECT_EQ(1, copy->state);
    EXPECT_EQ("server", copy->remote_name);
    EXPECT_EQ("localhost", copy->remote_host);
    EXPECT_EQ(52160, copy->remote_port);
  }
}

TEST(ConnectionHandleTest, DefaultHandleIsNotValid) {
  Connection_Handle h;
  EXPECT_EQ(0u, h.id);
  EXPECT_FALSE(h.valid());
  // valid() says only that the id is not 0. Handle 1 passes here although no connection is
  // registered under it.
  EXPECT_TRUE(Connection_Handle(1).valid());
}

TEST(ConnectionHandleTest, HandleNamingNoRegisteredConnectionFailsEveryOperation) {
  qel::Text_Msg msg("hello", qel::PR_DEFAULT);
  // Id 0 is the default handle, 1 is the lowest id that counts as valid, and 0xFFFFFFFF is the top
  // of the range. The last two pass valid() yet name nothing, so the operations have to look the
  // connection up and not rely on valid() alone.
  for (uint32_t id : {0u, 1u, 0xFFFFFFFFu}) {
    Connection_Handle h(id);
    EXPECT_EQ(-5, h.send_now(msg, 5.0)) << id;
    EXPECT_EQ(-5, h.send(msg, 0.0)) << id;
    EXPECT_EQ(-5, h.send_now(qel::IPC_Message(), -1.0)) << id;
    // stop() has no result to compare. The check is that each form returns normally for an unknown
    // id.
    h.stop();
    h.stop(false);
    h.stop(true);
    expect_default_record(h.info());
  }
  EXPECT_EQ("hello", msg.text());  // the message is untouched
}

TEST(ConnectionHandleTest, HandlesOrderByIdAsMapKeys) {
  EXPECT_TRUE(Connection_Handle(1) < Connection_Handle(2));
  EXPECT_FALSE(Connection_Handle(2) < Connection_Handle(1));
  EXPECT_FALSE(Connection_Handle(2) < Connection_Handle(2));
  EXPECT_TRUE(Connection_Handle() < Connection_Handle(1));
  std::map<Connection_Handle, int> by_handle;
  by_handle[Connection_Handle(7)] = 1;
  by_handle[Connection_Handle(3)] = 2;
  // Key 7 is written twice. The map treats keys as equal when neither is less than the other, so
  // the second write replaces 1 with 3 and the size stays 2.
  by_handle[Connection_Handle(7)] = 3;
  ASSERT_EQ(2u, by_handle.size());
  EXPECT_EQ(3u, by_handle.begin()->first.id);
  EXPECT_EQ(3, by_handle[Connection_Handle(7)]);
}

}  // namespace
