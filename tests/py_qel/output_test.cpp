/*
 * Checks the exact lines that the print functions write to standard output, and the return values
 * of the lock, trylock and unlock functions of seven mutexes. A printing test opens a
 * StdoutCapture, calls the function under test, reads the lines while the capture is alive and
 * compares them with an expected list. The table tests leave the capture's scope before they
 * compare, so their failure messages are not written into it. The tests at the end use threads to
 * show that a print waits for the console mutex and that lines printed at the same time stay
 * whole.
 */
#include "py_qel/output.h"

#include "tests/support/stdout_capture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace py_qel {
namespace {

using test_util::StdoutCapture;

using Lines = std::vector<std::string>;

// One row of the table: text, prefix and maxlen are passed to print_message as they stand, and a
// null prefix is expected to give "I$" lines.
struct PrintCase {
  const char *name;
  std::string text;
  const char *prefix;
  int maxlen;
  Lines expected;
};

std::string xs(std::size_t n) { return std::string(n, 'x'); }

// A text of maxlen or more characters keeps its first maxlen - 1 and gets a '?', and this happens
// before the split at newlines. With maximum 4, "ab\ncd" becomes "ab\n?", hence the second line
// "i$?"; with maximum 3 it becomes "ab?" and stays one line.
TEST(PrintMessageTest, WritesPrefixedCutAndSplitLines) {
  const PrintCase cases[] = {
      {"short text, default prefix", "abc", nullptr, 156, {"I$abc"}},
      {"empty text", "", nullptr, 156, {"I$"}},
      {"155 characters stay whole", xs(155), nullptr, 156, {"I$" + xs(155)}},
      {"156 characters are cut with '?'", xs(156), nullptr, 156, {"I$" + xs(155) + "?"}},
      {"longer texts are cut the same way", xs(400), nullptr, 156, {"I$" + xs(155) + "?"}},
      {"only two prefix characters count", "abc", "E$xyz", 156, {"E$abc"}},
      {"leading newline", "\nabc", nullptr, 156, {"I$", "i$abc"}},
      {"trailing newline", "abc\n", nullptr, 156, {"I$abc", "i$"}},
      {"continuation of W$", "a\nb", "W$", 156, {"W$a", "w$b"}},
      {"non-letter first character stays", "a\nb", "7$", 156, {"7$a", "7$b"}},
      {"lower-case prefix stays", "a\nb", "q$", 156, {"q$a", "q$b"}},
      {"prefix without '$' continues bare", "a\nb\nc", "XY", 156, {"XYa", "b", "c"}},
      {"maximum counts newlines before the split", "ab\ncd", nullptr, 4, {"I$ab", "i$?"}},
      {"newline behind the cut is lost", "ab\ncd", nullptr, 3, {"I$ab?"}},
      {"maximum 1 keeps only the mark", "abc", nullptr, 1, {"I$?"}},
      {"maximum 0 counts as 1", "abc", nullptr, 0, {"I$?"}},
      {"negative maximum counts as 1", "abc", nullptr, -7, {"I$?"}},
      {"empty text with maximum 0", "", nullptr, 0, {"I$"}},
  };
  for (const PrintCase &c : cases) {
    Lines got;
    int result;
    {
      StdoutCapture capture;
      result = print_message(c.text.c_str(), c.prefix, c.maxlen);
      got = capture.lines();
    }
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The limit covers the text and not the prefix: 2 prefix characters, 155 kept characters and the
// mark make 158.
TEST(PrintMessageTest, CutLineIsMaxlenPlusTwoCharacters) {
  StdoutCapture capture;
  print_message(xs(156).c_str(), nullptr, 156);
  const Lines got = capture.lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 158u);
  EXPECT_EQ(got[0].back(), '?');
}

TEST(PrintErrorTest, SplitsIntoErrorAndContinuationLines) {
  StdoutCapture capture;
  const int result = print_error("one\ntwo\nthree");
  const Lines got = capture.lines();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got, (Lines{"E$one", "e$two", "e$three"}));
}

// Each wrapper gets one text just below its limit and one exactly at it. For M$ that is 1023
// characters, which stay whole, and 1024, which lose the last one to the '?'.
TEST(PrintWrappersTest, UseTheirPrefixesAndLimits) {
  struct WrapperCase {
    int (*print)(const char *);
    const char *prefix;
    std::size_t limit;
  };
  const WrapperCase cases[] = {
      {print_error, "E$", 156},     {print_warning, "W$", 156}, {print_s_message, "S$", 156},
      {print_m_message, "M$", 1024}, {print_b_message, "B$", 156},
  };
  for (const WrapperCase &c : cases) {
    Lines got;
    int whole_result, cut_result;
    {
      StdoutCapture capture;
      whole_result = c.print(xs(c.limit - 1).c_str());
      cut_result = c.print(xs(c.limit).c_str());
      got = capture.lines();
    }
    EXPECT_EQ(whole_result, 0) << c.prefix;
    EXPECT_EQ(cut_result, 0) << c.prefix;
    EXPECT_EQ(got, (Lines{c.prefix + xs(c.limit - 1), c.prefix + xs(c.limit - 1) + "?"}))
        << c.prefix;
  }
}

TEST(PrintLongMessageTest, KeepsUpTo1023CharactersAndMarksLonger) {
  Lines got;
  {
    StdoutCapture capture;
    print_long_message(xs(1023).c_str(), nullptr);
    print_long_message(xs(1024).c_str(), "E$");
    print_long_message(xs(5000).c_str(), nullptr);
    got = capture.lines();
  }
  EXPECT_EQ(got, (Lines{"I$" + xs(1023), "E$" + xs(1023) + "?", "I$" + xs(1023) + "?"}));
}

TEST(PrintLongMessageTest, PrefixWithoutDollarWritesLaterLinesBare) {
  StdoutCapture capture;
  print_long_message("first\nsecond\nthird", "AB");
  EXPECT_EQ(capture.lines(), (Lines{"ABfirst", "second", "third"}));
}

// A trylock returns 0 when it takes the mutex and 1 when another thread holds it. The attempts run
// on their own threads, so the result does not depend on how a mutex treats a second lock by its
// owner.
TEST(ModuleMutexTest, TrylockReportsAMutexHeldByAnotherThread) {
  struct MutexFns {
    const char *name;
    int (*lock)();
    int (*trylock)();
    int (*unlock)();
  };
  const MutexFns mutexes[] = {
      {"console", lock_console_output, trylock_console_output, unlock_console_output},
      {"log file", lock_log_file, trylock_log_file, unlock_log_file},
      {"spare 1", lock_spare_mutex1, trylock_spare_mutex1, unlock_spare_mutex1},
      {"spare 2", lock_spare_mutex2, trylock_spare_mutex2, unlock_spare_mutex2},
      {"spare 3", lock_spare_mutex3, trylock_spare_mutex3, unlock_spare_mutex3},
      {"spare 4", lock_spare_mutex4, trylock_spare_mutex4, unlock_spare_mutex4},
      {"spare 5", lock_spare_mutex5, trylock_spare_mutex5, unlock_spare_mutex5},
  };
  for (const MutexFns &m : mutexes) {
    ASSERT_EQ(m.lock(), 0) << m.name;
    int other = -1;
    // The join ends the attempt before the unlock below, so it surely ran while the mutex was
    // held, and it makes reading `other` free of a race.
    std::thread([&] { other = m.trylock(); }).join();
    EXPECT_EQ(other, 1) << m.name;
    EXPECT_EQ(m.unlock(), 0) << m.name;

    std::thread([&] {
      other = m.trylock();
      // The thread that took the mutex has to release it itself; a console mutex left locked would
      // block the printing tests that follow.
      if (other == 0) m.unlock();
    }).join();
    EXPECT_EQ(other, 0) << m.name;
  }
}

TEST(ModuleMutexTest, PrintWaitsForTheConsoleMutex) {
  lock_console_output();
  std::atomic<bool> done{false};
  // Starts as true, so the check passes only if the flag was really read as false during the hold.
  bool done_while_held = true;
  Lines got;
  {
    StdoutCapture capture;
    std::thread printer([&] {
      print_message("after unlock");
      done = true;
    });
    // The printer cannot finish its line while the mutex is held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Has to be read before the unlock, since the printer may finish at any moment after it.
    done_while_held = done;
    unlock_console_output();
    printer.join();
    got = capture.lines();
  }
  EXPECT_FALSE(done_while_held);
  EXPECT_EQ(got, Lines{"I$after unlock"});
}

TEST(PrintMessageTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 200;
  // Each thread prints two-line texts (shorter than the 156-character
  // limit) of its own letter; every line must come out whole.
  auto body = [](int t, int i) {
    // Thread 2 with text 45 gives 25 times 'c' and "#45", so a body is unique to its thread and
    // index. The longest has 59 letters and "#199", 63 characters; two of them with the newline
    // make 127, which is below the cut.
    return std::string(20 + (i % 40), static_cast<char>('a' + t)) + "#" + std::to_string(i);
  };
  Lines got;
  {
    StdoutCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &body] {
        for (int i = 0; i < kTexts; ++i) {
          const std::string text = body(t, i) + "\n" + body(t, i);
          print_message(text.c_str());
        }
      });
    }
    for (std::thread &th : threads) th.join();
    got = capture.lines();
  }
  // The order of lines between threads is open, so the lines are compared by how often each
  // occurs. A line mixed from two threads would appear as an unexpected key.
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) {
      ++expected["I$" + body(t, i)];
      ++expected["i$" + body(t, i)];
    }
  }
  std::map<std::string, int> seen;
  for (const std::string &line : got) ++seen[line];
  EXPECT_EQ(got.size(), static_cast<std::size_t>(2 * kThreads * kTexts));
  EXPECT_TRUE(seen == expected);
}

}  // namespace
}  // namespace py_qel
