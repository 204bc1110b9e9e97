// Captures what a test writes to standard output (file descriptor 1), so
// printed lines can be checked byte for byte.
#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace test_util {

// Redirects file descriptor 1 into a temporary file until lines() is called.
// Nothing may print through gtest while a capture is running.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(1);
    ::dup2(::fileno(file_), 1);
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

  // Restores standard output and returns what was written, split at '\n'
  // (a final newline ends the last line; a missing one is noted as "<open>").
  std::vector<std::string> lines() {
    finish();
    std::vector<std::string> out;
    std::string current;
    for (char c : text_) {
      if (c == '\n') {
        out.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    if (!current.empty()) out.push_back(current + "<open>");
    return out;
  }

 private:
  void finish() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
  }

  std::FILE *file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// Points std::cout at a string while alive (INFO lines and the default
// trace stream go to std::cout).
class Cout_Capture {
 public:
  Cout_Capture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  ~Cout_Capture() { std::cout.rdbuf(old_); }
  Cout_Capture(const Cout_Capture &) = delete;
  Cout_Capture &operator=(const Cout_Capture &) = delete;
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf *old_;
};

}  // namespace test_util

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
