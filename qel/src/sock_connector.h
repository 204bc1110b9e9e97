// The TCP client endpoint: SOCK_Connector is a Processor that owns one
// SOCK_Client_Connection and is that connection's Processor, so callbacks
// registered on the connector receive every message and notification of the
// connection. Apart from construction and destruction it only forwards to the
// connection. SOCK_Auto_Connector is the same with a Processor of its own.
//
// Ownership: the connector creates its connection and ends it with
// IPC_Connection::destroy in its destructor.
// Thread-safety: no lock of its own; any thread may call, each operation
// taking the connection's locks.
// Fork: a child process gets a copy of a live connector without its threads;
// it must neither use nor destroy that copy, but may exec or exit (see
// IPC_Connection's Fork note).
#ifndef QEL_SRC_SOCK_CONNECTOR_H_
#define QEL_SRC_SOCK_CONNECTOR_H_

#include <string>

#include "qel/src/connection_handle.h"
#include "qel/src/processor.h"

namespace qel {

class IPC_Message;
class SOCK_Client_Connection;

class SOCK_Connector : public Processor {
 public:
  // Shares p's Processor_Imp; the connection to host:port is built but not
  // connected, and no thread is started.
  SOCK_Connector(Processor &p, int port, const std::string &host, bool reconnectable, double interval, bool raw);
  // The same with a Processor_Imp of its own.
  SOCK_Connector(int port, const std::string &host, bool reconnectable, double interval, bool raw);
  // stop(), then destroys the connection. In a forked child, stop, mark and
  // the destructor leave a connector of the parent alone: its connection is
  // inherited (IPC_Connection::inherited) and its threads run in the parent.
  ~SOCK_Connector() override;
  SOCK_Connector(const SOCK_Connector &) = delete;
  SOCK_Connector &operator=(const SOCK_Connector &) = delete;

  // Exactly Processor::start.
  bool start(int qsize, double timeout, double heartbeat) override;
  // The connection's send queue and sender thread, created once.
  virtual void start_sender(int qsize, double timeout);
  // The connection's receiver thread, created once; it makes the first
  // connection.
  virtual void start_recver(double timeout);
  // The connection's stop, then its cleanup (joins its threads).
  virtual void stop(bool block);
  virtual void stop();
  // Marks the connection as stopping; also ends a connect loop at its next
  // test.
  virtual void mark();

  // 1 connected and handshaken, 0 timed out.
  int connect(double timeout, double interval);
  // Queued when a sender thread exists, else sent at once: a result code.
  int send(const IPC_Message &msg, double timeout);
  int recv_now(IPC_Message &msg, double timeout);
  // Sent in the calling thread within `timeout`: a result code.
  int send_now(const IPC_Message &msg, double timeout);
  Connection_Handle get_handle() const;
  Connection_Info info() const;
  int set_option(int level, int option, void *optval, int optlen);
  int get_option(int level, int option, void *optval, int *optlen);
  // SO_SNDBUF / SO_RCVBUF for the next socket; 0 leaves the default.
  void set_send_buffer(int size);
  void set_recv_buffer(int size);

 private:
  SOCK_Client_Connection *_conn;  // owned; destroyed by the destructor
};

class SOCK_Auto_Connector : public SOCK_Connector {
 public:
  SOCK_Auto_Connector(int port, const std::string &host, bool reconnectable, double interval, bool raw);
  ~SOCK_Auto_Connector() override;
};

}  // namespace qel

#endif  // QEL_SRC_SOCK_CONNECTOR_H_
