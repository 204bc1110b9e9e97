#include "py_qel/log_file.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ace/Guard_T.h"
#include "py_qel/file_names.h"
#include "py_qel/output.h"
#include "py_qel/string_utils.h"
#include "py_qel/time_utils.h"

namespace py_qel {

namespace {

// The open log file, or null. Read without the mutex for the quick "no log
// open" test; every use of the stream re-reads it under log_file_mutex, and
// it is changed only under that mutex.
std::atomic<std::FILE *> log_file{nullptr};

// The name of the log file last opened or tried. Guarded by log_file_mutex.
std::string log_file_name;

const char kErrorPrefix[] = "%% LogFile Error: ";

// At most this many characters of a text are used when the caller's length
// is smaller.
constexpr int kMinCopyLength = 132;

constexpr std::size_t kTextColumns = static_cast<std::size_t>(kLogTextColumns);
constexpr std::size_t kLineLength = static_cast<std::size_t>(kLogLineLength);
constexpr std::size_t kStampColumn = 108;
constexpr std::size_t kStampLength = 20;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes one log line of at most 106 characters of text. A line that finds
// the log closed meanwhile is dropped with 0. A short write closes the log
// and prints the error line (which no longer reaches the file); result 1.
int write_one_line(const std::string &text) {
  char line[kLineLength];
  std::memset(line, ' ', sizeof line);
  std::memcpy(line, text.data(), text.size() < kTextColumns ? text.size() : kTextColumns);
  line[106] = '%';
  line[107] = '%';
  const std::string stamp = time_stamp();
  std::memcpy(line + kStampColumn, stamp.data(),
              stamp.size() < kStampLength ? stamp.size() : kStampLength);
  line[kLineLength - 1] = '\n';

  std::size_t count = 0;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(log_file_mutex);
    std::FILE *f = log_file.load();
    if (f == nullptr) return 0;
    count = std::fwrite(line, 1, sizeof line, f);
    if (count == sizeof line) return 0;
    // Logging stops here; the stream is closed so that it is not lost.
    log_file.store(nullptr);
    std::fclose(f);
  }
  print_error((kErrorPrefix + number_to_string(static_cast<unsigned long>(count), 1, 10, ' ', -1) +
               " Characters Written Instead of " + "133")
                  .c_str());
  return 1;
}

// Writes the text `head` followed by text[pos, end) (which holds no newline)
// as lines of at most 106 characters. Each continuation after a cut starts
// with the lower-cased first character and '$' when the second character of
// the text being cut is '$'.
int write_wrapped(std::string head, const std::string &text, std::size_t pos, std::size_t end) {
  int result = 0;
  while (head.size() + (end - pos) > kTextColumns) {
    const std::size_t taken = kTextColumns - head.size();
    const char c0 = head.empty() ? text[pos] : head[0];
    const char c1 = head.size() >= 2 ? head[1] : text[pos + 1 - head.size()];
    if (write_one_line(head + text.substr(pos, taken)) != 0) result = 1;
    pos += taken;
    head.clear();
    if (c1 == '$') {
      head += ascii_lower(c0);
      head += '$';
    }
  }
  if (write_one_line(head + text.substr(pos, end - pos)) != 0) result = 1;
  return result;
}

}  // namespace

namespace internal {

int open_log_file_named(const std::string &name) {
  std::FILE *previous = nullptr;
  std::FILE *f = nullptr;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(log_file_mutex);
    log_file_name = name;
    f = std::fopen(name.c_str(), "w+");
    previous = log_file.exchange(f);
    if (previous != nullptr) std::fclose(previous);
  }
  if (f == nullptr) {
    print_error((kErrorPrefix + ("Could not open <" + name + ">")).c_str());
    return 1;
  }
  print_message(("%% Log File opened <" + name + ">").c_str());
  return 0;
}

}  // namespace internal

int open_log_file() {
  close_log_file();
  return internal::open_log_file_named(make_log_file_name());
}

std::string make_log_file_name() {
  std::string name = "Vantor_Node_" + date_string() + "_" + "V2_0_C" + ".LOG";
  make_unique_file_name(name);
  return name;
}

int flush_log_file() {
  if (log_file.load() == nullptr) return 0;
  bool failed = false;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(log_file_mutex);
    std::FILE *f = log_file.load();
    failed = f != nullptr && std::fflush(f) != 0;
  }
  if (!failed) return 0;
  print_error((kErrorPrefix + std::string("Could not Flush to Log File")).c_str());
  return 1;
}

int close_log_file() {
  if (log_file.load() == nullptr) return 0;
  flush_log_file();
  std::FILE *f = nullptr;
  bool failed = false;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(log_file_mutex);
    f = log_file.exchange(nullptr);
    failed = f != nullptr && std::fclose(f) != 0;
  }
  if (f == nullptr) return 0;  // closed meanwhile by another thread
  if (failed) {
    print_error((kErrorPrefix + std::string("The LogFile didn't Close Correctly ")).c_str());
    return 1;
  }
  print_message("LogFile Closed");
  return 0;
}

int write_log_line(const char *text, int len) {
  if (log_file.load() == nullptr) return 0;

  // A private copy of at most max(len, 132) characters, never past the NUL.
  const std::size_t limit = static_cast<std::size_t>(len > kMinCopyLength ? len : kMinCopyLength);
  const std::string copy(text, ::strnlen(text, limit));

  // Every part after a newline is continued with the lower-cased prefix when
  // the text's second character is '$' -- unless the text starts with the
  // newline: its first character is then no prefix to continue with.
  std::string continuation;
  if (copy.size() >= 2 && copy[1] == '$' && copy[0] != '\n') {
    continuation += ascii_lower(copy[0]);
    continuation += '$';
  }

  int result = 0;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t newline = copy.find('\n', start);
    const std::size_t end = newline == std::string::npos ? copy.size() : newline;
    if (write_wrapped(first ? std::string() : continuation, copy, start, end) != 0) result = 1;
    if (newline == std::string::npos) break;
    start = newline + 1;
    first = false;
  }
  return result;
}

}  // namespace py_qel
