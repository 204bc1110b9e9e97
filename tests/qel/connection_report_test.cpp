// Tests of the connections report and the connection text: the report's

#include "tests/support/stdout_capture.h"
// layout column for column, the empty report, host names cut at their first
// dot, unsigned counters, peer strings with percent signs, and the two date
// formats including times that have no printable local form.
#include "qel/src/connection_handle.h"

#include <ace/OS_NS_unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "qel/src/globals.h"
#include "qel/src/trace.h"

namespace {

// A local time as time_t (the dates below are local, whatever the zone).
time_t local_time(int year, int month, int day, int hour, int min, int sec) {
  std::tm parts{};
  // struct tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = min;
  parts.tm_sec = sec;
  // A negative value makes mktime work out whether daylight saving applies. A fixed 0 or 1 could
  // shift the time by an hour in some zones, and the formatted date would no longer match the hour
  // passed in.
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

// Empty lines stay in the result as empty strings, so indexes into it count them. A newline at the
// very end adds no further element.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The identity block that every report carries after its title line.
std::string identity_block() {
  // Reads the identity at the moment of the call, so the block matches a report only if the
  // identity has not changed between the two.
  const qel::Program_Info program = qel::program_info();
  return " QEL version         - " + qel::library_version + "\n" +
         " Program name        - " + program.name + "\n" +
         " Program version     - " + program.version + "\n" +
         " Program executable  - " + program.exe + "\n" +
         " PID                 - " + std::to_string(int(ACE_OS::getpid())) + "\n\n";
}

const char kTitle[] = " QEL Connections report  ";
// Leaves out the terminating NUL, so this is also the offset at which the date begins.
const size_t kTitleLen = sizeof kTitle - 1;

// Checks the title line (its date is "now") and returns the rest of the
// report after the title and the empty line behind it.
std::string after_title(const std::string &report) {
  EXPECT_EQ(report.compare(0, kTitleLen, kTitle), 0) << report;
  EXPECT_GE(report.size(), kTitleLen + 19 + 2);
  // EXPECT_GE records a failure but goes on, and substr throws when its start lies past the end. A
  // report shorter than title, 19 date characters and two newlines therefore leaves here with an
  // empty string.
  if (report.size() < kTitleLen + 19 + 2) return std::string();
  EXPECT_EQ(report.substr(kTitleLen + 19, 2), "\n\n") << report;
  return report.substr(kTitleLen + 19 + 2);
}

// An open record with the given peer host; every other field plain.
qel::Connection_Info record_with_host(const std::string &host) {
  qel::Connection_Info info;
  info.valid = true;
  info.id = 1;
  info.state = 1;
  info.local_port = 1042;
  info.remote_port = 52160;
  info.remote_host = host;
  info.remote_name = "textclient";
  info.start_time = local_time(2026, 12, 23, 18, 2, 11);
  return info;
}

// The first row line of a one-record report.
std::string first_row(const qel::Connection_Info &info) {
  const std::vector<std::string> lines =
      split_lines(qel::Statistics(std::list<qel::Connection_Info>{info}).report());
  // Title, empty, 5 identity lines, empty, list title, empty, 2 header
  // lines, separator: the row is line 13.
  if (lines.size() < 15) return std::string();
  // The size check covers both lines of the row. A report that is too short gives an empty string,
  // which fails the caller's comparison instead of reading past the vector.
  return lines[13];
}

// What the INFO callback received: each format, and each line expanded as
// printf expands it. The connection text is always handed over as one "%s"
// argument; any other format is recorded unexpanded, since its directives
// would read arguments that were never passed.
std::vector<std::string> info_lines;
// Entry i belongs to entry i of info_lines, since capture_info adds to both on each call. No mutex
// guards them, so lines have to come from the test's own thread.
std::vector<std::string> info_formats;

void capture_info(const char *format, va_list args) {
  info_formats.push_back(format);
  if (std::string(format) != "%s") {
    info_lines.push_back(format);
    return;
  }
  va_list again;
  // The text is expanded twice, once to measure and once to write. The first vsnprintf uses up
  // `args`, so the second needs its own copy, made beforehand.
  va_copy(again, args);
  const int need = std::vsnprintf(nullptr, 0, format, args);
  std::string text(need > 0 ? static_cast<size_t>(need) : 0, '\0');
  // `need` does not count the NUL, so the buffer size is one more than the string's size. The NUL
  // lands on the terminator that std::string keeps behind its characters.
  if (need > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  info_lines.push_back(text);
}

// Routes INFO lines to capture_info while alive.
class Info_Capture {
 public:
  Info_Capture() {
    // Lines of an earlier capture are dropped before the callback is set, so the tests can expect
    // exactly one entry after one print().
    info_lines.clear();
    info_formats.clear();
    qel::set_info_callback(capture_info);
  }
  ~Info_Capture() { qel::set_info_callback(nullptr); }
  // A copy would reset the callback when it is destroyed, while the first object is still meant to
  // be capturing.
  Info_Capture(const Info_Capture &) = delete;
  Info_Capture &operator=(const Info_Capture &) = delete;
};

using test_util::Cout_Capture;

TEST(ConnectionReport, TwoConnectionsAreLaidOutColumnForColumn) {
  qel::Connection_Info open = record_with_host("server01.lab.example");
  open.recv.msgs = 12;
  open.recv.bytes = 4711;
  open.sent.msgs = 12;
  open.sent.bytes = 4520;
  open.pid = 3120;
  // Only SQ is set, PQ keeps its default of -1. The table shows PQ at the end of a connection's
  // first line and SQ at the end of its second.
  open.SQ = 0;

  qel::Connection_Info broken;
  broken.valid = true;
  broken.id = 2;
  broken.state = 2;
  broken.local_port = 1043;
  broken.remote_host = "host2";
  broken.remote_port = 52160;
  broken.remote_name = "textclient";
  broken.recv.msgs = 5;
  // A byte total is split into whole millions and a remainder. 2 and 123456 print as 2.123456, and
  // the remainder is padded with zeros to six digits, so the 999 bytes sent below print as
  // 0.000999.
  broken.recv.mbytes = 2;
  broken.recv.bytes = 123456;
  broken.start_time = local_time(2026, 12, 23, 17, 0, 0);
  broken.stop_time = local_time(2026, 12, 23, 17, 30, 5);
  broken.pid = 3121;
  broken.reconnections = 1;
  broken.sent.msgs = 7;
  broken.sent.bytes = 999;
  broken.SQ = 5;

  const std::string report = qel::Statistics(std::list<qel::Connection_Info>{open, broken}).report();
  const std::string table =
      "List of connections still known:\n"
      "\n"
      "Stat| LPort - Remote Host      - RPort| Name            | Msg Recv| Bytes Recv/10^6|  PQ\n"
      "    | Start time      -      Stop time|        PID - Rec| Msg Sent| Bytes Sent/10^6|  SQ\n"
      "----+---------------------------------+-----------------+---------+----------------+----\n"
      "OPEN|  1042 - server01         - 52160| textclient      |       12|        0.004711|  -1\n"
      "    | 12/23 18:02:11  -               |       3120 -   0|       12|        0.004520|   0\n"
      "----+---------------------------------+-----------------+---------+----------------+----\n"
      "BRKN|  1043 - host2            - 52160| textclient      |        5|        2.123456|  -1\n"
      "    | 12/23 17:00:00  - 12/23 17:30:05|       3121 -   1|        7|        0.000999|   5\n"
      "----+---------------------------------+-----------------+---------+----------------+----\n";
  EXPECT_EQ(after_title(report), identity_block() + table);

  // Every header, separator and row line is 88 wide, with its '|' marks in
  // the same columns.
  const std::vector<std::string> lines = split_lines(table);
  std::vector<size_t> bars;
  // Starts at 2 to pass over the list title and the empty line, which have no columns.
  for (size_t i = 2; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 88u) << lines[i];
    std::vector<size_t> here;
    for (size_t c = 0; c < lines[i].size(); ++c) {
      // A '+' in a separator line stands where the other lines have '|', so both count as a column
      // mark. The first header line sets the positions that all later lines must repeat.
      if (lines[i][c] == '|' || lines[i][c] == '+') here.push_back(c);
    }
    if (bars.empty()) bars = here;
    EXPECT_EQ(here, bars) << lines[i];
  }
}

TEST(ConnectionReport, TitleCarriesTheCurrentDate) {
  const std::string before = qel::date(std::time(nullptr));
  const std::string report = qel::Statistics(std::list<qel::Connection_Info>{}).report();
  const std::string after = qel::date(std::time(nullptr));
  const std::string shown = report.substr(kTitleLen, 19);
  // The clock may step to the next second while the report is built. The date is therefore
  // compared with one taken before and one taken after.
  EXPECT_TRUE(shown == before || shown == after) << shown;
}

TEST(ConnectionReport, EmptyTableReportsNoConnections) {
  // No connection exists in this process, so the table holds none.
  const std::string report = qel::Statistics().report();
  // The empty report ends right after these words, with no list title, no column headers and no
  // newline.
  EXPECT_EQ(after_title(report), identity_block() + "No connections");
}

TEST(ConnectionReport, ReportShowsTheProgramIdentity) {
  qel::set_program_info("mini_sorel", "V2_0_C", "Vantor_Node");
  const std::string report = qel::Statistics(std::list<qel::Connection_Info>{}).report();
  // Put back by hand, because the identity belongs to the process and the other report tests share
  // it.
  qel::set_program_info("unknown", "unknown", "unknown");
  EXPECT_NE(report.find(" QEL version         - v02-25-01\n"
                        " Program name        - mini_sorel\n"
                        " Program version     - V2_0_C\n"
                        " Program executable  - Vantor_Node\n"),
            std::string::npos)
      << report;
}

TEST(ConnectionReport, HostNameIsCutAtItsFirstDotAndTo16Columns) {
  const struct {
    const char *host;
    const char *shown;  // the 16-column field
  } cases[] = {
      {"server01.example.com", "server01        "},
      {"host2", "host2           "},
      {"a.b.c", "a               "},
      {"averyveryverylonghostname.example", "averyveryverylon"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
      {".leading", "                "},
      {"", "                "},
  };
  for (const auto &c : cases) {
    const std::string row = first_row(record_with_host(c.host));
    ASSERT_EQ(row.size(), 88u) << c.host << ": " << row;
    // The host starts at column 14: five for the state word and its bar, six for the local port
    // and three for " - ". A name that starts with a dot is cut to nothing, so its field is all
    // blanks.
    EXPECT_EQ(row.substr(14, 16), c.shown) << c.host;
    // The remote port must stay at column 30 whatever the length of the host name, so short names
    // are padded and long ones cut.
    EXPECT_EQ(row.substr(30, 9), " - 52160|") << c.host;
  }
}

TEST(ConnectionReport, CountersAbove2To31PrintUnsigned) {
  qel::Connection_Info info = record_with_host("host");
  // Read as a signed 32-bit number, 3000000000 would be -1294967296, the text that must not appear
  // in the report.
  info.recv.msgs = 3000000000u;
  info.recv.mbytes = 4294967295u;
  info.recv.bytes = 999999;
  info.sent.msgs = 2147483648u;
  info.sent.mbytes = 2147483649u;
  info.sent.bytes = 1;
  const std::string report = qel::Statistics(std::list<qel::Connection_Info>{info}).report();
  // These numbers are wider than their columns: ten digits in a column of 9, and 17 characters in
  // one of 16. The row grows and no digit is cut, so the test looks for the text and not for fixed
  // positions.
  EXPECT_NE(report.find("|3000000000|4294967295.999999|  -1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("|2147483648|2147483649.000001|  -1\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("-1294967296"), std::string::npos) << report;

  Info_Capture capture;
  info.print();
  ASSERT_EQ(info_lines.size(), 1u);
  // The connection text puts the sent count first and the received count second, while the table
  // has received above sent.
  EXPECT_NE(info_lines[0].find(" messages     = 2147483648\t: 3000000000\n"), std::string::npos);
  EXPECT_NE(info_lines[0].find(" Mbytes         2147483649\t: 4294967295\n"), std::string::npos);
}

TEST(ConnectionReport, StopColumnIsBlankUntilAStopOrBreak) {
  qel::Connection_Info info = record_with_host("host");
  // Zero means no stop has been recorded, and a negative time is treated the same way. Neither may
  // reach date2(), which takes 0 for the current time and would print a stop that never happened.
  for (time_t stop : {time_t(0), time_t(-5)}) {
    info.stop_time = stop;
    const std::vector<std::string> lines =
        split_lines(qel::Statistics(std::list<qel::Connection_Info>{info}).report());
    ASSERT_GE(lines.size(), 15u);
    EXPECT_EQ(lines[14].substr(0, 39), "    | 12/23 18:02:11  -               |") << lines[14];
  }
}

TEST(ConnectionReport, StateWordsAreFourLetters) {
  // The position in this list is the numeric state, so the order has to follow the values 0 to 3.
  const char *const words[] = {"INIT", "OPEN", "BRKN", "STOP"};
  for (int32_t state = 0; state < 4; ++state) {
    qel::Connection_Info info = record_with_host("host");
    info.state = state;
    EXPECT_EQ(first_row(info).substr(0, 5), std::string(words[state]) + "|");
  }
  qel::Connection_Info odd = record_with_host("host");
  // A state outside 0 to 3 must give a placeholder of the same four-letter width, so the columns
  // behind it stay in place.
  odd.state = 7;
  EXPECT_EQ(first_row(odd).substr(0, 5), "????|");
}

qel::Connection_Info full_record() {
  qel::Connection_Info info;
  info.valid = true;
  info.id = 4;
  info.state = 2;
  info.start_time = local_time(2026, 12, 23, 18, 5, 0);
  info.local_port = 1042;
  info.remote_host = "server01.example.com";
  info.remote_port = 52160;
  info.remote_version = "v02-25-01";
  info.remote_name = "mini_sorel";
  info.remote_prog_version = "V2_0_C";
  info.remote_exe = "Vantor_Node";
  info.pid = 3120;
  info.reconnections = 2;
  info.sent.msgs = 12;
  info.sent.bytes = 4520;
  info.sent.mbytes = 0;
  info.recv.msgs = 7;
  info.recv.bytes = 123;
  info.recv.mbytes = 3;
  return info;
}

// The opening words and the status share one line, as there is no newline between them. Unlike the
// table, this text shows the whole host name and the date with its year.
const char kFullText[] =
    "Connection Info ----> "
    " Status               = BROKEN   \t created  12/23/2026 18:05:00\n"
    " Local port           = 1042\n"
    " Remote host          = server01.example.com\t and port 52160\n"
    " remote QEL version   = v02-25-01\n"
    " remote program name  = mini_sorel   and version V2_0_C\n"
    " PID                  = 3120\n"
    " remote executables   = Vantor_Node\n"
    " reconnected  = 2\n"
    "                  send  \t:  recv \n"
    " messages     =       12\t:        7\n"
    " bytes        =     4520\t:      123\n"
    " Mbytes                0\t:        3\n";

TEST(ConnectionText, ValidRecordIsDescribedLineByLine) {
  Info_Capture capture;
  full_record().print();
  ASSERT_EQ(info_lines.size(), 1u);
  EXPECT_EQ(info_lines[0], kFullText);
}

TEST(ConnectionText, StatesAreSpeltOut) {
  const char *const names[] = {"INIT", "OPEN", "BROKEN", "STOPPED"};
  for (int32_t state = 0; state < 4; ++state) {
    qel::Connection_Info info = full_record();
    info.state = state;
    Info_Capture capture;
    info.print();
    ASSERT_EQ(info_lines.size(), 1u);
    // The opening "Connection Info ----> " is 22 characters long, so the status must begin at
    // index 22. The three blanks follow each name whatever its length, as the names are not padded
    // to a common width.
    EXPECT_EQ(info_lines[0].find(std::string(" Status               = ") + names[state] + "   \t created  "),
              22u)
        << info_lines[0];
  }
}

TEST(ConnectionText, DefaultRecordIsNotValid) {
  Info_Capture capture;
  qel::Connection_Info().print();
  ASSERT_EQ(info_lines.size(), 1u);
  // For a record that is not valid no field is printed, and the text ends without a newline.
  EXPECT_EQ(info_lines[0], "Connection Info ----> " " not valid ");
}

TEST(ConnectionText, PercentSignInPeerStringPrintsUnchanged) {
  qel::Connection_Info info = full_record();
  // The values mix printf directives with ones that ACE's logging expands itself, such as %P, %t
  // and %T. Either kind would change the output if a peer's string were used as a format.
  info.remote_host = "h%s%d%n%x";
  info.remote_name = "100%";
  info.remote_prog_version = "%P:%t";
  info.remote_version = "%T%%";
  info.remote_exe = "%s%s%s%s%s%s%s%s";
  std::string expected = kFullText;
  auto replace = [&expected](const std::string &from, const std::string &to) {
    // Each text to replace occurs once in kFullText. If one were missing, find would return npos
    // and replace would throw, so a changed layout cannot go unnoticed here.
    expected.replace(expected.find(from), from.size(), to);
  };
  replace("server01.example.com", info.remote_host);
  replace("mini_sorel", info.remote_name);
  replace("V2_0_C", info.remote_prog_version);
  replace("v02-25-01", info.remote_version);
  replace("Vantor_Node", info.remote_exe);

  {
    // Through the INFO callback: the peer text is an argument, not the format.
    Info_Capture capture;
    info.print();
    ASSERT_EQ(info_lines.size(), 1u);
    EXPECT_EQ(info_formats[0], "%s");
    EXPECT_EQ(info_lines[0], expected);
  }
  {
    // Through ACE's logging, which expands its own directives in a format.
    Cout_Capture out;
    // The Info_Capture of the block above has been destroyed and has reset the callback, so this
    // print() takes the other output path.
    info.print();
    EXPECT_EQ(out.str(), expected);
  }
}

TEST(DateFormats, FixedTimesHaveTheirLayout) {
  const time_t t = local_time(2026, 12, 23, 18, 5, 0);
  EXPECT_EQ(qel::date(t), "12/23/2026 18:05:00");
  EXPECT_EQ(qel::date2(t), "12/23 18:05:00");
  const time_t early = local_time(1999, 1, 2, 3, 4, 5);
  // Single-digit parts are padded with a zero, which keeps date at 19 characters and date2 at 14
  // for ordinary years.
  EXPECT_EQ(qel::date(early), "01/02/1999 03:04:05");
  EXPECT_EQ(qel::date2(early), "01/02 03:04:05");
}

TEST(DateFormats, TimeZeroMeansNow) {
  const time_t before = std::time(nullptr);
  const std::string d = qel::date(0);
  const std::string d2 = qel::date2(0);
  const time_t after = std::time(nullptr);
  ASSERT_EQ(d.size(), 19u);
  ASSERT_EQ(d2.size(), 14u);
  // Both functions replace 0 with the current time instead of showing the start of the epoch. The
  // times around the calls are not 0, so formatting them gives the expected texts, one for each
  // side of a possible step of the clock.
  EXPECT_TRUE(d == qel::date(before) || d == qel::date(after)) << d;
  EXPECT_TRUE(d2 == qel::date2(before) || d2 == qel::date2(after)) << d2;
}

TEST(DateFormats, TimesWithoutAFittingLocalFormFallBack) {
  // Far beyond any year that struct tm holds: no local form at all.
  const time_t huge = std::numeric_limits<time_t>::max();
  // The fallback has the same length and separators as a real date, so text laid out around it
  // does not shift.
  EXPECT_EQ(qel::date(huge), "--/--/---- --:--:--");
  EXPECT_EQ(qel::date2(huge), "--/-- --:--:--");
  // Mid-year 10000: five year digits do not fit the 19 characters of date,
  // while date2 has no year.
  const time_t year_10000 = local_time(10000, 6, 15, 12, 0, 0);
  // mktime returns -1 when it cannot represent a time. Without this check the next lines could be
  // testing that value instead of the year 10000.
  ASSERT_NE(year_10000, time_t(-1));
  // The full form would be "06/15/10000 12:00:00", 20 characters. The whole date is replaced in
  // that case, never cut to 19.
  EXPECT_EQ(qel::date(year_10000), "--/--/---- --:--:--");
  EXPECT_EQ(qel::date2(year_10000), "06/15 12:00:00");
}

}  // namespace
