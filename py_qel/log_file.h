// The log file of the client/server layer: every printed line copied into a
// text file of 133-character lines (106 columns of text, "%%", the time of
// the write, four blanks, a newline). An embedding program opens and closes
// it; until it is open, writing does nothing.
//
// Thread-safety: any thread may call any function. The stream is guarded by
// log_file_mutex, held only around each single operation on the stream and
// never across a print; the open-file pointer is atomic, so a writer can see
// cheaply that no log is open and re-checks it under the mutex.
#ifndef PY_QEL_LOG_FILE_H_
#define PY_QEL_LOG_FILE_H_

#include <string>

namespace py_qel {

// Width of the text columns and the whole length of a log line.
constexpr int kLogTextColumns = 106;
constexpr int kLogLineLength = 133;

// Closes any open log file, generates a new name (make_log_file_name) and
// opens that file for writing. 0 when open; 1 after the error line when the
// file could not be created. Prints "%% Log File opened <name>" into the
// new log.
int open_log_file();

// "Vantor_Node_" + today's date YYYYMMDD + "_V2_0_C.LOG" + ";" and the first
// version 1..9999 whose file does not exist yet (9999 when all do), in the
// current directory.
std::string make_log_file_name();

// Flushes the open log file. 0 without a log file or on success; 1 after the
// error line when the flush failed (the file stays open).
int flush_log_file();

// Flushes and closes the open log file and prints "LogFile Closed". 0
// without a log file or on success; 1 after the error line when the close
// failed (the file counts as closed all the same).
int close_log_file();

// Writes `text` as log lines: split at newlines and after 106 columns, every
// later part continued with the lower-cased prefix when the text's second
// character is '$'. At most max(len, 132) characters of `text` are used,
// and never more than up to its NUL. 0 when everything was written or no
// log file is open; 1 when a write came up short, which closes the log and
// prints an error line (to the console only).
// Requires: `text` is not null and is NUL-terminated.
int write_log_line(const char *text, int len);

namespace internal {

// The open step of open_log_file for a given file name (tests use it to
// reach files such as /dev/full). open_log_file has closed any earlier log
// before; one that another thread opened meanwhile is closed here silently.
int open_log_file_named(const std::string &name);

}  // namespace internal

}  // namespace py_qel

#endif  // PY_QEL_LOG_FILE_H_
