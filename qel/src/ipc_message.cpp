#include "qel/src/ipc_message.h"

#include <utility>

#include "qel/src/trace.h"

namespace qel {

// Each body is built in the constructor's body, after the scope is open, so
// that "ENTERING" of the handle comes before the lines of the body.

IPC_Message::IPC_Message() : _msg(nullptr) {
  QEL_TRACE("IPC_Message()");
  _msg = new Message(0, PR_DEFAULT);
}

IPC_Message::IPC_Message(int32_t ID, PRIORITY pr) : _msg(nullptr) {
  QEL_TRACE("IPC_Message(int ID, PRIORITY pr )");
  _msg = new Message(ID, pr);
}

IPC_Message::IPC_Message(int32_t ID, size_t len, PRIORITY pr) : _msg(nullptr) {
  QEL_TRACE("IPC_Message(int ID, size_t len, PRIORITY pr)");
  _msg = new Message(ID, len, pr);
}

IPC_Message::IPC_Message(const void *header, const Connection_Handle &con) : _msg(nullptr) {
  QEL_TRACE("IPC_Message(void *header, const Connection_Handle &con)");
  _msg = new Message(header, con);
}

IPC_Message::IPC_Message(const IPC_Message &msg) : _msg(msg._msg) {
  QEL_TRACE("IPC_Message(const IPC_Message &msg)");
  _msg->up();
}

IPC_Message &IPC_Message::operator=(const IPC_Message &msg) {
  QEL_TRACE("IPC_Message::operator=(const IPC_Message &msg)");
  if (_msg == msg._msg) return *this;
  _msg->down();
  _msg = msg._msg;
  _msg->up();
  return *this;
}

IPC_Message &IPC_Message::operator=(IPC_Message &&msg) {
  QEL_TRACE("IPC_Message::operator=(IPC_Message &&msg)");
  std::swap(_msg, msg._msg);
  return *this;
}

IPC_Message::~IPC_Message() {
  QEL_TRACE("~IPC_Message()");
  _msg->down();
}

void IPC_Message::print() const { _msg->print(); }

}  // namespace qel
