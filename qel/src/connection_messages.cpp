#include "qel/src/connection_messages.h"

#include <ace/OS_NS_unistd.h>

#include <cstring>

#include "qel/src/globals.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"

namespace qel {

namespace {

// Offsets of the handshake body.
constexpr size_t OFF_PID = 0;
constexpr size_t OFF_LENGTHS = 4;  // L1..L4, one word each
constexpr size_t OFF_STRINGS = 20;

// Writes `s` and a NUL at `pos`; returns the position after the NUL.
size_t put_string(unsigned char *body, size_t pos, const std::string &s) {
  std::memcpy(body + pos, s.data(), s.size());
  body[pos + s.size()] = '\0';
  return pos + s.size() + 1;
}

// The string that starts at `pos` of a body of `n` bytes: up to its first
// NUL, and never past the end. A start at or beyond the end gives "".
std::string get_string(const unsigned char *body, size_t n, uint64_t pos) {
  if (pos >= n) return std::string();
  const char *start = reinterpret_cast<const char *>(body) + pos;
  size_t room = n - static_cast<size_t>(pos);
  const void *nul = std::memchr(start, '\0', room);
  return std::string(start, nul == nullptr ? room : static_cast<size_t>(static_cast<const char *>(nul) - start));
}

void or_unknown(std::string &s) {
  if (s.empty()) s = "unknown";
}

}  // namespace

Conn_Info_Msg::Conn_Info_Msg() : IPC_Message(CONN_INFO_MSG_ID, PR_HIGH), _pid(0) {
  QEL_TRACE("Conn_Info_Msg()");
  _pid = static_cast<int32_t>(ACE_OS::getpid());
  Program_Info program = program_info();
  _library_version = qel::library_version;
  _program_name = program.name;
  _program_version = program.version;
  _program_exe = program.exe;

  const std::string *strings[4] = {&_library_version, &_program_name, &_program_version, &_program_exe};
  size_t body_len = OFF_STRINGS + 4;
  for (const std::string *s : strings) body_len += s->size();
  length(body_len);
  unsigned char *body = static_cast<unsigned char *>(data());
  if (body == nullptr) return;  // storage refused: the message stays empty
  wire::put_u32(body + OFF_PID, static_cast<uint32_t>(_pid));
  size_t pos = OFF_STRINGS;
  for (int i = 0; i < 4; ++i) {
    wire::put_u32(body + OFF_LENGTHS + 4 * i, static_cast<uint32_t>(strings[i]->size()));
    pos = put_string(body, pos, *strings[i]);
  }
}

Conn_Info_Msg::Conn_Info_Msg(const IPC_Message &msg) : IPC_Message(msg), _pid(0) {
  QEL_TRACE("Conn_Info_Msg(const IPC_Message &msg) ");
  const unsigned char *body = static_cast<const unsigned char *>(data());
  size_t n = body == nullptr ? 0 : length();
  if (n >= OFF_STRINGS) {
    _pid = static_cast<int32_t>(wire::get_u32(body + OFF_PID));
    // The peer's lengths only position the strings. Positions are 64-bit, so
    // no length word can wrap them back into the body.
    uint64_t pos = OFF_STRINGS;
    std::string *fields[4] = {&_library_version, &_program_name, &_program_version, &_program_exe};
    for (int i = 0; i < 4; ++i) {
      *fields[i] = get_string(body, n, pos);
      pos += uint64_t(wire::get_u32(body + OFF_LENGTHS + 4 * i)) + 1;
    }
  }
  or_unknown(_library_version);
  or_unknown(_program_name);
  or_unknown(_program_version);
  or_unknown(_program_exe);
}

void Conn_Info_Msg::print() const {
  trace_info("Connection info message : PID=%d version '%s' - name '%s' version '%s' : exe '%s'\n", int(_pid),
             _library_version.c_str(), _program_name.c_str(), _program_version.c_str(), _program_exe.c_str());
}

}  // namespace qel
