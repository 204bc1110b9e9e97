/*
 * Checks the table that maps int32_t ids to heap-allocated clients: how ids are given out, looked
 * up and forgotten, and how delete_all ends all clients together. Most tests use idle clients and
 * look just at the bookkeeping. The last one connects its clients to a local test server, so that
 * threads are at work when the deletion starts. Both deletion tests compare the captured output
 * with the expected lines and use the elapsed time to tell a shared stop from one client after
 * another.
 */
#include "py_qel/client_table.h"

#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "py_qel/qel_client.h"
#include "tests/py_qel/text_test_server.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_util.h"

namespace py_qel {
namespace {

using test_util::time_of;

// Unstarted clients for the table: each costs its 1 s pause when deleted
// alone.
QelClient *idle_client() { return new QelClient(7000, "127.0.0.1"); }

TEST(ClientTableTest, IdsCountFromOneAndNameTheirClients) {
  Client_Table table;
  QelClient *a = idle_client();
  QelClient *b = idle_client();
  const int32_t id_a = table.insert(a);
  const int32_t id_b = table.insert(b);
  EXPECT_EQ(id_a, 1);
  EXPECT_EQ(id_b, 2);
  EXPECT_EQ(table.find(id_a), a);
  EXPECT_EQ(table.find(id_b), b);
  EXPECT_EQ(table.size(), 2u);
}

TEST(ClientTableTest, UnknownIdsNameNoClient) {
  Client_Table table;
  const int32_t id = table.insert(idle_client());
  // The one insert gave id 1, so id + 1 is 2, which has not been given out yet.
  for (int32_t unknown : {0, -1, id + 1, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(table.find(unknown), nullptr) << unknown;
    EXPECT_EQ(table.remove(unknown), nullptr) << unknown;
  }
  EXPECT_EQ(table.size(), 1u);
}

TEST(ClientTableTest, RemovedIdIsForgottenAndNotGivenAgainAtOnce) {
  Client_Table table;
  QelClient *a = idle_client();
  const int32_t id = table.insert(a);
  // remove hands the client back undeleted, and from here the caller owns it.
  std::unique_ptr<QelClient> owned(table.remove(id));
  EXPECT_EQ(owned.get(), a);
  EXPECT_EQ(table.find(id), nullptr);
  EXPECT_EQ(table.remove(id), nullptr);
  EXPECT_NE(table.insert(idle_client()), id);
}

TEST(ClientTableTest, CounterWrapsToOneAndSkipsIdsInUse) {
  Client_Table table;
  ASSERT_EQ(table.insert(idle_client()), 1);
  ASSERT_EQ(table.insert(idle_client()), 2);
  // Spares two billion inserts: the next id is INT32_MAX, and the one after must restart at 1
  // instead of overflowing, then step past 1 and 2.
  table.set_last_id_for_test(INT32_MAX - 1);
  EXPECT_EQ(table.insert(idle_client()), INT32_MAX);
  EXPECT_EQ(table.insert(idle_client()), 3);  // 1 and 2 are still in use
  for (int32_t id : {1, 2, 3, INT32_MAX}) EXPECT_NE(table.find(id), nullptr) << id;
}

TEST(ClientTableTest, DeleteAllDestroysEveryClientWithOnePause) {
  Client_Table table;
  const int kClients = 20;
  for (int i = 0; i < kClients; ++i) table.insert(idle_client());
  test_util::StdoutCapture out;
  const double seconds = time_of([&] { table.delete_all(); });
  const std::vector<std::string> lines = out.lines();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_GE(seconds, 1.0);  // the clients' pause, taken once
  // Twenty clients deleted one by one would pause for about 20 s.
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(lines, std::vector<std::string>(kClients, "I$Deleting QEL Client Threads for port #7000"));
}

// Connected clients whose receivers wait in a receive and whose senders wait
// in their queues: all are woken and stopped at once, and no STOP line is
// printed, since the callbacks are gone before the connections stop.
TEST(ClientTableTest, DeleteAllOfConnectedClientsStopsThemAtOnce) {
  const int port = test_util::free_loopback_port();
  test_server::Text_Test_Server server(port);
  ASSERT_TRUE(server.start());
  Client_Table table;
  const int kClients = 5;
  for (int i = 0; i < kClients; ++i) {
    QelClient *client = new QelClient(port, "127.0.0.1");
    table.insert(client);
    ASSERT_EQ(client->send("hello"), 0);
    // Without this wait the deletion could be timed while a client is still connecting.
    ASSERT_TRUE(test_util::wait_until([&] { return client->no_reply() == 0; }, 10.0));
  }
  test_util::StdoutCapture out;
  const double seconds = time_of([&] { table.delete_all(); });
  const std::vector<std::string> lines = out.lines();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_LT(seconds, 4.0);
  const std::string deleting = "I$Deleting QEL Client Threads for port #" + std::to_string(port);
  EXPECT_EQ(lines, std::vector<std::string>(kClients, deleting));
}

}  // namespace
}  // namespace py_qel
