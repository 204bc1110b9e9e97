#include "qel/src/sock_connector.h"

#include "qel/src/ipc_message.h"
#include "qel/src/sock_connection.h"
#include "qel/src/trace.h"

namespace qel {

SOCK_Connector::SOCK_Connector(Processor &p, int port, const std::string &host, bool reconnectable, double interval,
                               bool raw)
    : Processor(p), _conn(nullptr) {
  QEL_TRACE("SOCK_Connector(Processor &p, int port, const string &host, ...)");
  _conn = new SOCK_Client_Connection(port, host, *this, reconnectable, interval, raw);
}

SOCK_Connector::SOCK_Connector(int port, const std::string &host, bool reconnectable, double interval, bool raw)
    : Processor(), _conn(nullptr) {
  QEL_TRACE("SOCK_Connector(int port, const string &host, ...)");
  _conn = new SOCK_Client_Connection(port, host, *this, reconnectable, interval, raw);
}

SOCK_Connector::~SOCK_Connector() {
  QEL_TRACE("~SOCK_Connector()");
  // In a forked child, the parent's connection is left to the parent.
  if (_conn->inherited()) return;
  SOCK_Connector::stop();
  _conn->destroy();
}

bool SOCK_Connector::start(int qsize, double timeout, double heartbeat) {
  return Processor::start(qsize, timeout, heartbeat);
}

void SOCK_Connector::start_sender(int qsize, double timeout) {
  QEL_TRACE("SOCK_Connector::start_sender(int qsize, double timeout)");
  _conn->start_sender(qsize, timeout);
}

void SOCK_Connector::start_recver(double timeout) {
  QEL_TRACE("SOCK_Connector::start_recver(double timeout)");
  _conn->start_recver(timeout);
}

void SOCK_Connector::stop() {
  QEL_TRACE("SOCK_Connector::stop()");
  if (_conn->inherited()) return;
  _conn->stop();
  _conn->cleanup();
}

void SOCK_Connector::stop(bool block) {
  QEL_TRACE("SOCK_Connector::stop(bool block)");
  if (_conn->inherited()) return;
  _conn->stop(block);
  _conn->cleanup();
}

void SOCK_Connector::mark() {
  QEL_TRACE("SOCK_Connector::mark()");
  if (_conn->inherited()) return;
  _conn->mark();
}

int SOCK_Connector::connect(double timeout, double interval) {
  QEL_TRACE("SOCK_Connector::connect(double timeout, double interval)");
  return _conn->connect(timeout, interval);
}

int SOCK_Connector::send(const IPC_Message &msg, double timeout) {
  QEL_TRACE("SOCK_Connector::send(const IPC_Message  &msg, double timeout)");
  return _conn->send(msg, timeout);
}

int SOCK_Connector::recv_now(IPC_Message &msg, double timeout) {
  QEL_TRACE("SOCK_Connector::recv_now(IPC_Message &msg, double timeout)");
  return _conn->recv_now(msg, timeout);
}

int SOCK_Connector::send_now(const IPC_Message &msg, double timeout) {
  QEL_TRACE("SOCK_Connector::send_now(const IPC_Message &msg, double timeout)");
  return _conn->send_now(msg, timeout);
}

Connection_Handle SOCK_Connector::get_handle() const {
  QEL_TRACE("SOCK_Connector::get_handle() const");
  return _conn->get_handle();
}

Connection_Info SOCK_Connector::info() const {
  QEL_TRACE("SOCK_Connector::info() const");
  return _conn->info();
}

int SOCK_Connector::set_option(int level, int option, void *optval, int optlen) {
  QEL_TRACE("SOCK_Connector::set_option(...)");
  return _conn->set_option(level, option, optval, optlen);
}

int SOCK_Connector::get_option(int level, int option, void *optval, int *optlen) {
  QEL_TRACE("SOCK_Connector::get_option(...)");
  return _conn->get_option(level, option, optval, optlen);
}

void SOCK_Connector::set_send_buffer(int size) {
  QEL_TRACE("SOCK_Connnector::set_send_buffer(int size)");
  _conn->set_send_buffer(size);
}

void SOCK_Connector::set_recv_buffer(int size) {
  QEL_TRACE("SOCK_Connnector::set_recv_buffer(int size)");
  _conn->set_recv_buffer(size);
}

SOCK_Auto_Connector::SOCK_Auto_Connector(int port, const std::string &host, bool reconnectable, double interval,
                                         bool raw)
    : SOCK_Connector(port, host, reconnectable, interval, raw) {}

SOCK_Auto_Connector::~SOCK_Auto_Connector() {}

}  // namespace qel
