#include "qel/src/trace.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_string.h>
#include <ace/Singleton.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>

#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

namespace qel {

// All constant-initialised, so lines printed from any static initialiser see
// the initial values.
std::atomic<int> trace_level{0};
std::atomic<bool> trace_show_pid{false};
std::atomic<bool> trace_show_thread{true};
std::atomic<std::ostream *> trace_stream{&std::cout};

namespace {

// Serialises the lines written through ACE's log, so that a fork never
// happens while a library thread is inside it (ACE's own log lock cannot be
// given back in a forked child). A plain mutex: nothing is locked under it
// but ACE's log. Never destroyed: threads may still print during exit.
ACE_Thread_Mutex &trace_lock() {
  static ACE_Thread_Mutex *const lock = new ACE_Thread_Mutex;
  return *lock;
}

// The error texts and their lock. Built once, on the first call, even when
// first calls race; never destroyed, so connections that ACE's object manager
// stops at exit, after the ordinary static destructors, can still look texts
// up. Innermost lock.
ACE_Thread_Mutex &error_text_lock() {
  static ACE_Thread_Mutex *const lock = new ACE_Thread_Mutex;
  return *lock;
}

// Callback slots, empty at start; read without a lock on every line.
std::atomic<Trace_Callback> info_callback{nullptr};
std::atomic<Trace_Callback> level_callbacks[4] = {{nullptr}, {nullptr}, {nullptr}, {nullptr}};
std::atomic<Trace_Callback> entry_callback{nullptr};

const int kTagWidth = 5;
const int kNameWidth = 25;

// The one-time set-up of ACE's logging: output to the stream only, not to
// standard error (ACE starts with its STDERR flag set). Has no data; held by
// an ACE_Singleton, so ACE's object manager deletes it at exit.
class Log_Setup {
 public:
  Log_Setup() {
    ACE_Log_Msg *log = ACE_Log_Msg::instance();
    log->clr_flags(ACE_Log_Msg::STDERR);
    log->set_flags(ACE_Log_Msg::OSTREAM);
    log->msg_ostream(trace_stream.load(std::memory_order_relaxed));
  }
  Log_Setup(const Log_Setup &) = delete;
  Log_Setup &operator=(const Log_Setup &) = delete;
};

typedef ACE_Singleton<Log_Setup, ACE_SYNCH_MUTEX> Log_Setup_Singleton;

// Creates Log_Setup once, on the first set_trace or the first line that goes
// to ACE. ACE_Singleton's own double check reads its pointer without a lock,
// so the first calls are serialised here and later ones only test the flag.
void ensure_log_setup() {
  static std::once_flag once;
  std::call_once(once, [] { Log_Setup_Singleton::instance(); });
}

// ACE keeps the output stream per thread, and a thread that ACE did not
// start has none. Points the calling thread's log object at `stream` and makes
// sure it writes to streams and not to standard error.
void direct_log(ACE_Log_Msg *log, std::ostream *stream) {
  ensure_log_setup();
  const u_long flags = log->flags();
  if (flags & ACE_Log_Msg::STDERR) log->clr_flags(ACE_Log_Msg::STDERR);
  if (!(flags & ACE_Log_Msg::OSTREAM)) log->set_flags(ACE_Log_Msg::OSTREAM);
  if (log->msg_ostream() != stream) log->msg_ostream(stream);
}

}  // namespace

std::string Trace::prefix(const char *text) const {
  const char *paren = std::strchr(signature, '(');
  const size_t name_len = paren ? static_cast<size_t>(paren - signature) : std::strlen(signature);
  const size_t tag_len = std::strlen(tag);

  std::string out;
  out.reserve(kTagWidth + kNameWidth + 16 + std::strlen(text));
  out.append(tag, tag_len);
  if (tag_len < static_cast<size_t>(kTagWidth)) out.append(kTagWidth - tag_len, ' ');
  if (trace_show_pid.load(std::memory_order_relaxed)) out += ":%P";
  if (trace_show_thread.load(std::memory_order_relaxed)) out += ":%t";
  out += ">\t";
  out.append(signature, name_len);
  if (name_len < static_cast<size_t>(kNameWidth)) out.append(kNameWidth - name_len, ' ');
  out += " -> ";
  out += text;
  out += '\n';
  return out;
}

void Trace::enter() {
  ACE_Log_Msg *log = ACE_Log_Msg::instance();
  log->linenum(line);
  log->file(file);
  const std::string text = prefix("ENTERING");
  if (entry_callback.load(std::memory_order_relaxed) != nullptr) {
    call_entry_callback(text.c_str());
  } else {
    direct_log(log, trace_stream.load(std::memory_order_relaxed));
    ACE_Guard<ACE_Thread_Mutex> guard(trace_lock());
    log->log(LM_DEBUG, text.c_str());
  }
}

void Trace::print(const char *format, ...) {
  if (!trace_enabled(level)) return;
  // Saved first, so ACE's error directives report the error that was current
  // when the line was asked for.
  const int saved_error = ACE_OS::last_error();
  ACE_Log_Msg *log = ACE_Log_Msg::instance();
  log->linenum(line);
  log->file(file);
  log->errnum(saved_error);

  const std::string text = prefix(format);
  Trace_Callback cb = nullptr;
  if (level >= 0 && level <= 3) cb = level_callbacks[level].load(std::memory_order_relaxed);

  va_list args;
  va_start(args, format);
  if (cb != nullptr) {
    cb(text.c_str(), args);
  } else {
    direct_log(log, trace_stream.load(std::memory_order_relaxed));
    ACE_Guard<ACE_Thread_Mutex> guard(trace_lock());
    log->log(text.c_str(), LM_DEBUG, args);
  }
  va_end(args);
}

void trace_info(const char *format, ...) {
  ACE_Log_Msg *log = ACE_Log_Msg::instance();
  ensure_log_setup();
  log->set_flags(ACE_Log_Msg::OSTREAM);
  if (log->flags() & ACE_Log_Msg::STDERR) log->clr_flags(ACE_Log_Msg::STDERR);
  // INFO lines always go to standard output, whatever trace_stream says.
  log->set("INFO", 0, 0, 0, log->restart(), &std::cout, nullptr);

  va_list args;
  va_start(args, format);
  Trace_Callback cb = info_callback.load(std::memory_order_relaxed);
  if (cb != nullptr) {
    cb(format, args);
  } else {
    ACE_Guard<ACE_Thread_Mutex> guard(trace_lock());
    log->log(format, LM_INFO, args);
  }
  va_end(args);
}

void set_trace(int level, std::ostream *stream) {
  trace_level.store(level, std::memory_order_relaxed);
  ensure_log_setup();
  if (stream != trace_stream.load(std::memory_order_relaxed)) {
    trace_stream.store(stream, std::memory_order_relaxed);
    ACE_Log_Msg::instance()->msg_ostream(stream);
  }
}

void init_trace(int level, std::ostream *stream, bool show_pid, bool show_thread) {
  set_trace(level, stream);
  trace_show_pid.store(show_pid, std::memory_order_relaxed);
  trace_show_thread.store(show_thread, std::memory_order_relaxed);
}

void set_trace_level(int level) { set_trace(level, &std::cout); }

void set_trace_pid(bool show) { trace_show_pid.store(show, std::memory_order_relaxed); }

void set_trace_thread(bool show) { trace_show_thread.store(show, std::memory_order_relaxed); }

void set_info_callback(Trace_Callback cb) { info_callback.store(cb, std::memory_order_relaxed); }
void set_level0_callback(Trace_Callback cb) { level_callbacks[0].store(cb, std::memory_order_relaxed); }
void set_level1_callback(Trace_Callback cb) { level_callbacks[1].store(cb, std::memory_order_relaxed); }
void set_level2_callback(Trace_Callback cb) { level_callbacks[2].store(cb, std::memory_order_relaxed); }
void set_level3_callback(Trace_Callback cb) { level_callbacks[3].store(cb, std::memory_order_relaxed); }
void set_entry_callback(Trace_Callback cb) { entry_callback.store(cb, std::memory_order_relaxed); }

void call_entry_callback(const char *format, ...) {
  Trace_Callback cb = entry_callback.load(std::memory_order_relaxed);
  if (cb == nullptr) return;
  va_list args;
  va_start(args, format);
  cb(format, args);
  va_end(args);
}

const char *error_text(int errnum) {
  static std::map<int, const char *> *const texts = new std::map<int, const char *>;

  ACE_Guard<ACE_Thread_Mutex> guard(error_text_lock());
  auto it = texts->find(errnum);
  if (it != texts->end()) return it->second;
  const char *runtime_text = ACE_OS::strerror(errnum);
  if (runtime_text == nullptr) runtime_text = "";
  const size_t len = std::strlen(runtime_text);
  char *copy = new char[len + 1];
  std::memcpy(copy, runtime_text, len + 1);
  texts->emplace(errnum, copy);
  return copy;
}

const char *last_error_text() { return error_text(ACE_OS::last_error()); }

void trace_fork_prepare() {
  trace_lock().acquire();
  error_text_lock().acquire();
}

void trace_fork_release() {
  error_text_lock().release();
  trace_lock().release();
}

}  // namespace qel
