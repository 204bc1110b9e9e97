// Tests of message bodies: the reference counter, numbering, the wire header
// written and read back, the rejected headers and their texts, the body
// limit, the information line, reply and the header written by several
// threads at once.
#include "qel/src/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/src/buffer.h"
#include "qel/src/ipc_message.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"

namespace {

using qel::Connection_Handle;
using qel::IPC_Message;
using qel::PRIORITY;
using qel::wire::get_u32;
using qel::wire::put_u32;

// ---- INFO line capture ----------------------------------------------------

std::mutex g_mu;
// Lines from record_info in order of arrival, guarded by g_mu.
std::vector<std::string> g_info;

// Formats in two passes: the first writes nothing and returns the length n, the second fills a
// string of that size. A va_list is used up by one pass, so measuring works on a copy. If n is 0
// or negative the result is an empty string.
std::string format_line(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra 1 leaves room for the NUL that vsnprintf writes, which lands on the string's own
  // terminator. For n = 5 the characters fill s[0] to s[4] and the NUL goes to s[5].
  std::vsnprintf(&s[0], s.size() + 1, format, args);
  return s;
}

// Formats before locking, so that threads reporting at the same time wait only for the push.
void record_info(const char *format, va_list args) {
  std::string line = format_line(format, args);
  std::lock_guard<std::mutex> lock(g_mu);
  g_info.push_back(line);
}

// Swallows output that a test provokes but does not examine.
void ignore_line(const char *, va_list) {}

// Routes INFO lines into g_info for the life of the object.
class Info_Capture {
 public:
  // Old lines are cleared before the callback is installed, so a test counts only what is reported
  // after this point. Create the object after any setup whose output should not be counted.
  Info_Capture() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_info.clear();
    qel::set_info_callback(record_info);
  }
  // Sets the callback to null and does not restore an earlier one, so captures must not be nested:
  // the inner one would end the outer one.
  ~Info_Capture() { qel::set_info_callback(nullptr); }
  // Returns a copy made under the lock, so the caller can examine it while more lines arrive.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_info;
  }
};

// ---- Header helpers -------------------------------------------------------

struct Header_Words {
  // Host-order words by index: 0 magic, 1 priority, 2 ID, 3 header size, 4 body length, 5 the
  // sender's message number, 6 reply number, 7 magic again.
  uint32_t w[8];
};

// Tests of bad headers start from this one and overwrite single words, so that a rejection can be
// traced to the changed word.
Header_Words good_header(uint32_t pr, uint32_t id, uint32_t len, uint32_t no, uint32_t reply_no) {
  return Header_Words{{qel::wire::MESSAGE_MAGIC, pr, id, 32, len, no, reply_no, qel::wire::MESSAGE_MAGIC}};
}

// The header as it travels: eight big-endian words.
std::vector<unsigned char> wire_bytes(const Header_Words &h) {
  // Word i goes to offset 4 * i; the magic 0x1000E823 becomes the bytes 10 00 E8 23.
  std::vector<unsigned char> bytes(32);
  for (int i = 0; i < 8; ++i) put_u32(&bytes[4 * i], h.w[i]);
  return bytes;
}

// The vector holds the 32 header bytes only and dies on return. The message must therefore take
// its fields during construction and must not look for body bytes behind the header, even when the
// length word announces some.
IPC_Message read_header(const Header_Words &h, Connection_Handle con = Connection_Handle()) {
  std::vector<unsigned char> bytes = wire_bytes(h);
  return IPC_Message(bytes.data(), con);
}

// The ID of -1 tells a rejected header from a default message, whose ID is 0. The connection is
// not checked here because a rejected message keeps it.
void expect_rejected(const IPC_Message &m) {
  EXPECT_FALSE(m.valid());
  EXPECT_EQ(-1, m.ID());
  EXPECT_EQ(0u, m.length());
  EXPECT_EQ(0u, m.no());
  EXPECT_EQ(qel::PR_DEFAULT, m.priority());
  EXPECT_EQ(0u, m.remote_no());
  EXPECT_EQ(0u, m.reply_no());
  EXPECT_EQ(nullptr, m.data());
  EXPECT_EQ(nullptr, m.message());
}

// ---- Ref_Counter ----------------------------------------------------------

class Counted : public qel::Ref_Counter {
 public:
  // The destructor writes through this pointer, so the flag must outlive the object.
  explicit Counted(bool *deleted) : _deleted(deleted) {}
  ~Counted() override { *_deleted = true; }

 private:
  bool *_deleted;
};

TEST(RefCounterTest, LastDownDeletesTheObject) {
  bool deleted = false;
  // Must come from new, because the last down() deletes it. The creator holds the first reference:
  // 1 plus two ups is 3, two downs leave 1, and the third down deletes. After that only the flag
  // may be read.
  Counted *c = new Counted(&deleted);
  EXPECT_EQ(1, c->count());
  c->up();
  c->up();
  EXPECT_EQ(3, c->count());
  c->down();
  c->down();
  EXPECT_EQ(1, c->count());
  EXPECT_FALSE(deleted);
  c->down();
  EXPECT_TRUE(deleted);
}

TEST(RefCounterTest, ConcurrentUpAndDownKeepTheCount) {
  bool deleted = false;
  Counted *c = new Counted(&deleted);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Every thread raises the count before lowering it, so with the test's own reference it stays
    // between 1 and 9 and cannot reach 0 early. A lost update in the 16000 pairs would leave a
    // wrong count or delete the object too soon.
    threads.emplace_back([c] {
      for (int i = 0; i < 2000; ++i) {
        c->up();
        c->down();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(1, c->count());
  EXPECT_FALSE(deleted);
  c->down();
  EXPECT_TRUE(deleted);
}

// ---- Numbers --------------------------------------------------------------

TEST(MessageTest, NumbersCountUpAndBodilessMessagesHaveNone) {
  IPC_Message a(2, 4, qel::PR_DEFAULT);
  IPC_Message b(2, 4, qel::PR_DEFAULT);
  IPC_Message none(5, qel::PR_HIGH);
  ASSERT_NE(0u, a.no());
  // Holds only while nothing else numbers a message between the two constructions.
  EXPECT_EQ(a.no() + 1, b.no());
  EXPECT_EQ(0u, none.no());
}

TEST(MessageTest, ResizingGivesANewNumberAndNewStorage) {
  IPC_Message m(1, 8, qel::PR_LOW);
  uint32_t old_no = m.no();
  std::memset(m.data(), 'x', 8);
  // Taken while the old block exists, so this total includes its 40 bytes (32 + 8).
  size_t before = qel::buffer_total();

  // Resizing replaces the block, so a pointer obtained from data() earlier must not be used
  // afterwards. The returned number is the new block's.
  uint32_t new_no = m.length(100);
  EXPECT_NE(old_no, new_no);
  EXPECT_EQ(new_no, m.no());
  EXPECT_EQ(100u, m.length());
  EXPECT_EQ(before - 40 + 132, qel::buffer_total());  // old block gone
  // The message number is also the key of the block in the global buffer, whose length counts the
  // header: 32 + 100.
  EXPECT_EQ(132u, qel::global_buffer().length(new_no));
  ASSERT_NE(nullptr, m.data());
}

// ---- The header written and read back -------------------------------------

TEST(MessageTest, HeaderWrittenAndReadBackGivesTheSameFields) {
  // A request from a peer, numbered 99 there; the answer carries 99 back.
  IPC_Message request = read_header(good_header(0, 2, 0, 99, 0));
  ASSERT_TRUE(request.valid());
  qel::Text_Msg answer("abc", qel::PR_MEDIUM);
  // The request has no connection, so nothing is sent and the result is -5. The reply number is
  // set in the answer all the same, which the header check below depends on.
  EXPECT_EQ(-5, request.reply(answer, 0.3));

  const unsigned char *block = static_cast<const unsigned char *>(answer.message());
  ASSERT_NE(nullptr, block);
  // Header and body lie in one contiguous block, with the body directly behind the 32 bytes.
  EXPECT_EQ(static_cast<const unsigned char *>(answer.data()), block + 32);
  // Medium priority is 2, a text message has ID 2, and the length 4 is "abc" with its NUL.
  const uint32_t expected[8] = {0x1000E823u, 2, 2, 32, 4, answer.no(), 99, 0x1000E823u};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], get_u32(block + 4 * i)) << "word " << i;
  EXPECT_EQ(0, std::memcmp(block + 32, "abc", 4));

  // Reading the block back turns the sender's number into remote_no, while the new message gets a
  // number of its own. Both stay available, so that a reply can refer to the sender's number.
  IPC_Message received(block, Connection_Handle(5));
  EXPECT_TRUE(received.valid());
  EXPECT_EQ(2, received.ID());
  EXPECT_EQ(qel::PR_MEDIUM, received.priority());
  EXPECT_EQ(4u, received.length());
  EXPECT_EQ(answer.no(), received.remote_no());
  EXPECT_EQ(99u, received.reply_no());
  EXPECT_EQ(5u, received.connection().id);
  EXPECT_NE(0u, received.no());
  EXPECT_NE(answer.no(), received.no());
  EXPECT_NE(nullptr, received.data());
}

TEST(MessageTest, HeaderFollowsAChangedReplyNumber) {
  IPC_Message first = read_header(good_header(0, 2, 0, 11, 0));
  IPC_Message second = read_header(good_header(0, 2, 0, 22, 0));
  qel::Text_Msg answer("x", qel::PR_DEFAULT);
  // The pointer stays usable through the test because replying does not replace the block; only
  // the header words in it change.
  const unsigned char *block = static_cast<const unsigned char *>(answer.message());
  EXPECT_EQ(0u, get_u32(block + 24));
  first.reply(answer, 0.0);
  // Called for its effect: message() writes the header afresh, and that is when the new reply
  // number reaches word 6, at offset 24.
  answer.message();
  EXPECT_EQ(11u, get_u32(block + 24));
  second.reply(answer, 0.0);
  answer.message();
  EXPECT_EQ(22u, get_u32(block + 24));
}

struct Priority_Case {
  uint32_t word;
  PRIORITY expected;
};

class HeaderPriorityTest : public ::testing::TestWithParam<Priority_Case> {};

// The cap has to compare the word unsigned. Read as signed, 0x80000000 and 0xFFFFFFFF would be
// negative and slip under a limit of 3.
TEST_P(HeaderPriorityTest, PriorityAboveThreeBecomesThree) {
  IPC_Message m = read_header(good_header(GetParam().word, 2, 0, 1, 0));
  EXPECT_TRUE(m.valid());
  EXPECT_EQ(GetParam().expected, m.priority());
}

INSTANTIATE_TEST_SUITE_P(Words, HeaderPriorityTest,
                         ::testing::Values(Priority_Case{0, qel::PR_DEFAULT}, Priority_Case{1, qel::PR_LOW},
                                           Priority_Case{2, qel::PR_MEDIUM}, Priority_Case{3, qel::PR_HIGH},
                                           Priority_Case{4, qel::PR_HIGH}, Priority_Case{7, qel::PR_HIGH},
                                           Priority_Case{0x80000000u, qel::PR_HIGH},
                                           Priority_Case{0xFFFFFFFFu, qel::PR_HIGH}));

TEST(MessageTest, LastWordThatIsNotTheMagicIsAccepted) {
  Header_Words h = good_header(1, 2, 3, 7, 0);
  // Only the leading magic decides; the closing word is not checked on reading.
  h.w[7] = 0xDEADBEEFu;
  IPC_Message m = read_header(h);
  EXPECT_TRUE(m.valid());
  EXPECT_EQ(3u, m.length());
  EXPECT_EQ(7u, m.remote_no());
}

// These headers pass the magic, size and length checks, so the message gets storage and a number,
// and only valid() is false because the ID is not positive. A rejected header differs: it has no
// number and loses its length. 0xFFFFFFF9 is 2^32 - 7, which reads as -7.
TEST(MessageTest, HeaderWithIdZeroOrBelowIsReadAsSent) {
  IPC_Message zero = read_header(good_header(0, 0, 2, 1, 0));
  IPC_Message negative = read_header(good_header(0, 0xFFFFFFF9u, 2, 1, 0));  // -7
  EXPECT_EQ(0, zero.ID());
  EXPECT_FALSE(zero.valid());
  EXPECT_NE(0u, zero.no());
  EXPECT_EQ(-7, negative.ID());
  EXPECT_FALSE(negative.valid());
  EXPECT_EQ(2u, negative.length());
}

// ---- Rejected headers -----------------------------------------------------

struct Rejected_Case {
  const char *name;
  // Replaces word 0 of a good header.
  uint32_t magic;
  // Replaces word 3, which must be 32.
  uint32_t size_word;
  const char *text;
};

class RejectedHeaderTest : public ::testing::TestWithParam<Rejected_Case> {};

TEST_P(RejectedHeaderTest, RejectedHeaderGivesIdMinusOneAndItsText) {
  const Rejected_Case &c = GetParam();
  // Priority, length and both numbers are nonzero here, so the zeros in expect_rejected show that
  // none of them was taken over.
  Header_Words h = good_header(2, 2, 10, 5, 6);
  h.w[0] = c.magic;
  h.w[3] = c.size_word;
  size_t before = qel::buffer_total();
  // Must exist before the header is read, because the constructor itself reports the error.
  Info_Capture capture;
  IPC_Message m = read_header(h, Connection_Handle(42));
  expect_rejected(m);
  EXPECT_EQ(42u, m.connection().id);  // still names its connection
  EXPECT_EQ(before, qel::buffer_total());
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_EQ(std::string(c.text), capture.lines()[0]);
}

// The magic is tested before the size, so the case with both wrong reports only the magic. The
// origin reads "unknown" because handle 42 belongs to no connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedHeaderTest,
    ::testing::Values(
        Rejected_Case{"WrongMagic", 0x1000E824u, 32,
                      "ERROR: magic number BAD (0x1000e824)!\nOrigin unknown:0 ('unknown', PID 0)\n"},
        Rejected_Case{"ZeroMagic", 0, 32, "ERROR: magic number BAD (0x00000000)!\nOrigin unknown:0 ('unknown', PID 0)\n"},
        Rejected_Case{"WrongMagicAndSize", 0xFFFFFFFFu, 31,
                      "ERROR: magic number BAD (0xffffffff)!\nOrigin unknown:0 ('unknown', PID 0)\n"},
        Rejected_Case{"SizeWord31", 0x1000E823u, 31,
                      "ERROR: magic number OK, size BAD (0x0000001f)!\nOrigin unknown:0 ('unknown', PID 0)\n"},
        Rejected_Case{"SizeWordByteSwapped", 0x1000E823u, 0x20000000u,
                      "ERROR: magic number OK, size BAD (0x20000000)!\nOrigin unknown:0 ('unknown', PID 0)\n"}),
    [](const ::testing::TestParamInfo<Rejected_Case> &info) { return std::string(info.param.name); });

TEST(MessageTest, ByteSwappedMagicIsRejected) {
  // A peer that forgot the network byte order.
  std::vector<unsigned char> bytes = wire_bytes(good_header(0, 2, 0, 1, 0));
  // The two swaps reverse 10 00 E8 23 into 23 E8 00 10, which is the value in the expected text.
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
  Info_Capture capture;
  IPC_Message m(bytes.data(), Connection_Handle());
  expect_rejected(m);
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_EQ("ERROR: magic number BAD (0x23e80010)!\nOrigin unknown:0 ('unknown', PID 0)\n", capture.lines()[0]);
}

TEST(MessageTest, LengthBeyondBodyLimitIsRefusedWithoutAllocatingAndNamesLengthAndLimit) {
  const uint32_t limit = static_cast<uint32_t>(qel::wire::MAX_BODY_LENGTH);
  // The lengths run from the first one refused up to values near 2^32. In 32-bit arithmetic
  // 0xFFFFFFE0 + 32 wraps to 0 and 0xFFFFFFFF + 32 to 31, so the limit must be tested on the
  // length itself, before the header size is added.
  for (uint32_t len : {limit + 1, 0x7FFFFFFFu, 0xFFFFFFE0u, 0xFFFFFFFFu}) {
    size_t before = qel::buffer_total();
    Info_Capture capture;
    IPC_Message m = read_header(good_header(3, 2, len, 8, 0));
    expect_rejected(m);
    EXPECT_EQ(before, qel::buffer_total()) << len;
    ASSERT_EQ(1u, capture.lines().size()) << len;
    EXPECT_EQ("ERROR: magic number OK, length BAD (" + std::to_string(len) + ", limit 67108864)!\nOrigin unknown:0 "
              "('unknown', PID 0)\n",
              capture.lines()[0]);
  }
}

TEST(MessageTest, LengthAtTheBodyLimitIsAccepted) {
  const uint32_t limit = static_cast<uint32_t>(qel::wire::MAX_BODY_LENGTH);
  IPC_Message m = read_header(good_header(3, 2, limit, 8, 0));
  EXPECT_TRUE(m.valid());
  // The limit is inclusive: 67108864 passes and one more is refused.
  EXPECT_EQ(qel::wire::MAX_BODY_LENGTH, m.length());
  ASSERT_NE(nullptr, m.data());
  static_cast<unsigned char *>(m.data())[limit - 1] = 1;  // the whole body is there
}

TEST(MessageTest, LocalMessageBeyondBodyLimitHasNoStorage) {
  size_t before = qel::buffer_total();
  IPC_Message m(2, qel::wire::MAX_BODY_LENGTH + 1, qel::PR_DEFAULT);
  // Validity follows the ID, so a message without its storage still counts as valid.
  // storage_refused() is what tells it from a message meant to have no body.
  EXPECT_TRUE(m.valid());
  EXPECT_EQ(0u, m.no());
  EXPECT_EQ(0u, m.length());
  EXPECT_EQ(nullptr, m.data());
  EXPECT_EQ(nullptr, m.message());
  EXPECT_TRUE(m.storage_refused());
  EXPECT_FALSE(IPC_Message(2, qel::PR_DEFAULT).storage_refused());
  EXPECT_FALSE(IPC_Message(2, 4, qel::PR_DEFAULT).storage_refused());
  {
    IPC_Message again(2, qel::wire::MAX_BODY_LENGTH + 1, qel::PR_DEFAULT);
    EXPECT_NE(0u, again.length(8));  // a later block that is granted clears the mark
    EXPECT_FALSE(again.storage_refused());
  }
  // m is still alive here, so the equal totals show that the refused request holds no memory.
  EXPECT_EQ(before, qel::buffer_total());

  // Data_Msg copies nothing into a refused body: it must not read the source.
  unsigned char small[4] = {1, 2, 3, 4};
  volatile size_t beyond = 1;  // a length the compiler cannot see
  qel::Data_Msg d(small, qel::wire::MAX_BODY_LENGTH + beyond, qel::PR_LOW);
  EXPECT_EQ(0u, d.no());
  EXPECT_EQ(nullptr, d.data());

  IPC_Message r(2, 4, qel::PR_DEFAULT);
  // The largest size_t, to which adding 32 would wrap to 31. A refused resize also gives up the
  // old 4-byte block: number and length fall to 0 and the total returns to its first value.
  EXPECT_EQ(0u, r.length(static_cast<size_t>(-1)));
  EXPECT_EQ(0u, r.no());
  EXPECT_TRUE(r.storage_refused());
  EXPECT_EQ(0u, r.length());
  EXPECT_EQ(before, qel::buffer_total());
}

// ---- print ----------------------------------------------------------------

struct Print_Case {
  PRIORITY pr;
  char letter;
};

class PrintLetterTest : public ::testing::TestWithParam<Print_Case> {};

TEST_P(PrintLetterTest, PrintShowsThePriorityLetter) {
  IPC_Message request = read_header(good_header(0, 2, 0, 31, 0));
  IPC_Message m(7, 5, GetParam().pr);
  request.reply(m, 0.0);  // reply_no 31
  // Held only to raise the printed reference count to 2.
  IPC_Message copy(m);
  // Created after the reply, so that the single line expected is the one from print().
  Info_Capture capture;
  m.print();
  ASSERT_EQ(1u, capture.lines().size());
  char expected[200];
  // The expected text is built at run time because the message number depends on how many messages
  // the process has made before.
  std::snprintf(expected, sizeof expected,
                "IPC_Message: ID=7,\t length=5 \t %c - no=%u \t remote_no=0 \t reply_no=31  \t ref=2 \n",
                GetParam().letter, m.no());
  EXPECT_EQ(std::string(expected), capture.lines()[0]);
}

// The value 9 lies outside the named priorities and prints as D, like the default.
INSTANTIATE_TEST_SUITE_P(Priorities, PrintLetterTest,
                         ::testing::Values(Print_Case{qel::PR_DEFAULT, 'D'}, Print_Case{qel::PR_LOW, 'L'},
                                           Print_Case{qel::PR_MEDIUM, 'M'}, Print_Case{qel::PR_HIGH, 'H'},
                                           Print_Case{static_cast<PRIORITY>(9), 'D'}));

TEST(MessageTest, PrintOfAReceivedMessageShowsTheRemoteNumber) {
  IPC_Message m = read_header(good_header(1, 2, 3, 1234, 77));
  // Starts after the header has been read, leaving print() as the only source of the one line
  // expected.
  Info_Capture capture;
  m.print();
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "IPC_Message: ID=2,\t length=3 \t L - no=%u \t remote_no=1234 \t reply_no=77  \t ref=1 \n", m.no());
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_EQ(std::string(expected), capture.lines()[0]);
}

// ---- reply ----------------------------------------------------------------

TEST(MessageTest, ReplyWithoutConnectionReturnsMinusFiveAfterSettingReplyNo) {
  for (uint32_t con : {0u, 7u}) {  // 0: no handle; 7: an id no table holds
    IPC_Message request = read_header(good_header(0, 2, 0, 555, 0), Connection_Handle(con));
    qel::Text_Msg answer("ok", qel::PR_DEFAULT);
    EXPECT_EQ(-5, request.reply(answer, 0.3)) << con;
    // The reply number is set even though the send fails, for both kinds of unusable handle.
    EXPECT_EQ(555u, answer.reply_no()) << con;
  }
}

// ---- Delete callback ------------------------------------------------------

std::atomic<int> g_callbacks{0};
// Result of the check made inside on_delete, kept here because the block is gone when the test
// looks.
std::atomic<bool> g_block_alive{false};

void on_delete(uint32_t user_word) {
  ++g_callbacks;
  // The user word carries the number: the block must still be there.
  g_block_alive = qel::global_buffer().length(user_word) == 32 + 16;
}

TEST(MessageTest, DeleteCallbackRunsWithTheUserWordBeforeTheStorageGoes) {
  g_callbacks = 0;
  size_t before = qel::buffer_total();
  {
    IPC_Message m(1, 16, qel::PR_DEFAULT);
    // The callback receives nothing but the user word, so the number is stored there to let it
    // look up the block.
    m.user_data() = m.no();
    m.set_delete_callback(on_delete);
    // Goes first at the end of the scope and must not trigger the callback; only m, the last
    // handle, does, which makes the count 1.
    IPC_Message copy(m);
    EXPECT_EQ(m.no(), copy.user_data());
  }
  EXPECT_EQ(1, g_callbacks.load());
  EXPECT_TRUE(g_block_alive.load());
  EXPECT_EQ(before, qel::buffer_total());
}

// ---- Trace scopes ---------------------------------------------------------

std::vector<std::string> g_entered;
// A global because entered() takes a plain function pointer, and only a lambda without captures
// converts to one.
IPC_Message *g_subject = nullptr;  // the message the scope test works on

// Takes the name from the format string, not from the arguments: it stands between ">\t" and " ->
// ". Lines lacking either mark are skipped.
void record_entry(const char *format, va_list) {
  std::string f(format);
  size_t start = f.find(">\t");
  size_t end = f.find(" -> ");
  if (start == std::string::npos || end == std::string::npos) return;
  std::string name = f.substr(start + 2, end - start - 2);
  // Cuts the blanks that pad the name. For a name of blanks alone, npos + 1 is 0 and the whole
  // string is erased.
  name.erase(name.find_last_not_of(' ') + 1);
  std::lock_guard<std::mutex> lock(g_mu);
  g_entered.push_back(name);
}

// The function names of the "ENTERING" lines that `fn` prints at level 4.
std::vector<std::string> entered(void (*fn)()) {
  {
    // The lock ends with this inner scope, before fn runs: record_entry takes the same mutex, and
    // holding it here would deadlock.
    std::lock_guard<std::mutex> lock(g_mu);
    g_entered.clear();
  }
  qel::set_entry_callback(record_entry);
  qel::set_level3_callback(ignore_line);
  qel::set_level0_callback(ignore_line);
  qel::set_info_callback(ignore_line);
  // Raised only once all four callbacks are in place, and lowered again before they are removed,
  // so that no trace output of fn gets past them.
  qel::trace_level = 4;
  fn();
  qel::trace_level = 0;
  qel::set_entry_callback(nullptr);
  qel::set_level3_callback(nullptr);
  qel::set_level0_callback(nullptr);
  qel::set_info_callback(nullptr);
  std::lock_guard<std::mutex> lock(g_mu);
  return g_entered;
}

// The lists hold every scope entered, in order, destructors and nested calls included. Adding or
// dropping a traced call inside one of these functions changes the expected names here.
TEST(MessageTest, EveryOperationOpensItsTraceScope) {
  typedef std::vector<std::string> Names;
  // Without a length no Buffer function appears, neither on creation nor on destruction.
  EXPECT_EQ(Names({"IPC_Message", "Message", "~IPC_Message", "~Message"}),
            entered([] { IPC_Message m(5, qel::PR_HIGH); }));
  EXPECT_EQ(Names({"IPC_Message", "Message_Handle", "Buffer::create", "Buffer::_getSize", "~IPC_Message",
                   "~Message", "Buffer::remove", "Buffer::exists"}),
            entered([] { IPC_Message m(5, 4, qel::PR_HIGH); }));
  // Ref_Counter::up appears once, for the copy; b = a finds the same body and adds none. Two
  // handles end but ~Message runs once, after the second.
  EXPECT_EQ(Names({"IPC_Message", "Message", "IPC_Message", "Ref_Counter::up", "IPC_Message::operator=",
                   "~IPC_Message", "~IPC_Message", "~Message"}),
            entered([] {
              IPC_Message a(5, qel::PR_HIGH);
              IPC_Message b(a);
              b = a;
            }));
  // An all-zero header fails the magic check, and composing the error text looks up the
  // connection, hence Connection_Handle::info. No Buffer function runs for it.
  EXPECT_EQ(Names({"IPC_Message", "Message", "Connection_Handle::info", "Connection_Info", "~IPC_Message",
                   "~Message"}),
            entered([] {
              const unsigned char zeros[32] = {};
              IPC_Message m(zeros, Connection_Handle());
            }));
  // Built before tracing starts, so its own construction is not in the list below.
  IPC_Message subject(3, 4, qel::PR_LOW);
  g_subject = &subject;
  EXPECT_EQ(Names({"Message::message", "Buffer::getPointer", "Buffer::exists", "Message::data",
                   "Buffer::getPointer", "Buffer::exists", "Message::reply", "Connection_Handle::send"}),
            entered([] {
              g_subject->message();
              g_subject->data();
              g_subject->reply(*g_subject, 0.0);
            }));
  g_subject = nullptr;
}

// ---- Several threads writing the header of one body ------------------------

TEST(MessageTest, SeveralThreadsWriteTheHeaderOfOneSharedBody) {
  IPC_Message request = read_header(good_header(0, 2, 0, 4242, 0));
  qel::Text_Msg shared("shared body", qel::PR_MEDIUM);
  // Sets the reply number before the threads start, so that all of them write identical header
  // words.
  request.reply(shared, 0.0);
  // The length 12 is the 11 characters of "shared body" and the NUL.
  const uint32_t expected[8] = {0x1000E823u, 2, 2, 32, 12, shared.no(), 4242, 0x1000E823u};
  qel::set_info_callback(ignore_line);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The references stay good because all threads are joined before the locals go; t is copied
    // because the loop keeps changing it.
    threads.emplace_back([&shared, &expected, &mismatches, t] {
      IPC_Message mine(shared);  // each thread holds its own handle
      for (int i = 0; i < 300; ++i) {
        // Writes the header again while other threads may be reading or writing it, so each of the
        // 300 rounds must still find the same eight words.
        const unsigned char *block = static_cast<const unsigned char *>(mine.message());
        // As a sender would: read the header and body it is about to write.
        for (int w = 0; w < 8; ++w) {
          if (get_u32(block + 4 * w) != expected[w]) ++mismatches;
        }
        if (std::memcmp(block + 32, "shared body", 12) != 0) ++mismatches;
        // Only threads 0 and 4 print, which reads the fields and the count while the other threads
        // copy and drop handles.
        if (t % 4 == 0) mine.print();
        IPC_Message passing(mine);  // a queue taking and dropping a handle
      }
    });
  }
  // Joined before the callback is removed, since the printing threads use it until they end.
  for (std::thread &t : threads) t.join();
  qel::set_info_callback(nullptr);
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
