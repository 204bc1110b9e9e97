/*
 * Checks the file-name helpers: expanding a leading %VARIABLE%, finding a file's absolute path,
 * choosing a free version number and reading the two numbers in a name. The tests are mostly
 * tables of cases that compare the result code, the output buffer and the printed lines together.
 * Tests that touch the disk change into a temporary directory, so relative names resolve there,
 * and the fixture changes back before it removes the directory. The environment and the working
 * directory belong to the whole process, so each fixture puts back what its tests changed.
 */
#include "py_qel/file_names.h"

#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace py_qel {
namespace {

using test_util::StdoutCapture;


using Lines = std::vector<std::string>;

// Sets the test's environment variables and removes them again.
class ExpandEnvFileNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOGDIR", "/x/logs", 1);
    ::setenv("QEL_EMPTY_DIR", "", 1);
    ::setenv("QEL_TRAILING_DIR", "/x/logs/", 1);
    ::unsetenv("QEL_UNDEFINED_DIR");
  }
  void TearDown() override {
    ::unsetenv("LOGDIR");
    ::unsetenv("QEL_EMPTY_DIR");
    ::unsetenv("QEL_TRAILING_DIR");
    ::unsetenv("QEL_LONG_DIR");
  }
};

struct ExpandCase {
  std::string in;
  int result;
  std::string out;
  Lines printed;
};

// Runs each case on a fresh buffer. The '#' filling has no terminator, so a call that leaves the
// buffer unwritten or unterminated cannot pass by luck. The capture has a block of its own to keep
// gtest's failure messages out of it.
void check_expansions(const std::vector<ExpandCase> &cases) {
  for (const ExpandCase &c : cases) {
    char out[kFileNameBufferSize];
    std::memset(out, '#', sizeof out);
    int result;
    Lines printed;
    {
      StdoutCapture capture;
      result = expand_env_file_name(c.in.c_str(), out);
      printed = capture.lines();
    }
    EXPECT_EQ(result, c.result) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
    EXPECT_EQ(printed, c.printed) << c.in;
  }
}

TEST_F(ExpandEnvFileNameTest, ExpandsALeadingVariable) {
  // The variable's name is looked up in upper case, and a '/' is put between value and rest unless
  // the rest is empty or already starts with one. So "%logdir%run.log" becomes "/x/logs" + "/" +
  // "run.log", while "%LOGDIR%" alone gains nothing.
  check_expansions({
      {"%logdir%run.log", 0, "/x/logs/run.log", {}},
      {"%LOGDIR%/run.log", 0, "/x/logs/run.log", {}},
      {"%LOGDIR%", 0, "/x/logs", {}},
      {"%LoGdIr%sub/run.log", 0, "/x/logs/sub/run.log", {}},
      // A backslash is an ordinary character of a name.
      {"%LOGDIR%\\run.log", 0, "/x/logs/\\run.log", {}},
      {"%QEL_EMPTY_DIR%x", 0, "/x", {}},
      // Only the rest's first character is looked at.
      {"%QEL_TRAILING_DIR%run.log", 0, "/x/logs//run.log", {}},
      {"%QEL_TRAILING_DIR%/run.log", 0, "/x/logs//run.log", {}},
      {"run.log", 0, "run.log", {}},
      {"", 0, "", {}},
  });
}

TEST_F(ExpandEnvFileNameTest, ReportsIllegalSyntaxAndUndefinedVariables) {
  const auto illegal = [](const std::string &name) {
    return Lines{"E$Illegal Syntax for Environment Variable in <" + name + ">"};
  };
  // A legal name has either no '%' or exactly two, the first at the very start and at least one
  // character between them. On an error the result is 1 and the buffer holds the name as given.
  // The message for an undefined variable shows the upper-case form that was looked up, next to
  // the untouched input.
  check_expansions({
      {"%LOGDIR", 1, "%LOGDIR", illegal("%LOGDIR")},
      {"%%run.log", 1, "%%run.log", illegal("%%run.log")},
      {"run%1.log", 1, "run%1.log", illegal("run%1.log")},
      {"%LOGDIR%a%b", 1, "%LOGDIR%a%b", illegal("%LOGDIR%a%b")},
      {"%", 1, "%", illegal("%")},
      {"%qel_undefined_dir%x",
       1,
       "%qel_undefined_dir%x",
       {"E$Undefined Environment Variable <QEL_UNDEFINED_DIR> Used in <%qel_undefined_dir%x>"}},
  });
}

TEST_F(ExpandEnvFileNameTest, RefusesNamesAndExpansionsLongerThan255) {
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const std::string name_huge(100000, 'n');
  // A name or expansion of 255 characters fits; one more is refused.
  ::setenv("QEL_LONG_DIR", std::string(250, 'v').c_str(), 1);
  // The value has 250 characters: with '/' and "abcd" that makes 255, which fits, and "abcde"
  // makes 256. The refused expansion falls back to the short unexpanded name.
  check_expansions({
      {name255, 0, name255, {}},
      {"%QEL_LONG_DIR%abcd", 0, std::string(250, 'v') + "/abcd", {}},
      {"%QEL_LONG_DIR%abcde",
       1,
       "%QEL_LONG_DIR%abcde",
       {"E$Expanded File Name longer than 255 Characters <%QEL_LONG_DIR%abcde>"}},
  });

  // Here the input itself is too long to be copied back, so the buffer becomes an empty string
  // instead of the unexpanded name.
  for (const std::string *in : {&name256, &name_huge}) {
    char out[kFileNameBufferSize];
    int result;
    Lines printed;
    {
      StdoutCapture capture;
      result = expand_env_file_name(in->c_str(), out);
      printed = capture.lines();
    }
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(printed.size(), 1u);
    // The error line is cut at 156 characters like every other.
    const std::string start = "E$File Name longer than 255 Characters <";
    EXPECT_EQ(printed[0].substr(0, start.size()), start);
    // The two characters of "E$" come on top of the 156.
    EXPECT_EQ(printed[0].size(), 158u);
  }

  // A value far beyond the buffer is refused as well.
  ::setenv("QEL_LONG_DIR", std::string(100000, 'v').c_str(), 1);
  char out[kFileNameBufferSize];
  int result;
  {
    StdoutCapture quiet;
    result = expand_env_file_name("%QEL_LONG_DIR%x", out);
  }
  EXPECT_EQ(result, 1);
  EXPECT_STREQ(out, "%QEL_LONG_DIR%x");
}

// Tests that need files run in a temporary directory of their own.
class FileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    char dir[] = "/tmp/qel_file_names_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // /tmp may be a symbolic link, while absolute paths found from the working directory come out
    // resolved. The expected paths must therefore start from the resolved directory.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir, real), nullptr);
    dir_ = real;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
    for (const std::string &f : created_) ::unlink((dir_ + "/" + f).c_str());
    ::rmdir((dir_ + "/sub").c_str());
    // rmdir succeeds only on an empty directory, so this also catches a file that a test left
    // behind unrecorded. The unlink results above are ignored because a test may have removed its
    // files already.
    EXPECT_EQ(::rmdir(dir_.c_str()), 0);
    ::unsetenv("QEL_FIND_DIR");
  }

  // Creates an empty file in the working directory and records it for TearDown. The name must be
  // relative, since TearDown puts dir_ in front of it.
  void create(const std::string &name) {
    std::FILE *f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    std::fclose(f);
    created_.push_back(name);
  }

  std::string saved_cwd_;
  std::string dir_;
  std::vector<std::string> created_;
};

TEST_F(FileDirTest, FindFileGivesTheAbsolutePathOfAnExistingName) {
  create("present.txt");
  ASSERT_EQ(::mkdir("sub", 0700), 0);
  ::setenv("QEL_FIND_DIR", dir_.c_str(), 1);
  struct FindCase {
    const char *name;
    int result;
    std::string out;
  };
  // The result tells only whether the expansion worked. A missing file also gives 0, so a caller
  // has to look for an empty path to notice it. Directories count as found.
  const FindCase cases[] = {
      {"present.txt", 0, dir_ + "/present.txt"},
      {"./sub/../present.txt", 0, dir_ + "/present.txt"},
      {"sub", 0, dir_ + "/sub"},
      {"%qel_find_dir%present.txt", 0, dir_ + "/present.txt"},
      {"missing.txt", 0, ""},
      {"", 0, ""},
      // An expansion error: the unexpanded name is looked for.
      {"%QEL_FIND_DIR", 1, ""},
  };
  for (const FindCase &c : cases) {
    char out[kFullPathBufferSize];
    std::memset(out, '#', sizeof out);
    int result;
    {
      StdoutCapture quiet;
      result = find_file(c.name, out);
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(std::string(out), c.out) << c.name;
  }
}

TEST_F(FileDirTest, MakeUniqueFileNameTakesTheFirstFreeVersion) {
  struct UniqueCase {
    std::vector<int> present;
    std::string expected;
  };
  const UniqueCase cases[] = {
      {{}, "base;1"},
      {{1, 2, 3}, "base;4"},
      {{1, 3}, "base;2"},
      {{2}, "base;1"},
  };
  // The lowest gap wins, not the highest number plus one: with 1 and 3 present the answer is 2.
  // Each case removes its files again, or they would count as taken in the next one.
  for (const UniqueCase &c : cases) {
    for (int n : c.present) create("base;" + std::to_string(n));
    std::string name = "base";
    make_unique_file_name(name);
    EXPECT_EQ(name, c.expected);
    for (int n : c.present) ::unlink(("base;" + std::to_string(n)).c_str());
  }
}

TEST_F(FileDirTest, MakeUniqueFileNameSettlesOn9999WhenAllExist) {
  for (int n = 1; n <= 9999; ++n) {
    const std::string name = "all;" + std::to_string(n);
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    created_.push_back(name);
  }
  std::string name = "all";
  make_unique_file_name(name);
  // The search ends here although this file exists, so the chosen name alone does not prove that
  // the file is new.
  EXPECT_EQ(name, "all;9999");
}

TEST(ParseFileNameNumbersTest, ReadsTheNumbersBetweenTheLastUnderscores) {
  struct NumberCase {
    const char *name;
    unsigned first;
    unsigned second;
  };
  // The last dot ends the second number's field and the last two underscores start the fields. The
  // result keeps the low 8 bits: 300 - 256 = 44, and 0k1 reads as 1000, which leaves 1000 - 3 *
  // 256 = 232.
  const NumberCase cases[] = {
      {"scan_12_7.dat", 12, 7},
      {"run_3_0x10.dat", 3, 16},
      {"a_b_300_1.x", 44, 1},  // low 8 bits of 300
      {"dir.d/x_0b11_0k1.y.z", 3, 232},  // last dot; 1000 & 0xff
      {"_1_2.", 1, 2},
  };
  for (const NumberCase &c : cases) {
    unsigned char first = 0xAA, second = 0xAA;
    int result;
    Lines printed;
    {
      StdoutCapture capture;
      result = parse_file_name_numbers(c.name, &first, &second);
      printed = capture.lines();
    }
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(second, c.second) << c.name;
    EXPECT_TRUE(printed.empty()) << c.name;
  }
}

TEST(ParseFileNameNumbersTest, ReportsMissingDotAndUnderscores) {
  struct ErrorCase {
    std::string name;
    std::string line;
  };
  // The last name has its dot and both underscores, so its length alone is at fault. Its line is
  // cut to 157 characters plus '?', 158 in all.
  const ErrorCase cases[] = {
      {"x_1_2", "E$Failed locating dot in file name <x_1_2>"},
      {"x.dat", "E$Failed locating last underscore in file name <x.dat>"},
      {"x_2.dat", "E$Failed locating next to last underscore in file name <x_2.dat>"},
      {"_2.dat", "E$Failed locating next to last underscore in file name <_2.dat>"},
      {"a_1_2" + std::string(300, 'b') + ".dat",
       ("E$File Name longer than 255 Characters <a_1_2" + std::string(300, 'b')).substr(0, 157) +
           "?"},
  };
  for (const ErrorCase &c : cases) {
    // The preset 0xAA shows that a failed call leaves both outputs untouched.
    unsigned char first = 0xAA, second = 0xAA;
    int result;
    Lines printed;
    {
      StdoutCapture capture;
      result = parse_file_name_numbers(c.name.c_str(), &first, &second);
      printed = capture.lines();
    }
    EXPECT_EQ(result, 1) << c.name;
    EXPECT_EQ(first, 0xAA) << c.name;
    EXPECT_EQ(second, 0xAA) << c.name;
    EXPECT_EQ(printed, Lines{c.line}) << c.name;
  }
}

}  // namespace
}  // namespace py_qel
