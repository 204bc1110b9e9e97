#include "py_qel/output.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "ace/Guard_T.h"
#include "py_qel/log_file.h"
#include "py_qel/output_forward.h"
#include "py_qel/remote_console.h"
#include "tasklane/src/platform.h"

namespace py_qel {

// Defined in one unit so that they are constructed in this order at load.
// They are never destroyed: library threads may still print while the
// process exits, after the ordinary static destructors have run (ACE's
// object manager stops the remaining connections last).
ACE_Thread_Mutex &console_mutex = *new ACE_Thread_Mutex;
ACE_Thread_Mutex &log_file_mutex = *new ACE_Thread_Mutex;
ACE_Thread_Mutex &spare_mutex1 = *new ACE_Thread_Mutex;
ACE_Thread_Mutex &spare_mutex2 = *new ACE_Thread_Mutex;
ACE_Thread_Mutex &spare_mutex3 = *new ACE_Thread_Mutex;
ACE_Thread_Mutex &spare_mutex4 = *new ACE_Thread_Mutex;
ACE_Thread_Mutex &spare_mutex5 = *new ACE_Thread_Mutex;

namespace {

// A forked child gets fresh console and log-file mutexes: its one thread may
// not be the one that held them at the fork (a library thread printing, or a
// Python thread between lock_console_output() and unlock_console_output()).
// Taking them before the fork instead could wait for ever on a Python thread
// that holds one and needs the interpreter lock, which the forking thread
// holds. What they guard are the C streams, which fork keeps usable.
void renew_output_mutexes() {
  new (&console_mutex) ACE_Thread_Mutex;
  new (&log_file_mutex) ACE_Thread_Mutex;
}

[[maybe_unused]] const bool output_fork_handler = platform::at_fork(nullptr, nullptr, &renew_output_mutexes);

}  // namespace

void forward_to_remote_console(const char *line) {
  // The remote console sends `line` to its peer when a console exists;
  // without a console nothing is forwarded. Its result is not looked at.
  remote_console_send(line);
}

namespace {

// Writes one finished line: to standard output under console_mutex, flushed
// at once because standard output is shared with other writers (the Python
// interpreter's own buffered stream) and fully buffered under a pipe; then to
// the log file and the remote console, outside the mutex.
void emit_line(const std::string &line) {
  {
    ACE_Guard<ACE_Thread_Mutex> guard(console_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  const int length = line.size() > static_cast<std::string::size_type>(INT_MAX)
                         ? INT_MAX
                         : static_cast<int>(line.size());
  write_log_line(line.c_str(), length);
  forward_to_remote_console(line.c_str());
}

}  // namespace

int print_message(const char *text, const char *prefix, int maxlen) {
  // A maximum of 0 or less would leave no room for the cut mark.
  if (maxlen < 1) maxlen = 1;

  // Only the prefix's first two characters count (fewer if it is shorter).
  std::string first_prefix = "I$";
  if (prefix != nullptr) first_prefix.assign(prefix, ::strnlen(prefix, 2));
  std::string continuation;
  const bool continued = first_prefix.size() == 2 && first_prefix[1] == '$';
  if (continued) {
    char c = first_prefix[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    continuation.assign(1, c);
    continuation += '$';
  }

  // The maximum counts the whole text, newlines included, before the split.
  // A text that reaches it keeps maxlen - 1 characters and a '?'.
  const std::size_t limit = static_cast<std::size_t>(maxlen);
  const std::size_t length = ::strnlen(text, limit);
  std::string kept;
  if (length >= limit) {
    kept.assign(text, limit - 1);
    kept += '?';
  } else {
    kept.assign(text, length);
  }

  // One line per newline-separated part, in the text's order.
  std::string::size_type start = 0;
  bool first = true;
  for (;;) {
    const std::string::size_type newline = kept.find('\n', start);
    const std::string::size_type end = newline == std::string::npos ? kept.size() : newline;
    std::string line = first ? first_prefix : continuation;
    line.append(kept, start, end - start);
    emit_line(line);
    if (newline == std::string::npos) break;
    start = newline + 1;
    first = false;
  }
  return 0;
}

int print_long_message(const char *text, const char *prefix) {
  return print_message(text, prefix, kMaxLongMessageLength);
}

namespace {

// The common shape of the wrappers: before-hook, print, after-hook.
int print_with_hooks(int (*before)(), const char *text, const char *prefix, int maxlen) {
  const int before_result = before();
  const int print_result = print_message(text, prefix, maxlen);
  const int after_result = after_message_hook();
  return (before_result != 0 || print_result != 0 || after_result != 0) ? 1 : 0;
}

}  // namespace

int print_error(const char *text) {
  return print_with_hooks(error_message_hook, text, "E$", kMaxMessageLength);
}

int print_warning(const char *text) {
  return print_with_hooks(warning_message_hook, text, "W$", kMaxMessageLength);
}

int print_s_message(const char *text) {
  return print_with_hooks(s_message_hook, text, "S$", kMaxMessageLength);
}

int print_m_message(const char *text) {
  return print_with_hooks(m_message_hook, text, "M$", kMaxLongMessageLength);
}

int print_b_message(const char *text) {
  return print_with_hooks(b_message_hook, text, "B$", kMaxMessageLength);
}

int error_message_hook() { return 0; }
int warning_message_hook() { return 0; }
int s_message_hook() { return 0; }
int m_message_hook() { return 0; }
int b_message_hook() { return 0; }
int after_message_hook() { return 0; }
int spare_message_hook1() { return 0; }
int spare_message_hook2() { return 0; }
int spare_message_hook3() { return 0; }

namespace {

int lock(ACE_Thread_Mutex &m) {
  m.acquire();
  return 0;
}

int trylock(ACE_Thread_Mutex &m) { return m.tryacquire() == 0 ? 0 : 1; }

int unlock(ACE_Thread_Mutex &m) {
  m.release();
  return 0;
}

}  // namespace

int lock_console_output() { return lock(console_mutex); }
int trylock_console_output() { return trylock(console_mutex); }
int unlock_console_output() { return unlock(console_mutex); }
int lock_log_file() { return lock(log_file_mutex); }
int trylock_log_file() { return trylock(log_file_mutex); }
int unlock_log_file() { return unlock(log_file_mutex); }
int lock_spare_mutex1() { return lock(spare_mutex1); }
int trylock_spare_mutex1() { return trylock(spare_mutex1); }
int unlock_spare_mutex1() { return unlock(spare_mutex1); }
int lock_spare_mutex2() { return lock(spare_mutex2); }
int trylock_spare_mutex2() { return trylock(spare_mutex2); }
int unlock_spare_mutex2() { return unlock(spare_mutex2); }
int lock_spare_mutex3() { return lock(spare_mutex3); }
int trylock_spare_mutex3() { return trylock(spare_mutex3); }
int unlock_spare_mutex3() { return unlock(spare_mutex3); }
int lock_spare_mutex4() { return lock(spare_mutex4); }
int trylock_spare_mutex4() { return trylock(spare_mutex4); }
int unlock_spare_mutex4() { return unlock(spare_mutex4); }
int lock_spare_mutex5() { return lock(spare_mutex5); }
int trylock_spare_mutex5() { return trylock(spare_mutex5); }
int unlock_spare_mutex5() { return unlock(spare_mutex5); }

}  // namespace py_qel
