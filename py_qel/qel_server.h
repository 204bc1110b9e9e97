// QelServer: the text server of the client/server layer. It listens on one
// TCP port through a SOCK_Acceptor, hands every text request to the embedding
// program's request handler and sends the answer back on the request's own
// connection; it prints a line for every connection event and can send on its
// own initiative to its peer, the last client that sent it a request.
//
// Ownership: the server owns its acceptor (and so the accepted connections
// and the processor thread) and its peer handle. Thread-safety: the owner's
// thread constructs, starts, shuts down and destroys it; callback() runs only
// in the server's processor thread; send() and forward() may be called from
// any thread. The peer, `connected` and the forwarding record are guarded by
// lock_, an innermost lock held only around them.
//
// Fork: a child process gets a copy of a live server without its threads;
// it must not use that copy. Its shutdown or destruction in the child (also
// at the child's exit) only closes the child's copies of the listening
// socket and the wake-up descriptor: no line, no stop, no wait; the parent's
// server and connections go on (IPC_Connection::inherited).
#ifndef PY_QEL_QEL_SERVER_H_
#define PY_QEL_QEL_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>

#include <sys/types.h>

#include "ace/Thread_Mutex.h"
#include "qel/src/connection_handle.h"

namespace qel {
class IPC_Message;
class SOCK_Acceptor;
}  // namespace qel

namespace py_qel {

// The request handler: gets the request text and a 504-byte answer buffer,
// writes a NUL-terminated answer into the buffer and sets *reply_flag to 1
// when it is to be sent. Result 1: the request failed.
typedef int (*text_callback)(const char *request, char *reply, int *reply_flag);
// The handler of messages that are neither text nor connection notifications.
// Result 1: processing the message failed.
typedef int (*message_callback)(const qel::IPC_Message &msg);

// The texts and sizes of the request protocol.
constexpr int kReplyBufferSize = 504;
constexpr int kMaxReplyLength = 500;
constexpr const char *kErrorReplyText = "Error Processing Message";

class QelServer {
 public:
  // Both set the process's program identity ("mini_sorel", "V2_0_C",
  // "Vantor_Node") and trace settings, and configure the acceptor on the low
  // 16 bits of `port`; nothing listens yet. A null text callback is allowed
  // (the remote console); cast nullptr to text_callback to choose it.
  QelServer(int port, text_callback cb);
  QelServer(int port, message_callback cb);
  // shutdown(), unless it ran already.
  ~QelServer();
  QelServer(const QelServer &) = delete;
  QelServer &operator=(const QelServer &) = delete;

  // Prints "Starting Threads for Server on local port #<port>", then opens
  // the listening socket and starts the processor and acceptor threads.
  // False when that fails (also for a second start). A constructor's port
  // outside 0..65535 (0: a port the system chooses) starts nothing: one
  // "E$" line names it, and the result is false.
  bool start();

  // Sends `text` (its NUL included) to the peer at once, in the calling
  // thread, waiting at most 5 s: 0 when the peer's connection took it, 1 when
  // there is no usable peer or the send failed or timed out.
  int send(const char *text);
  // The same with a binary message (id 1) of `len` bytes; 1 for a negative
  // `len` or null data with a positive `len`.
  int send(const void *data, int len);

  // Like send(text), but through the peer connection's send queue (at most
  // 5 s for room in it): the connection's sender thread writes the line, so
  // the caller never waits for the connection's state. The remote console
  // forwards its lines this way, from every printing thread. 0 when queued,
  // 1 otherwise.
  int forward(const char *text);

  // The processor thread's handler of every message (registered for id 0).
  void callback(const qel::IPC_Message &msg);

  // The teardown, on the live object: prints "Deleting QEL Server Threads
  // for port #<port>", unregisters the callback, lets lines already forwarded
  // reach their connections (at most 5 s), stops the acceptor and every
  // accepted connection, pauses 1 s, destroys the acceptor and releases the
  // peer. Runs once; later calls and the destructor do nothing more. After
  // it, send() and forward() return 1.
  // Requires: called by the owner's thread, not by a callback.
  void shutdown();

 private:
  // Lines forwarded to one connection: its sent-message count before the
  // first of them, and how many were queued. All of them are written once
  // the connection's count reaches base + count (modulo 2^32).
  struct Forwarded {
    uint32_t base;
    uint32_t count;
  };

  void init();
  // True in a forked child for a server its parent built.
  bool inherited() const;
  // Makes the message's sender the peer.
  void take_peer(const qel::Connection_Handle &sender);
  // Runs the request handler on a text message and answers it.
  void run_request(const qel::IPC_Message &msg);
  // The common part of both send() forms.
  int send_message(const qel::IPC_Message &msg);
  // The peer to send to, when `connected` is 1; false otherwise.
  bool usable_peer(qel::Connection_Handle &peer);
  // Clears `connected` if `peer` is still the peer.
  void lost_peer(const qel::Connection_Handle &peer);
  // Waits (bounded) until every forwarded line left its connection or the
  // connection is no longer open.
  void wait_for_forwarded(double timeout);
  // Drops the forwarding records of connections that are gone.
  void prune_forwarded();

  // Set at construction, never changed.
  const int given_port_;  // the constructor's port, as given
  const uint16_t port_;   // its low 16 bits
  const text_callback text_cb_;
  const message_callback message_cb_;

  // Owned; used by the owner's thread only (start, shutdown). Null after
  // shutdown().
  std::unique_ptr<qel::SOCK_Acceptor> acceptor_;
  bool shut_down_;  // owner's thread only
  // Set at construction, never changed: the process that built the server.
  const pid_t owner_pid_;

  // Guarded by lock_.
  ACE_Thread_Mutex lock_;
  int connected_;               // 1 while a peer is held and was last seen usable
  qel::Connection_Handle peer_;  // id 0: none
  std::map<uint32_t, Forwarded> forwarded_;  // by connection id
};

}  // namespace py_qel

#endif  // PY_QEL_QEL_SERVER_H_
