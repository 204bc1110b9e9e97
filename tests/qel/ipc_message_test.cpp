// Tests of the message handle and the text and data messages: shared bodies
// and their counts, the bodies the message classes build and read, and the
// queue ordering.
#include "qel/src/ipc_message.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qel/src/buffer.h"
#include "qel/src/message.h"
#include "qel/src/trace.h"

namespace {

using qel::Data_Msg;
using qel::IPC_Message;
using qel::PRIORITY;
using qel::Text_Msg;

// Drives messages from the outside: each test builds, copies or assigns handles and then compares
// their fields, the bytes that buffer_total() reports and the reference count. The count is read
// from the text print() emits: ref_count installs record_info, which leaves the line in
// g_last_info under this mutex. Storage checks compare with a total taken at the start of the
// test, so blocks already held elsewhere cancel out. A block weighs 32 header bytes plus its body.
std::mutex g_mu;
std::string g_last_info;

// Keeps just the latest line, cut to 511 characters and a NUL if longer. Formatting happens before
// the lock is taken, so the mutex covers only the store.
void record_info(const char *format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(g_mu);
  g_last_info = line;
}

// The body's reference count, as print() shows it.
int ref_count(const IPC_Message &m) {
  // Relies on print() calling the callback before it returns, because the callback is removed on
  // the next line.
  qel::set_info_callback(record_info);
  m.print();
  qel::set_info_callback(nullptr);
  std::lock_guard<std::mutex> lock(g_mu);
  size_t at = g_last_info.find("ref=");
  // The 4 skips "ref=" itself: in "ref=2 \n" atoi starts at the 2 and stops at the blank. A line
  // without the field gives -1, which matches no expected count.
  return at == std::string::npos ? -1 : std::atoi(g_last_info.c_str() + at + 4);
}

TEST(IpcMessageTest, DefaultMessageIsInvalidAndEmpty) {
  IPC_Message m;
  EXPECT_FALSE(m.valid());
  EXPECT_EQ(0, m.ID());
  EXPECT_EQ(qel::PR_DEFAULT, m.priority());
  EXPECT_EQ(0u, m.length());
  EXPECT_EQ(0u, m.no());
  EXPECT_EQ(0u, m.remote_no());
  EXPECT_EQ(0u, m.reply_no());
  EXPECT_EQ(0u, m.connection().id);
  EXPECT_EQ(nullptr, m.data());
  EXPECT_EQ(nullptr, m.message());
  EXPECT_EQ(32u, IPC_Message::header_size());
}

TEST(IpcMessageTest, MessageWithoutBodyIsValidWithoutStorage) {
  // This constructor takes no length, so no block is made and the number stays 0. Validity
  // therefore does not depend on having storage.
  IPC_Message m(5, qel::PR_HIGH);
  EXPECT_TRUE(m.valid());
  EXPECT_EQ(5, m.ID());
  EXPECT_EQ(qel::PR_HIGH, m.priority());
  EXPECT_EQ(0u, m.length());
  EXPECT_EQ(0u, m.no());
  EXPECT_EQ(nullptr, m.data());
}

TEST(IpcMessageTest, CopiesShareOneBodyAndCountIt) {
  IPC_Message a(2, 10, qel::PR_LOW);
  EXPECT_EQ(1, ref_count(a));
  {
    IPC_Message b(a);
    EXPECT_EQ(2, ref_count(a));
    EXPECT_EQ(a.no(), b.no());
    EXPECT_EQ(a.data(), b.data());
    IPC_Message c;
    // Assigning over a default handle joins the shared body just as copying does: a, b and c make
    // 3. The end of the scope drops b and c again.
    c = b;
    EXPECT_EQ(3, ref_count(a));
  }
  EXPECT_EQ(1, ref_count(a));
}

TEST(IpcMessageTest, AssigningToItselfOrToTheSameBodyChangesNoCount) {
  IPC_Message a(2, 10, qel::PR_LOW);
  IPC_Message b(a);
  // Going through a reference gives a real self-assignment without the warning compilers have for
  // a plain a = a.
  IPC_Message &self = a;
  a = self;
  EXPECT_EQ(2, ref_count(a));
  b = a;
  a = b;
  EXPECT_EQ(2, ref_count(a));
  EXPECT_NE(0u, a.no());
  EXPECT_NE(nullptr, a.data());
}

TEST(IpcMessageTest, AssignmentReleasesTheOldBody) {
  size_t before = qel::buffer_total();
  IPC_Message a(2, 100, qel::PR_LOW);
  IPC_Message b(2, 200, qel::PR_LOW);
  // A 100-byte body takes 132 bytes and a 200-byte body 232, the header included.
  EXPECT_EQ(before + 132 + 232, qel::buffer_total());
  b = a;  // b's old body had one reference: it goes
  EXPECT_EQ(before + 132, qel::buffer_total());
  EXPECT_EQ(2, ref_count(a));
}

TEST(IpcMessageTest, StorageGoesWithTheLastCopyOnly) {
  size_t before = qel::buffer_total();
  // On the heap, so that the first handle can be destroyed while its copy lives on.
  IPC_Message *first = new IPC_Message(1, 20, qel::PR_DEFAULT);
  const uint32_t no = first->no();
  std::memcpy(first->data(), "0123456789abcdefghij", 20);
  IPC_Message copy(*first);
  delete first;
  EXPECT_EQ(no, copy.no());
  EXPECT_EQ(20u, copy.length());
  EXPECT_EQ(0, std::memcmp(copy.data(), "0123456789abcdefghij", 20));
  EXPECT_EQ(before + 52, qel::buffer_total());
  // Drops the last reference, so the 52 bytes (32 + 20) go back and the total returns to its
  // starting value.
  copy = IPC_Message();
  EXPECT_EQ(before, qel::buffer_total());
}

TEST(IpcMessageTest, ConnectionAndUserWordAreKeptInTheBody) {
  IPC_Message m(2, qel::PR_DEFAULT);
  IPC_Message copy(m);
  EXPECT_EQ(9u, m.set_connection(qel::Connection_Handle(9)).id);
  EXPECT_EQ(9u, copy.connection().id);
  // user_data() gives a reference into the shared body, so a write through one handle is read
  // through the other.
  copy.user_data() = 0xCAFEu;
  EXPECT_EQ(0xCAFEu, m.user_data());
}

// ---- Text_Msg ---------------------------------------------------------------

TEST(TextMsgTest, TextBodyIsTheTextAndItsNul) {
  Text_Msg m("abc", qel::PR_DEFAULT);
  EXPECT_EQ(2, m.ID());
  EXPECT_EQ(qel::PR_DEFAULT, m.priority());
  EXPECT_EQ(4u, m.length());
  EXPECT_NE(0u, m.no());
  EXPECT_EQ(0, std::memcmp(m.data(), "abc\0", 4));
  EXPECT_EQ("abc", m.text());
}

TEST(TextMsgTest, EmptyTextIsOneNulByte) {
  Text_Msg m("", qel::PR_HIGH);
  EXPECT_EQ(1u, m.length());
  EXPECT_EQ('\0', *static_cast<char *>(m.data()));
  EXPECT_EQ("", m.text());
}

struct Text_Case {
  const char *name;
  std::string body;  // the received body, byte for byte
  std::string text;  // what text() must give
};

class TextViewTest : public ::testing::TestWithParam<Text_Case> {};

TEST_P(TextViewTest, TextStopsAtTheFirstNulOrTheBodyEnd) {
  const Text_Case &c = GetParam();
  // Exactly as long as the body, so that a read past its end shows under ASan.
  Data_Msg received(c.body.data(), c.body.size(), qel::PR_DEFAULT, 2);
  // Equal numbers show that the view shares the received body and does not copy it.
  Text_Msg view(received);
  EXPECT_EQ(received.no(), view.no());
  EXPECT_EQ(c.text, view.text());
}

// The explicit lengths keep NULs that a plain literal would lose: "abcd" arrives as four bytes
// with no terminator, while "ab\0cd\0" arrives as six and its text ends after two.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TextViewTest,
    ::testing::Values(Text_Case{"Terminated", std::string("hello\0", 6), "hello"},
                      Text_Case{"NoNul", "abcd", "abcd"},
                      Text_Case{"NulInside", std::string("ab\0cd\0", 6), "ab"},
                      Text_Case{"OnlyNul", std::string("\0", 1), ""},
                      Text_Case{"Empty", "", ""},
                      Text_Case{"LineFromARawPeer", std::string("abc\n\0", 5), "abc\n"}),
    [](const ::testing::TestParamInfo<Text_Case> &info) { return std::string(info.param.name); });

TEST(TextMsgTest, ViewOfAMessageWithoutStorageIsEmpty) {
  IPC_Message none(2, qel::PR_DEFAULT);
  EXPECT_EQ("", Text_Msg(none).text());
  EXPECT_EQ("", Text_Msg(IPC_Message()).text());
}

TEST(TextMsgTest, LongTextIsCopiedWhole) {
  std::string text(5000, 'q');
  // A different last character exposes a copy that is cut short or shifted.
  text[4999] = 'z';
  Text_Msg m(text, qel::PR_MEDIUM);
  EXPECT_EQ(5001u, m.length());
  EXPECT_EQ(text, m.text());
}

// ---- Data_Msg -----------------------------------------------------------------

TEST(DataMsgTest, DataBodyIsACopyOfTheBytes) {
  unsigned char bytes[6] = {0, 1, 2, 0xFF, 0, 7};
  // Zero bytes at positions 0 and 4 make sure the copy goes by the length and does not stop at a
  // NUL. Unlike a text body, nothing is appended, so the length stays 6.
  Data_Msg m(bytes, sizeof bytes, qel::PR_MEDIUM);
  bytes[0] = 99;  // a copy, not a reference
  EXPECT_EQ(1, m.ID());
  EXPECT_EQ(qel::PR_MEDIUM, m.priority());
  EXPECT_EQ(6u, m.length());
  const unsigned char *body = static_cast<const unsigned char *>(m.data());
  EXPECT_EQ(0, body[0]);
  EXPECT_EQ(0xFF, body[3]);
  EXPECT_EQ(7, body[5]);
}

TEST(DataMsgTest, EmptyDataHasANumberOfItsOwn) {
  size_t before = qel::buffer_total();
  const char *p = "unused";
  // An explicit length of 0 still allocates, unlike the constructor without a length, hence the
  // nonzero number and the non-null data().
  Data_Msg m(p, 0, qel::PR_LOW);
  EXPECT_EQ(1, m.ID());
  EXPECT_EQ(0u, m.length());
  EXPECT_NE(0u, m.no());
  EXPECT_NE(nullptr, m.data());
  EXPECT_EQ(before + 32, qel::buffer_total());  // a block of the header alone
  // With length 0 a null source is allowed.
  Data_Msg null_source(nullptr, 0, qel::PR_LOW);
  EXPECT_NE(0u, null_source.no());
}

TEST(DataMsgTest, DataWithAGivenIdAndCopiesSharingIt) {
  const char bytes[3] = {'x', 'y', 'z'};
  Data_Msg m(bytes, 3, qel::PR_HIGH, 17);
  EXPECT_EQ(17, m.ID());
  Data_Msg copy(m);
  EXPECT_EQ(m.data(), copy.data());
  EXPECT_EQ(2, ref_count(m));
}

// ---- Priority_Less ------------------------------------------------------------

TEST(PriorityLessTest, OrdersByPriorityAsSignedInts) {
  qel::Priority_Less less;
  const PRIORITY all[] = {qel::PR_DEFAULT, qel::PR_LOW, qel::PR_MEDIUM, qel::PR_HIGH};
  for (PRIORITY a : all) {
    for (PRIORITY b : all) {
      // Covers all 16 ordered pairs. For equal priorities the result must be false, as a strict
      // ordering requires.
      EXPECT_EQ(a < b, less(IPC_Message(1, a), IPC_Message(1, b))) << a << " " << b;
    }
  }
  // Compared signed: a negative value sorts below every priority.
  EXPECT_TRUE(less(IPC_Message(1, static_cast<PRIORITY>(-1)), IPC_Message(1, qel::PR_DEFAULT)));
}

}  // namespace
