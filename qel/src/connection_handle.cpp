#include "qel/src/connection_handle.h"

#include <ace/OS_NS_time.h>
#include <ace/OS_NS_unistd.h>

#include <cstdarg>
#include <cstdio>

#include "qel/src/connection_table.h"
#include "qel/src/globals.h"
#include "qel/src/trace.h"

namespace qel {

Connection_Info::Connection_Info()
    : valid(false),
      id(0),
      SQ(-1),
      PQ(-1),
      state(0),
      start_time(0),
      stop_time(0),
      generation(0),
      reconnections(0),
      pid(0),
      remote_version("unknown"),
      remote_name("unknown"),
      remote_prog_version("unknown"),
      remote_exe("unknown"),
      local_port(0),
      remote_port(0),
      remote_host("unknown") {
  QEL_TRACE("Connection_Info()");
}

int Connection_Handle::send_now(const IPC_Message &msg, double timeout) const {
  QEL_TRACE("Connection_Handle::send_now(const IPC_Message &msg, double timeout)");
  if (!valid()) return -5;
  return Connection_Table::instance()->send_now(id, msg, timeout);
}

int Connection_Handle::send(const IPC_Message &msg, double timeout) const {
  QEL_TRACE("Connection_Handle::send(const IPC_Message &msg, double timeout)");
  if (!valid()) return -5;
  return Connection_Table::instance()->send(id, msg, timeout);
}

int Connection_Handle::send_answer(const IPC_Message &msg, double timeout) const {
  // Traced as the send it is: the reply path enters the handle's send.
  QEL_TRACE("Connection_Handle::send(const IPC_Message &msg, double timeout)");
  if (!valid()) return -5;
  return Connection_Table::instance()->send_answer(id, msg, timeout);
}

void Connection_Handle::stop() const {
  QEL_TRACE("Connection_Handle::stop()");
  if (valid()) Connection_Table::instance()->stop(id);
}

void Connection_Handle::stop(bool block) const {
  QEL_TRACE("Connection_Handle::stop(bool block)");
  if (valid()) Connection_Table::instance()->stop(id, block);
}

Connection_Info Connection_Handle::info() const {
  QEL_TRACE("Connection_Handle::info() const");
  if (!valid()) return Connection_Info();
  return Connection_Table::instance()->info(id);
}

namespace {

// Room for a date and its NUL: "mm/dd/yyyy hh:mm:ss" takes 19 characters.
const size_t kDateArea = 20;

// `time` (0 = now) in local time with the strftime `format`, or `fallback`
// when the time has no local form or its text does not fit the area.
// localtime_r: the report may run in any thread.
std::string format_time(time_t time, const char *format, const char *fallback) {
  if (time == 0) time = ACE_OS::time(nullptr);
  struct tm parts;
  if (ACE_OS::localtime_r(&time, &parts) == nullptr) return fallback;
  char area[kDateArea];
  const size_t len = ACE_OS::strftime(area, sizeof area, format, &parts);
  if (len == 0) return fallback;
  return std::string(area, len);
}

// Appends printf output of any length to `out`.
void append_format(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

void append_format(std::string &out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int need = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (need > 0) {
    const size_t old_size = out.size();
    out.resize(old_size + static_cast<size_t>(need) + 1);
    std::vsnprintf(&out[old_size], static_cast<size_t>(need) + 1, format, again);
    out.resize(old_size + static_cast<size_t>(need));
  }
  va_end(again);
}

// The state in four letters, for the report's first column.
const char *state_word(int32_t state) {
  static const char *const words[] = {"INIT", "OPEN", "BRKN", "STOP"};
  return (state >= 0 && state <= 3) ? words[state] : "????";
}

// The state spelt out, for the connection text.
const char *state_name(int32_t state) {
  static const char *const names[] = {"INIT", "OPEN", "BROKEN", "STOPPED"};
  return (state >= 0 && state <= 3) ? names[state] : "UNKNOWN";
}

// A host name up to its first dot.
std::string short_host(const std::string &host) { return host.substr(0, host.find('.')); }

const char kSeparator[] =
    "----+---------------------------------+-----------------+---------+----------------+----\n";

}  // namespace

void Connection_Info::print() const {
  std::string text = "Connection Info ----> ";
  if (!valid) {
    text += " not valid ";
  } else {
    text += " Status               = ";
    text += state_name(state);
    text += "   \t created  ";
    text += date(start_time);
    text += "\n";
    text += " Local port           = " + std::to_string(local_port) + "\n";
    text += " Remote host          = " + remote_host + "\t and port " + std::to_string(remote_port) + "\n";
    text += " remote QEL version   = " + remote_version + "\n";
    text += " remote program name  = " + remote_name + "   and version " + remote_prog_version + "\n";
    text += " PID                  = " + std::to_string(pid) + "\n";
    text += " remote executables   = " + remote_exe + "\n";
    text += " reconnected  = " + std::to_string(reconnections) + "\n";
    text += "                  send  \t:  recv \n";
    append_format(text, " messages     = %8u\t: %8u\n", unsigned(sent.msgs), unsigned(recv.msgs));
    append_format(text, " bytes        = %8u\t: %8u\n", unsigned(sent.bytes), unsigned(recv.bytes));
    append_format(text, " Mbytes         %8u\t: %8u\n", unsigned(sent.mbytes), unsigned(recv.mbytes));
  }
  // The text holds the peer's strings: it goes out as an argument, never as
  // the format that ACE's logging expands.
  trace_info("%s", text.c_str());
}

std::string date(time_t time) {
  QEL_TRACE("date(time_t time)");
  return format_time(time, "%m/%d/%Y %T", "--/--/---- --:--:--");
}

std::string date2(time_t time) {
  QEL_TRACE("date2(time_t time)");
  return format_time(time, "%m/%d %T", "--/-- --:--:--");
}

Statistics::Statistics() {
  QEL_TRACE("Statistics(void)");
  Connection_Table::instance()->info(_list);
}

Statistics::Statistics(const std::list<Connection_Info> &records) : _list(records) {
  QEL_TRACE("Statistics(const std::list<Connection_Info> &records)");
}

std::string Statistics::report() const {
  QEL_TRACE("Statistics::report(void)");
  const Program_Info program = program_info();
  std::string out = " QEL Connections report  " + date(0) + "\n\n";
  out += " QEL version         - " + library_version + "\n";
  out += " Program name        - " + program.name + "\n";
  out += " Program version     - " + program.version + "\n";
  out += " Program executable  - " + program.exe + "\n";
  append_format(out, " PID                 - %d\n\n", int(ACE_OS::getpid()));
  if (_list.empty()) {
    out += "No connections";
    return out;
  }
  out +=
      "List of connections still known:\n\n"
      "Stat| LPort - Remote Host      - RPort| Name            | Msg Recv| Bytes Recv/10^6|  PQ\n"
      "    | Start time      -      Stop time|        PID - Rec| Msg Sent| Bytes Sent/10^6|  SQ\n";
  out += kSeparator;
  for (const Connection_Info &info : _list) {
    // The counters are unsigned 32-bit: printed as such, so values above
    // 2^31 do not turn negative.
    append_format(out, "%s|%6d - %-16.16s -%6d| %-16.16s|%9u|%9u.%06u|%4d\n",
                  state_word(info.state), int(info.local_port), short_host(info.remote_host).c_str(),
                  int(info.remote_port), info.remote_name.c_str(), unsigned(info.recv.msgs),
                  unsigned(info.recv.mbytes), unsigned(info.recv.bytes), int(info.PQ));
    const std::string stopped = info.stop_time < 1 ? std::string() : date2(info.stop_time);
    append_format(out, "    | %s  - %14s|%11d -%4d|%9u|%9u.%06u|%4d\n", date2(info.start_time).c_str(),
                  stopped.c_str(), int(info.pid), int(info.reconnections), unsigned(info.sent.msgs),
                  unsigned(info.sent.mbytes), unsigned(info.sent.bytes), int(info.SQ));
    out += kSeparator;
  }
  return out;
}

}  // namespace qel
