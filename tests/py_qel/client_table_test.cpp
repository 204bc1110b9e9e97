#include "py_qel/client_table.h"

#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "py_qel/qel_client.h"
#include "tests/py_qel/text_test_server.h"
#include "tests/support/test_util.h"

namespace py_qel {
namespace {

using test_util::time_of;

// Unstarted clients for the table: each costs its 1 s pause when deleted.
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
  table.set_last_id_for_test(INT32_MAX - 1);
  EXPECT_EQ(table.insert(idle_client()), INT32_MAX);
  EXPECT_EQ(table.insert(idle_client()), 3);  // 1 and 2 are still in use
  for (int32_t id : {1, 2, 3, INT32_MAX}) EXPECT_NE(table.find(id), nullptr) << id;
}

TEST(ClientTableTest, DeleteAllDestroysEveryClient) {
  Client_Table table;
  for (int i = 0; i < 2; ++i) table.insert(idle_client());
  const double seconds = time_of([&] { table.delete_all(); });
  EXPECT_EQ(table.size(), 0u);
  EXPECT_GE(seconds, 2.0);  // each client's 1 s pause
  EXPECT_EQ(table.find(1), nullptr);
}

// Connected clients whose receivers wait in a receive: marked together, the
// waits run out together, so deleting them all costs one receive wait (at
// most 30 s) and the clients' pauses, not one receive wait per client.
TEST(ClientTableTest, DeleteAllOfConnectedClientsCostsOneReceiveWait) {
  const int port = test_util::free_loopback_port();
  test_server::Text_Test_Server server(port);
  ASSERT_TRUE(server.start());
  Client_Table table;
  const int kClients = 3;
  for (int i = 0; i < kClients; ++i) {
    QelClient *client = new QelClient(port, "127.0.0.1");
    table.insert(client);
    ASSERT_EQ(client->send("hello"), 0);
    ASSERT_TRUE(test_util::wait_until([&] { return client->no_reply() == 0; }, 10.0));
  }
  const double seconds = time_of([&] { table.delete_all(); });
  EXPECT_EQ(table.size(), 0u);
  EXPECT_LT(seconds, 30.0 + kClients * 1.0 + 15.0);
}

}  // namespace
}  // namespace py_qel
