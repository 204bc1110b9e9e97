// The numbering of a fresh process: the first message with storage is
// number 1, the next 2. Alone in its executable, so that nothing else has
// numbered a message before it.
#include <gtest/gtest.h>

#include "qel/src/connection_messages.h"
#include "qel/src/ipc_message.h"

namespace {

TEST(MessageNumberTest, FirstMessagesOfTheProcessAreNumberedFromOne) {
  qel::IPC_Message bodiless(5, qel::PR_HIGH);
  qel::Conn_Start_Msg notification;
  EXPECT_EQ(0u, bodiless.no());
  EXPECT_EQ(0u, notification.no());

  qel::Text_Msg first("first", qel::PR_DEFAULT);
  qel::Data_Msg second("x", 1, qel::PR_LOW);
  EXPECT_EQ(1u, first.no());
  EXPECT_EQ(2u, second.no());
  qel::IPC_Message third(1, 0, qel::PR_DEFAULT);
  EXPECT_EQ(3u, third.no());
}

}  // namespace
