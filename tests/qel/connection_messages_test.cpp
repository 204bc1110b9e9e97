// Tests of the notification messages and the handshake message: the body
// this process sends, byte for byte, and the defensive reading of a peer's.
#include "qel/src/connection_messages.h"

#include <ace/OS_NS_unistd.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qel/src/globals.h"
#include "qel/src/ipc_message.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"

namespace {

using qel::Conn_Info_Msg;
using qel::Data_Msg;
using qel::IPC_Message;
using qel::wire::get_u32;
using qel::wire::put_u32;

typedef std::vector<unsigned char> Bytes;

// Guards g_info, which record_info fills from inside the trace callback.
std::mutex g_mu;
std::vector<std::string> g_info;

void record_info(const char *format, va_list args) {
  char line[1024];
  // Expands the line before taking the lock, so the mutex is held only for the push. Text longer
  // than 1023 characters is cut by vsnprintf.
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(g_mu);
  g_info.push_back(line);
}

// Restores the default program identity when a test has changed it.
class Identity_Restorer {
 public:
  // The identity is shared by the whole process. Restoring it in a destructor also covers a test
  // that leaves early through a failed ASSERT.
  ~Identity_Restorer() { qel::set_program_info("unknown", "unknown", "unknown"); }
};

// A handshake body as a peer would build it: `pid`, the four length words
// and then `tail` (the strings as they are placed).
Bytes body(uint32_t pid, uint32_t l1, uint32_t l2, uint32_t l3, uint32_t l4, const std::string &tail) {
  // Five words of four bytes give the fixed 20 bytes, so &b[0] to &b[16] exist even with an empty
  // tail. The length words are stored as given and never compared with the tail, which lets a case
  // announce lengths that do not match its strings.
  Bytes b(20 + tail.size());
  put_u32(&b[0], pid);
  put_u32(&b[4], l1);
  put_u32(&b[8], l2);
  put_u32(&b[12], l3);
  put_u32(&b[16], l4);
  for (size_t i = 0; i < tail.size(); ++i) b[20 + i] = static_cast<unsigned char>(tail[i]);
  return b;
}

// The peer's message as it arrives: id 30, storage exactly as long as the body.
Conn_Info_Msg received(const Bytes &b) { return Conn_Info_Msg(Data_Msg(b.data(), b.size(), qel::PR_HIGH, 30)); }

// The first `n` bytes of `b`.
Bytes first_bytes(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// Takes the length explicitly because the bodies contain NULs. Building a std::string from the
// pointer alone would stop at the first one.
std::string s(const char *text, size_t n) { return std::string(text, n); }

// ---- Notifications ------------------------------------------------------------

struct Notification_Case {
  const char *name;
  // Builds the message when the test runs, not when the case table is set up. The result is a
  // plain IPC_Message, so the test sees only what survives the conversion from the concrete class.
  std::function<IPC_Message()> make;
  int32_t id;
};

class NotificationTest : public ::testing::TestWithParam<Notification_Case> {};

TEST_P(NotificationTest, NotificationIsHighPriorityWithoutBody) {
  IPC_Message m = GetParam().make();
  EXPECT_TRUE(m.valid());
  EXPECT_EQ(GetParam().id, m.ID());
  EXPECT_EQ(qel::PR_HIGH, m.priority());
  EXPECT_EQ(0u, m.length());
  EXPECT_EQ(0u, m.no());
  EXPECT_EQ(nullptr, m.data());
  EXPECT_EQ(0u, m.connection().id);

  std::vector<std::string> lines;
  {
    // The lock is confined to this block. print() calls record_info, which takes the same
    // non-recursive mutex, so holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(g_mu);
    g_info.clear();
  }
  qel::set_info_callback(record_info);
  m.print();
  qel::set_info_callback(nullptr);
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "IPC_Message: ID=%d,\t length=0 \t H - no=0 \t remote_no=0 \t reply_no=0  \t ref=1 \n",
                GetParam().id);
  std::lock_guard<std::mutex> lock(g_mu);
  ASSERT_EQ(1u, g_info.size());
  EXPECT_EQ(std::string(expected), g_info[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, NotificationTest,
    ::testing::Values(Notification_Case{"Start", [] { return IPC_Message(qel::Conn_Start_Msg()); }, 10},
                      Notification_Case{"Stop", [] { return IPC_Message(qel::Conn_Stop_Msg()); }, 11},
                      Notification_Case{"Broken", [] { return IPC_Message(qel::Conn_Broken_Msg()); }, 21},
                      Notification_Case{"Reconnected", [] { return IPC_Message(qel::Conn_Reconnected_Msg()); }, 22},
                      Notification_Case{"Tick", [] { return IPC_Message(qel::Tick_Msg()); }, 23}),
    [](const ::testing::TestParamInfo<Notification_Case> &info) { return std::string(info.param.name); });

// ---- The handshake this process sends ------------------------------------------

TEST(ConnInfoMsgTest, DefaultHandshakeBodyIsFiftyFourBytes) {
  Conn_Info_Msg own;
  const uint32_t pid = static_cast<uint32_t>(ACE_OS::getpid());
  EXPECT_EQ(30, own.ID());
  EXPECT_EQ(qel::PR_HIGH, own.priority());
  ASSERT_EQ(54u, own.length());

  // The tail is 34 bytes: 9 + 1 for the version and three times 7 + 1 for "unknown". With the 20
  // fixed bytes that makes 54. The length words count the characters without the NUL that follows
  // each string.
  Bytes expected = body(pid, 9, 7, 7, 7, s("v02-25-01\0unknown\0unknown\0unknown\0", 34));
  ASSERT_EQ(54u, expected.size());
  const unsigned char *b = static_cast<const unsigned char *>(own.data());
  EXPECT_EQ(expected, Bytes(b, b + 54));

  // On the wire: the header, then these 54 bytes.
  const unsigned char *block = static_cast<const unsigned char *>(own.message());
  // Word 2 is the message ID, word 4 the body length and word 5 the number that no() returns. The
  // first and the last word hold the same value.
  const uint32_t header[8] = {0x1000E823u, 3, 30, 32, 54, own.no(), 0, 0x1000E823u};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(header[i], get_u32(block + 4 * i)) << "word " << i;
  // data() points into the block that message() returns, directly behind the 32 header bytes, so
  // header and body lie in one piece of memory.
  EXPECT_EQ(b, block + 32);

  EXPECT_EQ(static_cast<int32_t>(pid), own.pid());
  EXPECT_EQ("v02-25-01", own.library_version());
  EXPECT_EQ("unknown", own.program_name());
  EXPECT_EQ("unknown", own.program_version());
  EXPECT_EQ("unknown", own.program_exe());
}

TEST(ConnInfoMsgTest, HandshakeCarriesTheProgramIdentityAsBuilt) {
  Identity_Restorer restore;
  qel::set_program_info("mini_sorel", "V2_0_C", "Vantor_Node");
  Conn_Info_Msg own;
  // The strings are copied into the body during construction. A later change of the process
  // identity must leave a message that already exists as it was.
  qel::set_program_info("later", "later", "later");  // does not reach `own`
  EXPECT_EQ("mini_sorel", own.program_name());
  EXPECT_EQ("V2_0_C", own.program_version());
  EXPECT_EQ("Vantor_Node", own.program_exe());
  // The 24 is the 20 fixed bytes plus one NUL for each of the four strings. The text adds 9 + 10 +
  // 6 + 11, which gives 60.
  ASSERT_EQ(24u + 9 + 10 + 6 + 11, own.length());
  const unsigned char *b = static_cast<const unsigned char *>(own.data());
  EXPECT_EQ(10u, get_u32(b + 8));
  EXPECT_EQ(0, std::memcmp(b + 20, "v02-25-01\0mini_sorel\0V2_0_C\0Vantor_Node\0", 40));

  // The cast selects construction from an IPC_Message instead of the copy constructor. This is the
  // route on which the fields are read back out of a body.
  Conn_Info_Msg peer(static_cast<const IPC_Message &>(own));
  EXPECT_EQ(own.pid(), peer.pid());
  EXPECT_EQ("mini_sorel", peer.program_name());
  EXPECT_EQ("V2_0_C", peer.program_version());
  EXPECT_EQ("Vantor_Node", peer.program_exe());
  EXPECT_EQ(own.no(), peer.no());  // a view shares the body
}

TEST(ConnInfoMsgTest, EmptyProgramNameTravelsAsOneNulAndReadsAsUnknown) {
  Identity_Restorer restore;
  qel::set_program_info("", "1.0", "prog");
  Conn_Info_Msg own;
  ASSERT_EQ(24u + 9 + 0 + 3 + 4, own.length());
  const unsigned char *b = static_cast<const unsigned char *>(own.data());
  // Offset 8 is the second length word, the one for the program name. An empty name is stored as
  // length 0 but still takes its NUL, so the strings behind it keep their computed places.
  EXPECT_EQ(0u, get_u32(b + 8));
  // The second NUL is written with three octal digits because a digit follows it. An octal escape
  // takes at most three digits, so the 1 of "1.0" stays a character. The 20 bytes are 10 + 1 + 4 +
  // 5.
  EXPECT_EQ(0, std::memcmp(b + 20, "v02-25-01\0\0001.0\0prog\0", 20));

  Conn_Info_Msg peer(static_cast<const IPC_Message &>(own));
  // A reader turns an empty string into "unknown", so a peer that sent an empty name looks the
  // same as one that never set its name.
  EXPECT_EQ("unknown", peer.program_name());
  EXPECT_EQ("1.0", peer.program_version());
  EXPECT_EQ("prog", peer.program_exe());
}

TEST(ConnInfoMsgTest, PrintShowsTheFiveFields) {
  // The four strings with their NULs need 13 bytes. The count of 14 also takes in the literal's
  // own closing NUL, which lies behind the last string and does not change what is read.
  Bytes b = body(4711, 2, 4, 1, 2, s("v1\0name\0x\0ex\0", 14));
  Conn_Info_Msg m = received(b);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_info.clear();
  }
  qel::set_info_callback(record_info);
  m.print();
  qel::set_info_callback(nullptr);
  std::lock_guard<std::mutex> lock(g_mu);
  ASSERT_EQ(1u, g_info.size());
  EXPECT_EQ("Connection info message : PID=4711 version 'v1' - name 'name' version 'x' : exe 'ex'\n", g_info[0]);
}

TEST(ConnInfoMsgTest, PeerStringsGoIntoPrintAsArgumentsOnly) {
  // Each string consists of printf directives. Used as a format, "%n" would write through an
  // argument that was never passed, so the expected line shows all four unchanged.
  Bytes b = body(1, 4, 4, 4, 4, s("%s%n\0%x%x\0%d%d\0%p%s\0", 20));
  Conn_Info_Msg m = received(b);
  EXPECT_EQ("%s%n", m.library_version());
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_info.clear();
  }
  qel::set_info_callback(record_info);
  m.print();
  qel::set_info_callback(nullptr);
  std::lock_guard<std::mutex> lock(g_mu);
  ASSERT_EQ(1u, g_info.size());
  EXPECT_EQ("Connection info message : PID=1 version '%s%n' - name '%x%x' version '%d%d' : exe '%p%s'\n",
            g_info[0]);
}

// ---- Reading a peer's body ---------------------------------------------------------

struct Read_Case {
  const char *name;
  Bytes body;
  int32_t pid;
  const char *version;
  // The program name expected from the body. The plain `name` above is the label of the test case.
  const char *name_;
  const char *prog_version;
  const char *exe;
};

class ConnInfoReadTest : public ::testing::TestWithParam<Read_Case> {};

// The cases fix how strings are found. The version starts at byte 20, and each later string starts
// at the previous start plus the previous length plus 1. A string runs to its first NUL or to the
// end of the body, and a start at or past that end reads as "unknown". Any change to the readers
// has to keep all of this for lengths that are false.
TEST_P(ConnInfoReadTest, ReadingNeverLeavesTheBody) {
  const Read_Case &c = GetParam();
  Conn_Info_Msg m = received(c.body);
  EXPECT_EQ(c.pid, m.pid());
  EXPECT_EQ(c.version, m.library_version());
  EXPECT_EQ(c.name_, m.program_name());
  EXPECT_EQ(c.prog_version, m.program_version());
  EXPECT_EQ(c.exe, m.program_exe());
}

const std::string kDefaultStrings = s("v02-25-01\0unknown\0unknown\0unknown\0", 34);
// Inside this tail the strings start at 0, 3, 7 and 10. With a first length of 3 instead of 2 the
// name starts at 4 and reads "rv", the program version at 8 reads "1", and the executable at 11
// reads "xe".
const std::string kPeerStrings = s("v9\0srv\0V1\0exe\0", 14);

// The wrap cases need starts computed in more than 32 bits. 0x80000000 + 0x80000005 is 5 in 32
// bits, and with two NULs 7, which is exactly where "V1" begins. The short bodies show that the
// pid is read only when all 20 fixed bytes are there: 19 bytes contain its four bytes but still
// give 0.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ConnInfoReadTest,
    ::testing::Values(
        Read_Case{"DefaultBody", body(321, 9, 7, 7, 7, kDefaultStrings), 321, "v02-25-01", "unknown", "unknown",
                  "unknown"},
        Read_Case{"PeerBody", body(77, 2, 3, 2, 3, kPeerStrings), 77, "v9", "srv", "V1", "exe"},
        Read_Case{"EmptyStringsBecomeUnknown", body(5, 0, 0, 0, 0, s("\0\0\0\0", 4)), 5, "unknown", "unknown",
                  "unknown", "unknown"},
        // L1 too large by one: each later string starts one byte late.
        Read_Case{"LengthTooLargeMovesTheStrings", body(8, 3, 3, 2, 3, kPeerStrings), 8, "v9", "rv", "1",
                  "xe"},
        // L1 points beyond the body: the three later strings start past the end.
        Read_Case{"LengthBeyondTheBody", body(8, 100, 3, 2, 3, kPeerStrings), 8, "v9", "unknown", "unknown",
                  "unknown"},
        // 0xFFFFFFFF + 1 must not wrap to 0 and read the version again.
        Read_Case{"LengthAllOnesDoesNotWrap", body(8, 0xFFFFFFFFu, 3, 2, 3, kPeerStrings), 8, "v9", "unknown",
                  "unknown", "unknown"},
        Read_Case{"AllLengthsAllOnes", body(8, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, kPeerStrings),
                  8, "v9", "unknown", "unknown", "unknown"},
        // Two lengths whose 32-bit sum would come back to the program version.
        Read_Case{"SumOfLengthsDoesNotWrap", body(8, 0x80000000u, 0x80000005u, 2, 3, kPeerStrings), 8, "v9",
                  "unknown", "unknown", "unknown"},
        Read_Case{"StringWithNulInsideIsCut", body(9, 5, 3, 2, 3, s("ab\0cd\0srv\0V1\0exe\0", 18)), 9, "ab",
                  "srv", "V1", "exe"},
        Read_Case{"LastStringWithoutNulEndsAtTheBody", body(9, 2, 3, 2, 3, s("v9\0srv\0V1\0exe", 13)), 9,
                  "v9", "srv", "V1", "exe"},
        Read_Case{"BodyEndsInsideAString", body(9, 2, 3, 2, 3, s("v9\0sr", 5)), 9, "v9", "sr", "unknown",
                  "unknown"},
        Read_Case{"StartExactlyAtTheEnd", body(9, 2, 3, 2, 3, s("v9\0srv\0", 7)), 9, "v9", "srv", "unknown",
                  "unknown"},
        Read_Case{"TwentyBytesHaveAPidAndNoStrings", body(12, 2, 3, 2, 3, ""), 12, "unknown", "unknown",
                  "unknown", "unknown"},
        Read_Case{"NineteenBytesHaveNoPid", first_bytes(body(12, 2, 3, 2, 3, ""), 19), 0, "unknown", "unknown", "unknown", "unknown"},
        Read_Case{"TenBytes", Bytes(10, 0x41), 0, "unknown", "unknown", "unknown", "unknown"},
        Read_Case{"EmptyBody", Bytes(), 0, "unknown", "unknown", "unknown", "unknown"},
        Read_Case{"NegativePidAsSigned", body(0xFFFFFFFEu, 2, 3, 2, 3, kPeerStrings), -2, "v9", "srv", "V1",
                  "exe"}),
    [](const ::testing::TestParamInfo<Read_Case> &info) { return std::string(info.param.name); });

TEST(ConnInfoMsgTest, MessageWithoutStorageReadsAsUnknown) {
  // Built from an ID and a priority alone, this message has no body to look into. The readers must
  // give the same defaults here as for a body that is too short.
  Conn_Info_Msg m{IPC_Message(30, qel::PR_HIGH)};
  EXPECT_EQ(0, m.pid());
  EXPECT_EQ("unknown", m.library_version());
  EXPECT_EQ("unknown", m.program_exe());
}

}  // namespace
