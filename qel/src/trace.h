// The library's trace facility: a scope record per function that prints an
// "ENTERING" line at level 4, level lines through ACE's logging (or through
// per-level callbacks a program installs), INFO lines without prefix, and a
// cache of system error texts.
//
// Thread-safety: any thread may open scopes and print. The settings and the
// callback slots are atomics read without a lock on every line; the error-text
// cache has an innermost mutex of its own.
#ifndef QEL_SRC_TRACE_H_
#define QEL_SRC_TRACE_H_

#include <atomic>
#include <cstdarg>
#include <iosfwd>
#include <string>

namespace qel {

// Receives the format of one line and its arguments.
typedef void (*Trace_Callback)(const char *format, va_list args);

// Global trace settings, read without a lock by every printing thread.
extern std::atomic<int> trace_level;             // lines up to this level print; 0 at start
extern std::atomic<bool> trace_show_pid;         // prefix carries ":%P"; false at start
extern std::atomic<bool> trace_show_thread;      // prefix carries ":%t"; true at start
extern std::atomic<std::ostream *> trace_stream;  // stream given to ACE; standard output

// True when a line of `level` would print. The first thing every line tests.
inline bool trace_enabled(int level) {
  return trace_level.load(std::memory_order_relaxed) >= level;
}

// One function's trace scope. Lives on the stack of the function that opens
// it; owns none of its texts (they are literals).
class Trace {
 public:
  // Opens the scope; prints "ENTERING" when the trace level is `level` or more.
  Trace(const char *file, int line, const char *tag, const char *signature, int level)
      : level(level), line(line), signature(signature), tag(tag), file(file) {
    if (trace_enabled(level)) enter();
  }
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  // Sets the file, line and level of the next line.
  void set(const char *file_name, int line_no, int new_level) {
    file = file_name;
    line = line_no;
    level = new_level;
  }

  // The prefixed format for `text`: tag, ids, ">\t", the function name in 25
  // columns, " -> ", the text and a line end.
  std::string prefix(const char *text) const;

  // Prints one line at the record's level, with ACE logging directives.
  void print(const char *format, ...);

  int level;
  int line;
  const char *signature;
  const char *tag;
  const char *file;

 private:
  void enter();
};

// Prints one line without prefix, whatever the trace level.
void trace_info(const char *format, ...);

void set_trace(int level, std::ostream *stream);
void init_trace(int level, std::ostream *stream, bool show_pid, bool show_thread);
void set_trace_level(int level);
void set_trace_pid(bool show);
void set_trace_thread(bool show);

void set_info_callback(Trace_Callback cb);
void set_level0_callback(Trace_Callback cb);
void set_level1_callback(Trace_Callback cb);
void set_level2_callback(Trace_Callback cb);
void set_level3_callback(Trace_Callback cb);
void set_entry_callback(Trace_Callback cb);
void call_entry_callback(const char *format, ...);

// The cached text of a system error number; valid until the process ends.
const char *error_text(int errnum);
// error_text(ACE_OS::last_error()).
const char *last_error_text();

// For the fork handlers only (fork_locks.h): take the trace lock, which every
// line written through ACE's log takes, then the error-text lock, so that no
// other thread holds them while the process forks; and give both back after
// the fork, in the parent and in the child alike.
void trace_fork_prepare();
void trace_fork_release();

}  // namespace qel

// Opens the calling function's trace scope at level 4 ("ENTERING").
#define QEL_TRACE(signature) ::qel::Trace qel_trace_(__FILE__, __LINE__, "QEL", signature, 4)

// Prints a line at `lvl` through the scope opened by QEL_TRACE. The level
// test comes first, so a line above the trace level costs one comparison and
// its arguments are not evaluated.
//
// Formats are ACE_Log_Msg's, not printf's: "%u" reads an unsigned int, so
// pass `unsigned` (a size_t is cut); "%x" reads an unsigned int too, so cut an
// address to its low 32 bits or print it whole with ACE's pointer directive
// "%@"; never write "%l": it is ACE's line-number directive, so "%lu" and
// "%lx" consume no argument and every later directive reads the wrong one.
#define QEL_PRINT(lvl, ...)                              \
  do {                                                   \
    if (::qel::trace_enabled(lvl)) {                     \
      qel_trace_.set(__FILE__, __LINE__, (lvl));         \
      qel_trace_.print(__VA_ARGS__);                     \
    }                                                    \
  } while (0)

#endif  // QEL_SRC_TRACE_H_
