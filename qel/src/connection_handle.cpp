#include "qel/src/connection_handle.h"

#include "qel/src/trace.h"

namespace qel {

namespace {

// The calls a handle forwards to the Connection_Table by id. No connection
// registers itself yet, so the table holds no id: sends report -5 (invalid
// connection handle), a stop does nothing and the record is the default one,
// exactly as for an id that the table no longer holds. When the table exists,
// these bodies become its send_now, send, stop and info calls.
int table_send_now(uint32_t /*id*/, const IPC_Message & /*msg*/, double /*timeout*/) { return -5; }

int table_send(uint32_t /*id*/, const IPC_Message & /*msg*/, double /*timeout*/) { return -5; }

void table_stop(uint32_t /*id*/) {}

void table_stop(uint32_t /*id*/, bool /*block*/) {}

Connection_Info table_info(uint32_t /*id*/) { return Connection_Info(); }

}  // namespace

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
  return table_send_now(id, msg, timeout);
}

int Connection_Handle::send(const IPC_Message &msg, double timeout) const {
  QEL_TRACE("Connection_Handle::send(const IPC_Message &msg, double timeout)");
  if (!valid()) return -5;
  return table_send(id, msg, timeout);
}

void Connection_Handle::stop() const {
  QEL_TRACE("Connection_Handle::stop()");
  if (valid()) table_stop(id);
}

void Connection_Handle::stop(bool block) const {
  QEL_TRACE("Connection_Handle::stop(bool block)");
  if (valid()) table_stop(id, block);
}

Connection_Info Connection_Handle::info() const {
  QEL_TRACE("Connection_Handle::info() const");
  if (!valid()) return Connection_Info();
  return table_info(id);
}

}  // namespace qel
