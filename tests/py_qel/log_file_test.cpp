/*
 * Checks the log file from opening to closing: its fixed-width lines, the splitting of long texts,
 * versioned names, failures and use by several threads. The log is shared by the whole process:
 * open_log_file sets it, write_log_line and the print functions add to it, and close_log_file ends
 * it. A test therefore opens a file, writes, closes and then reads the file back through
 * log_texts, which checks the columns of each line on the way. The first line read is the opening
 * line, which most tests drop before comparing. Output is captured because opening and closing
 * print lines too.
 */
#include "py_qel/log_file.h"

#include "tests/support/stdout_capture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "py_qel/output.h"
#include "py_qel/time_utils.h"

namespace py_qel {
namespace {

using test_util::StdoutCapture;


using Lines = std::vector<std::string>;

std::string as(std::size_t n) { return std::string(n, 'a'); }

// The file's lines, each with its newline.
Lines read_log(const std::string &path) {
  Lines lines;
  std::FILE *f = std::fopen(path.c_str(), "r");
  // A missing file reads as no lines at all, so callers check for an empty result before they use
  // the first line.
  if (f == nullptr) return lines;
  std::string current;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    current += static_cast<char>(c);
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    }
  }
  // An unterminated tail is kept as a line, so a record cut short fails the width check in
  // log_text instead of vanishing.
  if (!current.empty()) lines.push_back(current);
  std::fclose(f);
  return lines;
}

// Checks the fixed columns of one log line and returns its text (columns
// 0-105 without the padding blanks).
std::string log_text(const std::string &line) {
  static const std::regex kStamp(
      R"(\d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4} \d\d:\d\d:\d\d)");
  // The 133 characters are 106 of text, 2 of "%%", 20 of date and time, 4 blanks and the newline.
  EXPECT_EQ(line.size(), 133u) << line;
  // On a short line the substr calls below could throw, so the function returns a text that
  // matches no expected one.
  if (line.size() != 133u) return "<bad length>";
  EXPECT_EQ(line.substr(106, 2), "%%") << line;
  EXPECT_TRUE(std::regex_match(line.substr(108, 20), kStamp)) << line;
  EXPECT_EQ(line.substr(128, 4), "    ") << line;
  EXPECT_EQ(line[132], '\n');
  std::string text = line.substr(0, 106);
  // For an all-blank text find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // string is erased and the result is empty.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

Lines log_texts(const std::string &path) {
  Lines texts;
  for (const std::string &line : read_log(path)) texts.push_back(log_text(line));
  return texts;
}

// Each test runs in a fresh temporary directory of its own, removed after.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    char dir[] = "/tmp/qel_log_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    {
      StdoutCapture quiet;
      // A test that stopped early may have left its log open, and the next test would then start
      // with it. When no log is open this does nothing.
      close_log_file();
    }
    EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
    remove_tree(dir_);
  }

  // Deletes a directory with all it holds. lstat does not follow symbolic links, so a link to a
  // directory is unlinked and its target stays. Skipping "." and ".." keeps the recursion from
  // looping or climbing out of the tree. Failures are ignored.
  static void remove_tree(const std::string &dir) {
    if (DIR *d = ::opendir(dir.c_str())) {
      while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          remove_tree(path);
        } else {
          ::unlink(path.c_str());
        }
      }
      ::closedir(d);
    }
    ::rmdir(dir.c_str());
  }

  // Counts the names in a directory, leaving out "." and "..". One that cannot be opened counts as
  // 0, like an empty one.
  static std::size_t entries(const std::string &dir) {
    std::size_t n = 0;
    if (DIR *d = ::opendir(dir.c_str())) {
      while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
      }
      ::closedir(d);
    }
    return n;
  }

  std::string saved_cwd_;
  std::string dir_;
};

TEST_F(LogFileTest, WithoutALogFileNothingIsWrittenOrPrinted) {
  int write_result, flush_result, close_result;
  Lines printed;
  {
    StdoutCapture capture;
    write_result = write_log_line("I$text", 6);
    flush_result = flush_log_file();
    close_result = close_log_file();
    printed = capture.lines();
  }
  EXPECT_EQ(write_result, 0);
  EXPECT_EQ(flush_result, 0);
  EXPECT_EQ(close_result, 0);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(entries(dir_), 0u);
}

TEST_F(LogFileTest, LinesHaveTheFixedColumns) {
  Lines printed;
  int open_result, empty_result, text_result, close_result;
  {
    StdoutCapture capture;
    open_result = internal::open_log_file_named("columns.log");
    text_result = write_log_line("I$hello", 7);
    empty_result = write_log_line("", 0);
    close_result = close_log_file();
    printed = capture.lines();
  }
  EXPECT_EQ(open_result, 0);
  EXPECT_EQ(text_result, 0);
  EXPECT_EQ(empty_result, 0);
  EXPECT_EQ(close_result, 0);

  const Lines lines = read_log("columns.log");
  // The opening line, the text, and a blank line: an empty text still takes a full line of its
  // own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 106), "I$%% Log File opened <columns.log>" + std::string(72, ' '));
  EXPECT_EQ(lines[1].substr(0, 106), "I$hello" + std::string(99, ' '));
  EXPECT_EQ(lines[2].substr(0, 106), std::string(106, ' '));
  for (const std::string &line : lines) log_text(line);
  // The opening line is printed too; the closing line no longer reaches the file.
  EXPECT_EQ(printed, (Lines{"I$%% Log File opened <columns.log>", "I$LogFile Closed"}));
}

TEST_F(LogFileTest, SplitsTextsAtNewlinesAndAfter106Columns) {
  struct SplitCase {
    const char *name;
    std::string text;
    int len;  // -1: the text's length
    Lines expected;
  };
  // A text whose second character is '$' has a prefix, and its later lines repeat that prefix with
  // the letter in lower case. The repeated prefix uses up columns: "E$" with 250 letters gives
  // 104, then 104 behind "e$", then the remaining 42. The copied length is at least 132 even for a
  // smaller len, and stops at the text's end: len 10 on 200 characters copies 132, so 106 go on
  // the first line and 26 on the second. A newline in first place is no prefix letter, so "\n$abc"
  // is continued bare.
  const SplitCase cases[] = {
      {"106 characters: one line", "I$" + as(104), -1, {"I$" + as(104)}},
      {"107 characters: two lines", "I$" + as(105), -1, {"I$" + as(104), "i$a"}},
      {"the longest printed line", "I$" + as(155) + "?", -1, {"I$" + as(104), "i$" + as(51) + "?"}},
      {"252 characters: three lines",
       "E$" + as(250),
       -1,
       {"E$" + as(104), "e$" + as(104), "e$" + as(42)}},
      {"no '$': continued bare", "Xy" + as(200), -1, {"Xy" + as(104), as(96)}},
      {"two newlines: three lines", "I$one\ntwo\nthree", -1, {"I$one", "i$two", "i$three"}},
      {"newline without '$'", "ab\ncd", -1, {"ab", "cd"}},
      {"long part after a newline",
       "I$x\n" + as(150),
       -1,
       {"I$x", "i$" + as(104), "i$" + as(46)}},
      {"copy cut at 132 for a smaller len", "I$" + as(198), 10, {"I$" + as(104), "i$" + as(26)}},
      {"copy cut at a larger len", "I$" + as(298), 200, {"I$" + as(104), "i$" + as(94)}},
      {"len beyond the text's end", "I$abc", 1000, {"I$abc"}},
      {"negative len", "I$abc", -5, {"I$abc"}},
      {"empty text", "", 0, {""}},
      {"leading newline before '$'", "\n$abc", -1, {"", "$abc"}},
      {"leading newline before '$' and another newline", "\n$a\nb", -1, {"", "$a", "b"}},
  };
  int n = 0;
  for (const SplitCase &c : cases) {
    const std::string path = "split" + std::to_string(n++) + ".log";
    // Since -1 stands for the text's own length, the negative case in the table uses -5.
    const int len = c.len == -1 ? static_cast<int>(c.text.size()) : c.len;
    int result;
    {
      StdoutCapture quiet;
      internal::open_log_file_named(path);
      result = write_log_line(c.text.c_str(), len);
      close_log_file();
    }
    EXPECT_EQ(result, 0) << c.name;
    Lines texts = log_texts(path);
    // Erasing the first element of an empty vector is undefined, so the test must stop here if
    // nothing was read.
    ASSERT_FALSE(texts.empty()) << c.name;
    texts.erase(texts.begin());  // the opening line
    EXPECT_EQ(texts, c.expected) << c.name;
  }
}

TEST_F(LogFileTest, PrintedLinesReachTheLog) {
  {
    StdoutCapture quiet;
    internal::open_log_file_named("printed.log");
    print_error("one\ntwo");
    print_message(as(200).c_str());
    close_log_file();
  }
  Lines texts = log_texts("printed.log");
  ASSERT_FALSE(texts.empty());
  texts.erase(texts.begin());
  // The cut for printing comes before the split for the log. Of the 200 letters 155 and a '?'
  // remain, and the log breaks them into 104 on the first line and 51 with the '?' on the second.
  EXPECT_EQ(texts, (Lines{"E$one", "e$two", "I$" + as(104), "i$" + as(51) + "?"}));
}

TEST_F(LogFileTest, FlushMakesLinesVisibleBeforeTheClose) {
  int flush_result;
  Lines lines;
  {
    StdoutCapture quiet;
    internal::open_log_file_named("flushed.log");
    write_log_line("I$kept", 6);
    flush_result = flush_log_file();
    // The file has to be read while the log is still open, because closing it would write out the
    // buffered lines as well and hide a flush that did nothing.
    lines = read_log("flushed.log");
    close_log_file();
  }
  EXPECT_EQ(flush_result, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(log_text(lines[1]), "I$kept");
}

TEST_F(LogFileTest, TwoOpensOnOneDayGiveVersions1And2) {
  const std::string base = "Vantor_Node_" + date_string() + "_V2_0_C.LOG";
  // Asking for the name creates no file, so version 1 is still free for the first open below.
  EXPECT_EQ(make_log_file_name(), base + ";1");
  int first, second;
  Lines printed;
  {
    StdoutCapture capture;
    first = open_log_file();
    // Opening a second log closes the first, which is why a closing line is expected between the
    // two opening lines. That closing line appears in neither file.
    second = open_log_file();
    close_log_file();
    printed = capture.lines();
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(log_texts(base + ";1"), Lines{"I$%% Log File opened <" + base + ";1>"});
  EXPECT_EQ(log_texts(base + ";2"), Lines{"I$%% Log File opened <" + base + ";2>"});
  EXPECT_EQ(printed, (Lines{"I$%% Log File opened <" + base + ";1>", "I$LogFile Closed",
                            "I$%% Log File opened <" + base + ";2>", "I$LogFile Closed"}));
  EXPECT_EQ(make_log_file_name(), base + ";3");
}

TEST_F(LogFileTest, FileThatCannotBeCreatedGivesErrorLineAndResult1) {
  // A removed working directory: no file can be created in it, not even by root.
  const std::string gone = dir_ + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // The name is taken before the open so that it can be compared with the one in the error line.
  const std::string name = make_log_file_name();
  int open_result, write_result;
  Lines printed;
  {
    StdoutCapture capture;
    open_result = open_log_file();
    write_result = write_log_line("I$lost", 6);
    printed = capture.lines();
  }
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_EQ(open_result, 1);
  // A failed open leaves no log behind, so the write does nothing and counts as a success.
  EXPECT_EQ(write_result, 0);
  EXPECT_EQ(printed, Lines{"E$%% LogFile Error: Could not open <" + name + ">"});
}

TEST_F(LogFileTest, ShortWriteStopsLoggingWithTheErrorLine) {
  int open_result;
  {
    StdoutCapture quiet;
    // Linux's /dev/full can be opened, but writes to it fail for lack of space. The opening line
    // still succeeds because it only reaches the stream's buffer.
    open_result = internal::open_log_file_named("/dev/full");
  }
  if (open_result != 0) GTEST_SKIP() << "/dev/full cannot be opened here";

  // The stream's buffer takes the first lines; a write that must reach the
  // full device comes up short.
  int attempts = 0;
  int result = 0;
  Lines printed;
  int after_write, after_flush, after_close;
  {
    StdoutCapture capture;
    // The limit ends the loop if the error is never reported. With a 4096-byte buffer, for
    // example, 30 lines take 3990 bytes and the next one no longer fits.
    while (result == 0 && attempts < 10000) {
      result = write_log_line("I$filler", 8);
      ++attempts;
    }
    // The short write has dropped the log, so these three calls behave as if none were open: they
    // return 0 and print nothing, not even the closing line.
    after_write = write_log_line("I$more", 6);
    after_flush = flush_log_file();
    after_close = close_log_file();
    printed = capture.lines();
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(after_write, 0);
  EXPECT_EQ(after_flush, 0);
  EXPECT_EQ(after_close, 0);
  ASSERT_EQ(printed.size(), 1u);  // the error line only; nothing after it
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      printed[0], m, std::regex(R"(E\$%% LogFile Error: (\d+) Characters Written Instead of 133)")))
      << printed[0];
  EXPECT_LT(std::stoi(m[1]), 133);
}

TEST_F(LogFileTest, ConcurrentWritersNeverMixLines) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 200;
  // Thread and counter make each text unique. The longest has 8 + 89 = 97 characters, under the
  // 106 columns, so each text gives exactly one line and can be compared whole.
  auto text = [](int t, int i) {
    return "I$" + std::to_string(t) + "-" + std::to_string(i) + "-" +
           std::string(static_cast<std::size_t>(i % 90), static_cast<char>('a' + t));
  };
  {
    StdoutCapture quiet;
    internal::open_log_file_named("concurrent.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &text] {
        for (int i = 0; i < kTexts; ++i) {
          const std::string s = text(t, i);
          write_log_line(s.c_str(), static_cast<int>(s.size()));
        }
      });
    }
    // Flushes run among the writes, so that they too are checked for breaking a line apart.
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) flush_log_file();
    });
    for (std::thread &th : threads) th.join();
    close_log_file();
  }
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) ++expected[text(t, i)];
  }
  Lines texts = log_texts("concurrent.log");
  // 8 * 200 texts and the opening line make 1601.
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kTexts + 1));
  texts.erase(texts.begin());
  std::map<std::string, int> seen;
  for (const std::string &s : texts) ++seen[s];
  // The threads may interleave in any order, so the texts are compared by count. A lost, doubled
  // or mixed line changes a count.
  EXPECT_TRUE(seen == expected);
}

TEST_F(LogFileTest, CloseWhileOthersWriteIsSafe) {
  constexpr int kThreads = 4;
  Lines printed;
  {
    StdoutCapture capture;
    internal::open_log_file_named("closing.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 2000; ++i) write_log_line("I$racing", 8);
      });
    }
    // Gives the writers time to start, so that the close is likely to fall among their writes. How
    // many lines get in is left open, and the checks below accept any number.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    close_log_file();
    for (std::thread &th : threads) th.join();
    printed = capture.lines();
  }
  // Writers that come after the close print nothing, so the closing line stays last.
  EXPECT_EQ(printed.back(), "I$LogFile Closed");
  const Lines texts = log_texts("closing.log");
  ASSERT_FALSE(texts.empty());
  // Starts at 1 to pass over the opening line. A line cut off by the close would already have
  // failed the width check in log_texts.
  for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], "I$racing");
}

}  // namespace
}  // namespace py_qel
