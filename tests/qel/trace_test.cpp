// Tests of the trace facility: the line layout byte for byte, level

#include "tests/support/stdout_capture.h"
// filtering, the callback slots, INFO lines, lines from threads that ACE did
// not start, the one-time set-up of ACE's logging and the error-text cache.
#include "qel/src/trace.h"

#include <ace/Log_Msg.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ACE's own expansion of `format` in the calling thread (for "%t" and "%P").
// Leaves the thread's log stream as it found it. Requires: the trace set-up
// has run (ACE writes to streams only).
std::string ace_expansion(const char *format) {
  // ACE keeps one log object per thread, so "%t" yields the caller's id. A test that needs another
  // thread's id has to call this function inside that thread.
  ACE_Log_Msg *log = ACE_Log_Msg::instance();
  std::ostream *old = log->msg_ostream();
  std::ostringstream out;
  log->msg_ostream(&out);
  log->log(LM_DEBUG, format);
  log->msg_ostream(old);
  return out.str();
}

using test_util::Cout_Capture;

// `name` in the 25-column name field of a line.
std::string field(const std::string &name) {
  // "Printer::run" has 12 characters and gets 13 spaces. The size test must come before the
  // subtraction: both operands are unsigned, so 25 - 33 would wrap to a huge count instead of
  // going negative.
  return name + std::string(name.size() < 25 ? 25 - name.size() : 0, ' ');
}

// A whole line as printed with neither id shown.
std::string bare_line(const std::string &name, const std::string &text) {
  // Matches a printed line only after set_trace_thread(false), since SetUp turns the thread id on.
  // It also serves as the expected format a callback receives, with "%d" left in `text`.
  return "QEL  >\t" + field(name) + " -> " + text + "\n";
}

// What a callback received: the format and, when the format holds "%d", the
// first int argument. Callbacks run in the test's thread here.
struct Received {
  std::string format;
  int arg;
};
// Shared by the tests without a lock, so record_callback fits only tests that print from a single
// thread. The test with several printing threads counts with an atomic instead.
std::vector<Received> received;

void record_callback(const char *format, va_list args) {
  int arg = 0;
  // Reading an argument that was not passed is undefined, so va_arg runs only when the format
  // promises an int; an ENTERING line leaves `arg` at 0. A "%t" in the prefix consumes no
  // argument, so the first one still belongs to "%d".
  if (std::strstr(format, "%d") != nullptr) arg = va_arg(args, int);
  received.push_back(Received{format, arg});
}

// The index is the level: level_setters[2] fills the level-2 slot. Tests rely on this order when
// they loop over slots.
void (*const level_setters[4])(qel::Trace_Callback) = {
    qel::set_level0_callback, qel::set_level1_callback, qel::set_level2_callback,
    qel::set_level3_callback};

// Gives every test a string stream as trace output and restores the global
// settings and empty callback slots afterwards.
class TraceTest : public ::testing::Test {
 protected:
  // The globals must be saved before init_trace overwrites them. Each test then starts at level 0
  // with the process id hidden and the thread id shown, writing to `out_`.
  void SetUp() override {
    saved_level_ = qel::trace_level.load();
    saved_pid_ = qel::trace_show_pid.load();
    saved_thread_ = qel::trace_show_thread.load();
    saved_stream_ = qel::trace_stream.load();
    qel::init_trace(0, &out_, false, true);
    // The vector is global and outlives a test, so events left by an earlier one would spoil the
    // size checks.
    received.clear();
  }

  void TearDown() override {
    qel::set_info_callback(nullptr);
    for (auto setter : level_setters) setter(nullptr);
    qel::set_entry_callback(nullptr);
    // Puts the old stream back while `out_` still exists. The fixture is destroyed after TearDown,
    // and the global stream pointer would otherwise be left pointing at a dead object.
    qel::init_trace(saved_level_, saved_stream_, saved_pid_, saved_thread_);
  }

  std::ostringstream out_;

 private:
  int saved_level_ = 0;
  bool saved_pid_ = false;
  bool saved_thread_ = true;
  std::ostream *saved_stream_ = nullptr;
};

// A library-style function: a scope, then one line at `level`.
void scoped_function(int level, int value) {
  // At trace level 4 the scope adds an ENTERING line before the value line, so one call can give
  // two lines. At level 3 or below only the value line can appear.
  QEL_TRACE("Scope_Test::run(int level, int value)");
  QEL_PRINT(level, "value %d", value);
}

// One line at `level` from a record with `signature`.
void print_line(const char *signature, int level, const char *format, int value) {
  // The final 4 is the level of the record's ENTERING line; set() then gives the level of the line
  // that follows. No macro guards print() here, so the tests that use this helper exercise the
  // filtering behind the call itself.
  qel::Trace trace(__FILE__, __LINE__, "QEL", signature, 4);
  trace.set(__FILE__, __LINE__, level);
  trace.print(format, value);
}

TEST_F(TraceTest, PrefixAndLineForEachIdCombination) {
  // Both ids are expanded here, after SetUp has run init_trace, because ace_expansion needs the
  // logging set-up in place.
  const std::string tid = ace_expansion("%t");
  const std::string pid = ace_expansion("%P");
  struct Case {
    bool show_pid;
    bool show_thread;
    const char *format_head;  // the prefix as handed to ACE
    std::string line_head;    // the same after ACE's expansion
  };
  const Case cases[] = {
      {false, true, "QEL  :%t>\t", "QEL  :" + tid + ">\t"},
      {false, false, "QEL  >\t", "QEL  >\t"},
      {true, true, "QEL  :%P:%t>\t", "QEL  :" + pid + ":" + tid + ">\t"},
      {true, false, "QEL  :%P>\t", "QEL  :" + pid + ">\t"},
  };
  // "Processor_Imp::start" has 20 characters, so five spaces of padding and the one that opens "
  // -> " make six.
  const std::string rest = "Processor_Imp::start      -> value %d\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format_head);
    qel::set_trace_pid(c.show_pid);
    qel::set_trace_thread(c.show_thread);
    qel::Trace trace(__FILE__, __LINE__, "QEL", "Processor_Imp::start()", 4);
    // prefix() leaves "%t" and "%P" unexpanded for ACE to fill in when the line is printed. That
    // is why the table holds two heads for each case.
    EXPECT_EQ(trace.prefix("value %d"), c.format_head + rest);

    out_.str("");
    trace.set(__FILE__, __LINE__, 0);
    trace.print("value %d", 42);
    EXPECT_EQ(out_.str(), c.line_head + "Processor_Imp::start      -> value 42\n");
  }
}

TEST_F(TraceTest, EnteringLineWithDefaultsReadsByteForByte) {
  const std::string tid = ace_expansion("%t");
  qel::set_trace(4, &out_);
  {
    // The record lives in its own block so that the check runs after its destructor. The
    // comparison covers the whole stream, so a line printed on leaving the scope would fail the
    // test too.
    qel::Trace trace(__FILE__, __LINE__, "QEL", "Processor_Imp::start()", 4);
  }
  EXPECT_EQ(out_.str(), "QEL  :" + tid + ">\tProcessor_Imp::start      -> ENTERING\n");
}

TEST_F(TraceTest, NameIsCutAtFirstParenthesisAndPaddedOrPrintedWhole) {
  struct Case {
    const char *signature;
    const char *printed;  // the name field, including its padding
  };
  // The cases sit around the 25-column limit: shorter names are padded, a name of exactly 25 gets
  // no padding, and one of 33 is printed whole. "f(int (*cb)(int))" shows that the first
  // parenthesis counts, not the last: it leaves "f" and 24 spaces.
  const Case cases[] = {
      {"Connection_Table::stop(unsigned id, bool block)", "Connection_Table::stop   "},
      {"A_Name_Of_Exactly_25_Char(int)", "A_Name_Of_Exactly_25_Char"},
      {"SOCK_Client_Connection::reconnect(double timeout)", "SOCK_Client_Connection::reconnect"},
      {"Statistics", "Statistics               "},
      {"A_Signature_Without_Any_Parenthesis", "A_Signature_Without_Any_Parenthesis"},
      {"f(int (*cb)(int))", "f                        "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signature);
    qel::Trace trace(__FILE__, __LINE__, "QEL", c.signature, 4);
    EXPECT_EQ(trace.prefix("x"), std::string("QEL  :%t>\t") + c.printed + " -> x\n");
  }
}

TEST_F(TraceTest, AceDirectivesExpandAsDocumented) {
  qel::set_trace_thread(false);
  int object = 0;
  void *address = &object;
  // "%x" takes an unsigned int, so an address must be narrowed before it is passed. With a 32-bit
  // unsigned, 0x7ffc12345678 prints as 12345678.
  const unsigned low_bits = static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
  char expected_low[16];
  std::snprintf(expected_low, sizeof expected_low, "%x", low_bits);
  char expected_pointer[32];
  // The expected text comes from the C library's "%p", while the traced format uses "%@", ACE's
  // directive for a pointer. In ACE "%p" stands for an error message instead.
  std::snprintf(expected_pointer, sizeof expected_pointer, "%p", address);

  qel::Trace trace(__FILE__, __LINE__, "QEL", "Directive_Test::run()", 4);
  trace.set(__FILE__, __LINE__, 0);
  // 4000000000 does not fit a 32-bit signed int; treated as signed it would print as -294967296,
  // so this value tells "%u" from "%d".
  trace.print("d=%d u=%u s=%s x=%x c=%c a=%x p=%@", -7, 4000000000u, "abc", 0xdeadbeefu, 'q',
              low_bits, address);
  EXPECT_EQ(out_.str(), bare_line("Directive_Test::run", std::string("d=-7 u=4000000000 s=abc "
                                                                     "x=deadbeef c=q a=") +
                                                             expected_low + " p=" + expected_pointer));
}

TEST_F(TraceTest, ErrorDirectiveReportsTheErrorCurrentWhenTheLineWasAsked) {
  qel::set_trace_thread(false);
  qel::Trace trace(__FILE__, __LINE__, "QEL", "Error_Test::run()", 4);
  trace.set(__FILE__, __LINE__, 0);
  // Set as the last step before print(), because building the record may itself change errno. The
  // expected text appears only if the work print() does before ACE expands "%m" does not lose
  // ENOENT.
  errno = ENOENT;
  trace.print("open failed: %m");
  EXPECT_EQ(out_.str(), bare_line("Error_Test::run", "open failed: No such file or directory"));
}

TEST_F(TraceTest, LinePrintsOnlyWhenTraceLevelReachesItsLevel) {
  qel::set_trace_thread(false);
  // Runs all 20 pairs of trace level and line level. At trace level 2, for example, lines of level
  // 0, 1 and 2 print and level 3 does not; trace level 4 passes all four and adds ENTERING.
  for (int trace_level = 0; trace_level <= 4; ++trace_level) {
    qel::set_trace(trace_level, &out_);
    for (int line_level = 0; line_level <= 3; ++line_level) {
      SCOPED_TRACE("trace level " + std::to_string(trace_level) + ", line level " +
                   std::to_string(line_level));
      out_.str("");
      print_line("Level_Test::run()", line_level, "at %d", line_level);
      std::string expected;
      if (trace_level >= 4) expected += bare_line("Level_Test::run", "ENTERING");
      if (line_level <= trace_level) expected += bare_line("Level_Test::run", "at " + std::to_string(line_level));
      EXPECT_EQ(out_.str(), expected);
    }
  }
}

TEST_F(TraceTest, AtLevelZeroErrorAndInfoLinesPrintAndOthersCostNoEvaluation) {
  qel::set_trace_thread(false);
  int evaluated = 0;
  Cout_Capture cout_capture;
  {
    QEL_TRACE("Zero_Test::run()");
    // The increment is a probe: a plain function call would evaluate it before any level check.
    // The counter stays 0 only if the macro tests the level first.
    QEL_PRINT(1, "life cycle %d", ++evaluated);
    QEL_PRINT(3, "message %d", ++evaluated);
    QEL_PRINT(0, "error %d", 5);
    qel::trace_info("info %d\n", 6);
  }
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out_.str(), bare_line("Zero_Test::run", "error 5"));
  EXPECT_EQ(cout_capture.str(), "info 6\n");
}

TEST_F(TraceTest, EachLevelCallbackTakesOnlyItsOwnLevel) {
  // Level 3 lets all four line levels through but keeps ENTERING lines out, so each turn yields
  // exactly four lines to share between callback and stream.
  qel::set_trace(3, &out_);
  qel::set_trace_thread(false);
  for (int slot = 0; slot <= 3; ++slot) {
    SCOPED_TRACE("callback on level " + std::to_string(slot));
    // Empties the slot filled in the previous turn; otherwise two callbacks would be active and
    // more than one line would be received.
    for (auto setter : level_setters) setter(nullptr);
    level_setters[slot](record_callback);
    received.clear();
    out_.str("");
    for (int level = 0; level <= 3; ++level) print_line("Callback_Test::run()", level, "line %d", level);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].format, bare_line("Callback_Test::run", "line %d"));
    EXPECT_EQ(received[0].arg, slot);
    std::string expected;
    for (int level = 0; level <= 3; ++level) {
      if (level != slot) expected += bare_line("Callback_Test::run", "line " + std::to_string(level));
    }
    EXPECT_EQ(out_.str(), expected);
  }
}

TEST_F(TraceTest, EntryCallbackTakesThePrefixedEnteringLine) {
  qel::set_trace(4, &out_);
  qel::set_entry_callback(record_callback);
  scoped_function(3, 9);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].format, "QEL  :%t>\t" + field("Scope_Test::run") + " -> ENTERING\n");
  EXPECT_EQ(out_.str().find("ENTERING"), std::string::npos);
  EXPECT_NE(out_.str().find("-> value 9\n"), std::string::npos);

  qel::set_entry_callback(nullptr);
  received.clear();
  // With the slot empty the call must simply return, without calling through a null pointer or
  // reaching the earlier callback.
  qel::call_entry_callback("no one listens");
  EXPECT_TRUE(received.empty());
}

TEST_F(TraceTest, EnteringIsPrintedByEveryScopeAtLevelFourOnly) {
  qel::set_trace_thread(false);
  qel::set_trace(4, &out_);
  scoped_function(3, 1);
  EXPECT_EQ(out_.str(),
            bare_line("Scope_Test::run", "ENTERING") + bare_line("Scope_Test::run", "value 1"));

  out_.str("");
  qel::set_trace(3, &out_);
  scoped_function(3, 2);
  EXPECT_EQ(out_.str(), bare_line("Scope_Test::run", "value 2"));
}

TEST_F(TraceTest, InfoLineGoesBareToStandardOutputAndNeverToTheTraceStream) {
  qel::set_trace_thread(false);
  {
    Cout_Capture cout_capture;
    qel::trace_info("info %d %s\n", 5, "text");
    EXPECT_EQ(cout_capture.str(), "info 5 text\n");
    EXPECT_EQ(out_.str(), "");

    // The INFO line pointed this thread's log object at standard output; the
    // next trace line must still reach the trace stream.
    print_line("After_Info::run()", 0, "after %d", 1);
    EXPECT_EQ(cout_capture.str(), "info 5 text\n");
  }
  EXPECT_EQ(out_.str(), bare_line("After_Info::run", "after 1"));
}

TEST_F(TraceTest, InfoCallbackTakesTheBareFormat) {
  qel::set_info_callback(record_callback);
  Cout_Capture cout_capture;
  qel::trace_info("info %d\n", 7);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].format, "info %d\n");
  EXPECT_EQ(received[0].arg, 7);
  EXPECT_EQ(cout_capture.str(), "");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(TraceTest, LinesFromThreadsAceDidNotStartReachTheRightStreams) {
  qel::set_trace(4, &out_);
  struct Case {
    const char *name;
    bool give_other_stream;  // the thread's log object has another stream
  };
  const Case cases[] = {{"no stream", false}, {"another stream", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    std::ostringstream other;
    std::string tid;
    Cout_Capture cout_capture;
    std::thread thread([&] {
      // Taken inside the thread, since the id differs from the test thread's. The helper puts the
      // old stream back, so the "no stream" case still starts without one. The main thread reads
      // `tid` after join().
      tid = ace_expansion("%t");
      if (c.give_other_stream) ACE_Log_Msg::instance()->msg_ostream(&other);
      scoped_function(0, 3);
      // The INFO line sits between two trace lines because it redirects this thread's log object.
      // The second trace line must find its way back to `out_`.
      qel::trace_info("info from thread\n");
      scoped_function(0, 4);
    });
    thread.join();
    const std::string head = "QEL  :" + tid + ">\t" + field("Scope_Test::run") + " -> ";
    EXPECT_EQ(out_.str(), head + "ENTERING\n" + head + "value 3\n" + head + "ENTERING\n" + head +
                              "value 4\n");
    EXPECT_EQ(cout_capture.str(), "info from thread\n");
    EXPECT_EQ(other.str(), "");
  }
}

TEST_F(TraceTest, SetTraceWithTheCurrentStreamChangesOnlyTheLevel) {
  std::ostringstream other;
  ACE_Log_Msg *log = ACE_Log_Msg::instance();
  // `other` acts as a marker: if set_trace redid the stream set-up although the stream is
  // unchanged, the marker would be replaced and the check below would fail.
  log->msg_ostream(&other);
  qel::set_trace(3, &out_);
  EXPECT_EQ(qel::trace_level.load(), 3);
  EXPECT_EQ(qel::trace_stream.load(), &out_);
  EXPECT_FALSE(qel::trace_show_pid.load());
  EXPECT_TRUE(qel::trace_show_thread.load());
  EXPECT_EQ(log->msg_ostream(), &other);

  std::ostringstream next;
  qel::set_trace(2, &next);
  EXPECT_EQ(qel::trace_stream.load(), &next);
  EXPECT_EQ(log->msg_ostream(), &next);
  qel::set_trace(2, &out_);

  // `out_` is the current stream again at this point, so the checks show that set_trace_level
  // changes the level and also moves the output to standard output.
  qel::set_trace_level(1);
  EXPECT_EQ(qel::trace_level.load(), 1);
  EXPECT_EQ(qel::trace_stream.load(), &std::cout);
}

TEST_F(TraceTest, AceAddsNothingToALine) {
  const u_long flags = ACE_Log_Msg::instance()->flags();
  // The verbose flags would put ACE's own text before a line, and STDERR would send a second copy
  // to standard error; either would break the byte-for-byte comparisons.
  EXPECT_EQ(flags & (ACE_Log_Msg::VERBOSE | ACE_Log_Msg::VERBOSE_LITE | ACE_Log_Msg::STDERR), 0u);
  EXPECT_NE(flags & ACE_Log_Msg::OSTREAM, 0u);
}

// Counts what the level-2 callback receives from several threads at once.
std::atomic<int> callback_lines{0};
void counting_callback(const char *, va_list) { callback_lines.fetch_add(1); }

TEST_F(TraceTest, SettingsMayChangeWhileThreadsPrint) {
  qel::set_trace(2, &out_);
  callback_lines = 0;
  const int kThreads = 4;
  const int kLines = 200;
  std::atomic<bool> done{false};
  // The first four rounds already go through all four combinations of process id and thread id,
  // while the level-2 callback is switched on and off every other round.
  std::thread toggler([&] {
    for (int i = 0; !done.load(); ++i) {
      qel::set_trace_pid(i % 2 == 0);
      qel::set_trace_thread(i % 3 != 0);
      qel::set_level2_callback(i % 2 == 0 ? counting_callback : nullptr);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> printers;
  for (int t = 0; t < kThreads; ++t) {
    printers.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) {
        print_line("Printer::run()", 1, "one %d", i);
        print_line("Printer::run()", 2, "two %d", i);
      }
    });
  }
  // The printers are joined first so that the settings keep changing until the last line is out.
  // `done` must be set before toggler.join(), or that join would wait forever.
  for (auto &printer : printers) printer.join();
  done = true;
  toggler.join();

  // The string stream has no lock of its own, so it is read only after every thread has been
  // joined.
  std::istringstream lines(out_.str());
  std::string line;
  int ones = 0;
  int twos = 0;
  while (std::getline(lines, line)) {
    // A line that began in the middle of another would not start with this tag. The counts below
    // search from ">\t" on, because the ids before it vary with the toggled settings.
    ASSERT_EQ(line.compare(0, 5, "QEL  "), 0) << line;
    if (line.find(">\t" + field("Printer::run") + " -> one ") != std::string::npos) ++ones;
    if (line.find(">\t" + field("Printer::run") + " -> two ") != std::string::npos) ++twos;
  }
  EXPECT_EQ(ones, kThreads * kLines);
  // A level-2 line goes either to the stream or to the callback, so only the sum is fixed: 500
  // printed and 300 counted would make the required 800. Level 1 has no callback, so all 800 of
  // its lines must be in the stream.
  EXPECT_EQ(twos + callback_lines.load(), kThreads * kLines);
}

// Runs in a fresh process: its first line, printed without any set_trace,
// must appear once on standard output and not on standard error.
void first_line_without_set_trace(bool info) {
  // Must be read before the first trace call. STDERR still being set here shows that the library's
  // set-up has not run yet in this process.
  const u_long before = ACE_Log_Msg::instance()->flags();
  std::string printed;
  {
    Cout_Capture cout_capture;
    if (info) {
      qel::trace_info("first info %d\n", 1);
    } else {
      print_line("First_Line::run()", 0, "first %d", 1);
    }
    printed = cout_capture.str();
  }
  const u_long after = ACE_Log_Msg::instance()->flags();
  // A trace line's head holds a thread id that is not known here, so only the end of the text is
  // compared.
  const std::string tail = info ? "first info 1\n" : ">\t" + field("First_Line::run") + " -> first 1\n";
  // The size test comes before the subtraction, which would wrap for a shorter text. Finding the
  // first newline at the last position proves that exactly one line was printed.
  const bool ok = (before & ACE_Log_Msg::STDERR) && !(after & ACE_Log_Msg::STDERR) &&
                  (after & ACE_Log_Msg::OSTREAM) && printed.size() >= tail.size() &&
                  printed.compare(printed.size() - tail.size(), tail.size(), tail) == 0 &&
                  printed.find('\n') == printed.size() - 1;
  // _Exit does not promise to flush stdio buffers, so pending output is written out first. The
  // exit code is how the result reaches the parent test.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}

TEST(TraceSetupTest, FirstLineOfAProcessGoesOnceToStandardOutput) {
  // The "threadsafe" style runs the test binary anew for the child, so ACE's flags are untouched
  // there. A plain fork would inherit whatever set-up earlier tests had done.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, so "^$" demands that nothing was
  // written there.
  EXPECT_EXIT(first_line_without_set_trace(false), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(first_line_without_set_trace(true), ::testing::ExitedWithCode(0), "^$");
}

TEST(ErrorTextTest, SameNumberGivesSamePointerAndTheRuntimeText) {
  const char *first = qel::error_text(EINVAL);
  // EXPECT_EQ on two char pointers compares addresses, not text, which shows that the cached
  // string is returned; the STR variants compare the contents.
  EXPECT_EQ(qel::error_text(EINVAL), first);
  EXPECT_STREQ(first, std::strerror(EINVAL));
  EXPECT_STRNE(qel::error_text(ENOENT), first);

  // A number without an error of its own must be cached as well: its second lookup below has to
  // return the same address.
  const char *unknown = qel::error_text(123456);
  EXPECT_STREQ(unknown, "Unknown error 123456");
  EXPECT_EQ(qel::error_text(123456), unknown);

  errno = EINVAL;
  EXPECT_EQ(qel::last_error_text(), first);
}

// Runs in a fresh process, so the racing calls are the process's first.
void racing_first_error_text_calls() {
  const int kThreads = 8;
  // Each thread writes only its own slot, and the slots are read after the joins, so the array
  // needs no lock.
  const char *seen[kThreads] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The threads spin
    // on `go` until all have been created, so that their first calls overlap as much as possible.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      seen[t] = qel::error_text(ECONNRESET);
    });
  }
  go = true;
  for (auto &thread : threads) thread.join();
  bool ok = std::strcmp(seen[0], std::strerror(ECONNRESET)) == 0;
  // Comparing pointers, not text, catches two racing threads that each stored and returned a copy
  // of their own.
  for (int t = 0; t < kThreads; ++t) ok = ok && seen[t] == seen[0];
  std::_Exit(ok ? 0 : 1);
}

TEST(ErrorTextTest, RacingFirstCallsAgreeOnOneText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(racing_first_error_text_calls(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
