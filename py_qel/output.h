// Prefixed message output of the client/server layer and the module's global
// mutexes. print_message turns a text into lines with a two-character prefix,
// writes each to standard output, then hands it to the log file and the
// remote console. The mutexes live from the module's load to its unload.
//
// Thread-safety: any thread may print. console_mutex is held only while one
// line goes to standard output (lines never mix; the lines of one text may
// have other threads' lines between them). The module's mutexes are
// innermost: nobody holds one across a print or a call into the library.
#ifndef PY_QEL_OUTPUT_H_
#define PY_QEL_OUTPUT_H_

#include "ace/Thread_Mutex.h"

namespace py_qel {

// The module's global mutexes, constructed at load in this order and never
// destroyed, so that threads printing during process exit find them. console_mutex guards every write of a line
// to standard output; log_file_mutex guards the log file's stream; nothing
// takes the spare ones.
extern ACE_Thread_Mutex &console_mutex;
extern ACE_Thread_Mutex &log_file_mutex;
extern ACE_Thread_Mutex &spare_mutex1;
extern ACE_Thread_Mutex &spare_mutex2;
extern ACE_Thread_Mutex &spare_mutex3;
extern ACE_Thread_Mutex &spare_mutex4;
extern ACE_Thread_Mutex &spare_mutex5;

// The usual maximum text lengths of output lines.
constexpr int kMaxMessageLength = 156;
constexpr int kMaxLongMessageLength = 1024;

// Writes `text` as lines: `prefix` (only its first two characters; null
// means "I$") in front of at most `maxlen` characters of the text, newlines
// included; a text of `maxlen` characters or more keeps maxlen - 1 of them
// and a '?'. The kept text is split at its newlines: the first line carries
// the prefix, every later one the continuation prefix (the prefix's first
// character lower-cased and "$") when the prefix's second character is '$',
// and no prefix otherwise. Each line goes to standard output (flushed at
// once) under console_mutex, then, without its newline and outside the
// mutex, to the log file and to the remote console. A `maxlen` below 1
// counts as 1. Returns 0.
// Requires: `text` is not null and is NUL-terminated.
int print_message(const char *text, const char *prefix = nullptr, int maxlen = kMaxMessageLength);

// print_message(text, prefix, 1024).
int print_long_message(const char *text, const char *prefix = nullptr);

// Each calls its own before-hook, prints the text with its prefix, then
// calls the common after-hook; 1 if any of the three returned non-zero,
// else 0.
int print_error(const char *text);      // "E$", 156
int print_warning(const char *text);    // "W$", 156
int print_s_message(const char *text);  // "S$", 156
int print_m_message(const char *text);  // "M$", 1024
int print_b_message(const char *text);  // "B$", 156

// Message hooks: each returns 0 and does nothing else. One before-hook per
// wrapper, the after-hook common to all, and three that nothing calls.
int error_message_hook();
int warning_message_hook();
int s_message_hook();
int m_message_hook();
int b_message_hook();
int after_message_hook();
int spare_message_hook1();
int spare_message_hook2();
int spare_message_hook3();

// Mutex functions. lock and unlock return 0; trylock returns 0 when it
// acquired the mutex and 1 when the mutex is held (by another thread, or by
// the caller itself, as the mutexes are not recursive).
int lock_console_output();
int trylock_console_output();
int unlock_console_output();
int lock_log_file();
int trylock_log_file();
int unlock_log_file();
int lock_spare_mutex1();
int trylock_spare_mutex1();
int unlock_spare_mutex1();
int lock_spare_mutex2();
int trylock_spare_mutex2();
int unlock_spare_mutex2();
int lock_spare_mutex3();
int trylock_spare_mutex3();
int unlock_spare_mutex3();
int lock_spare_mutex4();
int trylock_spare_mutex4();
int unlock_spare_mutex4();
int lock_spare_mutex5();
int trylock_spare_mutex5();
int unlock_spare_mutex5();

}  // namespace py_qel

#endif  // PY_QEL_OUTPUT_H_
