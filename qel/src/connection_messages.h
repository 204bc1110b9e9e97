// The connection layer's own messages: the local notifications that a
// connection hands to its Processor when it opens, stops, breaks or reopens,
// the processor's tick, and Conn_Info_Msg, the handshake message that both
// ends send before any other message (the only one with a body format).
//
// Ownership and thread-safety: as for every IPC_Message; a Conn_Info_Msg's
// fields are filled at construction and never change.
#ifndef QEL_SRC_CONNECTION_MESSAGES_H_
#define QEL_SRC_CONNECTION_MESSAGES_H_

#include <cstdint>
#include <string>

#include "qel/src/ipc_message.h"

namespace qel {

// Notifications: priority 3, no body, number 0. Never sent on a connection.

// The connection completed its first handshake.
class Conn_Start_Msg : public IPC_Message {
 public:
  Conn_Start_Msg() : IPC_Message(CONN_START_MSG_ID, PR_HIGH) {}
  Conn_Start_Msg(const Conn_Start_Msg &) = default;
};

// The connection was stopped.
class Conn_Stop_Msg : public IPC_Message {
 public:
  Conn_Stop_Msg() : IPC_Message(CONN_STOP_MSG_ID, PR_HIGH) {}
  Conn_Stop_Msg(const Conn_Stop_Msg &) = default;
};

// The connection broke, or a handshake failed.
class Conn_Broken_Msg : public IPC_Message {
 public:
  Conn_Broken_Msg() : IPC_Message(CONN_BROKEN_MSG_ID, PR_HIGH) {}
  Conn_Broken_Msg(const Conn_Broken_Msg &) = default;
};

// The connection completed a handshake after a break.
class Conn_Reconnected_Msg : public IPC_Message {
 public:
  Conn_Reconnected_Msg() : IPC_Message(CONN_RECONNECTED_MSG_ID, PR_HIGH) {}
  Conn_Reconnected_Msg(const Conn_Reconnected_Msg &) = default;
};

// A processor thread's heartbeat; carries no connection.
class Tick_Msg : public IPC_Message {
 public:
  Tick_Msg() : IPC_Message(TICK_MSG_ID, PR_HIGH) {}
  Tick_Msg(const Tick_Msg &) = default;
};

// The handshake (id 30, priority 3). Body, all numbers big-endian 32-bit:
// the process id, the lengths L1..L4 of the four strings below (without
// their NULs), then the library version, program name, program version and
// executable name, each followed by one NUL. 24 + L1 + L2 + L3 + L4 bytes.
class Conn_Info_Msg : public IPC_Message {
 public:
  // This process's handshake: its process id and the library identity as it
  // is now; a later set_program_info does not change a message already built.
  Conn_Info_Msg();
  // Views a received id-30 message (the caller checks the id): shares its
  // body and reads the fields from it. Never reads outside the body; a short
  // or damaged body gives process id 0 and "unknown" for each empty string.
  explicit Conn_Info_Msg(const IPC_Message &msg);
  Conn_Info_Msg(const Conn_Info_Msg &) = default;

  // The INFO line "Connection info message : PID=...".
  void print() const override;

  int32_t pid() const { return _pid; }
  const std::string &library_version() const { return _library_version; }
  const std::string &program_name() const { return _program_name; }
  const std::string &program_version() const { return _program_version; }
  const std::string &program_exe() const { return _program_exe; }

 private:
  // Set at construction, never changed.
  int32_t _pid;
  std::string _library_version;
  std::string _program_name;
  std::string _program_version;
  std::string _program_exe;
};

}  // namespace qel

#endif  // QEL_SRC_CONNECTION_MESSAGES_H_
