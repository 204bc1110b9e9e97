// QelClient: the text client behind the Python module. It owns one client
// endpoint (SOCK_Auto_Connector) for one server port and host, sends each
// request as a text message and keeps the text of the last text message the
// server sent as the reply, which its owner polls. It prints a line for every
// connection notification and every other message that reaches it.
//
// Ownership: the client owns its connector, and through it the connection and
// the connection's threads; the destructor stops and joins them first.
//
// A reply belongs to its request: the client remembers the number of the
// request it sent last, and a text that answers another request (a non-zero
// reply number that differs) is dropped with a trace line at level 1. Texts
// with reply number 0 (lines the server sends on its own) are kept as the
// reply.
//
// Fork: a child process gets a copy of every client of its parent, but none
// of their threads, and shares their sockets with the parent. Such a copy is
// inherited(); the child must not use it or destroy it: the module treats it
// as unknown, and the child's exit leaves it alone (no stop, no join, no
// shutdown of the socket). The child may create clients of its own.
// Thread-safety: the constructor, start, send, get_reply, no_reply,
// clear_reply, mark and the destructor belong to the owner's thread; callback
// runs in the library thread that dispatches. `connected` and `reply` are
// shared between them under reply_lock, which is innermost: it is never held
// across a call into the connector, a print or a sleep.
#ifndef PY_QEL_QEL_CLIENT_H_
#define PY_QEL_QEL_CLIENT_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ace/Thread_Mutex.h"

namespace qel {
class IPC_Message;
class SOCK_Auto_Connector;
}  // namespace qel

namespace py_qel {

// The server a client talks to when it is not told otherwise.
constexpr int kDefaultClientPort = 52160;
constexpr const char *kDefaultClientHost = "localhost";
// The longest host text a client keeps.
constexpr std::size_t kMaxHostLength = 80;

class QelClient {
 public:
  // A client for `port` (its low 16 bits) on `host` (at most its first 80
  // characters; null means "localhost"). Creates the connector (reconnection
  // on, 0.5 s between attempts), asks for a 130000-byte socket send buffer
  // and registers callback() for every message. Opens no socket and starts
  // no thread.
  QelClient(int port, const char *host);
  // Prints the deletion line, unregisters the callback, stops the connection
  // (its threads are woken and joined), pauses 1 s and destroys the
  // connector.
  ~QelClient();

  // Destroys `clients` at the cost of one pause: prints each deletion line
  // and unregisters each callback, marks every connection stopping, stops
  // them all, pauses 1 s once, then destroys them. `clients` is emptied.
  // Requires: no client in it is inherited().
  static void delete_together(std::vector<QelClient *> &clients);

  QelClient(const QelClient &) = delete;
  QelClient &operator=(const QelClient &) = delete;

  // Clears `connected`, starts the connection's sender and receiver threads
  // (each created once), prints the start line and pauses 500 ms. Returns 0.
  int start();
  // Sends `text` as a text message within 5 s, first running start() while
  // the client is not marked connected. 0 when it was sent; 1 when not, with
  // an "E$" line that says why. Pauses 100 ms on every path.
  // Requires: `text` is not null and is NUL-terminated.
  int send(const char *text);
  // Empties the stored reply.
  void clear_reply();
  // 1 when no reply is stored; otherwise copies it into `out` and returns 0.
  // The reply stays stored.
  int get_reply(std::string &out);
  // 1 when no reply is stored, else 0.
  int no_reply();
  // The callback registered for every message: a text message becomes the
  // reply and marks the client connected, a START notification marks it
  // connected; every notification and every other message prints a line.
  void callback(const qel::IPC_Message &msg);
  // Marks the connection as stopping, without waking its threads.
  void mark();
  // True in a forked child for a client its parent created (see Fork above).
  bool inherited() const;

  // The texts of the error line of a failed send, chosen by the result of
  // the connector's send_now (0 timed out, -4 stopped, -2 broken, anything
  // else); the host and port follow them in the line.
  static const char *send_error_text(int rc);

 private:
  // The stored connected flag, under reply_lock.
  bool is_connected();
  void set_connected(int value);
  // "<host> Port #<port>", the tail of most lines.
  std::string where() const;
  // The first steps of the destruction: the deletion line and the removal of
  // the callback, after which no message reaches this client.
  void announce_deletion();
  // Ends the library's calls into this client at process exit, when the
  // client was never destroyed (see qel_client.cpp).
  void detach_at_exit();
  friend struct Live_Clients;

  // Set at construction, never changed.
  qel::SOCK_Auto_Connector *connector;  // owned
  uint16_t port;
  std::string host;
  pid_t owner_pid;  // the process that created the client

  // Guarded by reply_lock.
  int connected;
  std::string reply;
  uint32_t reply_answers;    // the reply number of the stored reply
  uint32_t last_request_no;  // the wire number of the request sent last
  ACE_Thread_Mutex reply_lock;

  // Owner's thread only: set when delete_together has already stopped the
  // connection and taken the pause, so the destructor only destroys.
  bool stopped_together = false;

  // Atomic, read without a lock: set once when the process exits with this
  // client alive; from then on callback() returns at once. `in_callback`
  // counts the callbacks running, so that the exit can wait for them.
  std::atomic<bool> detached{false};
  std::atomic<int> in_callback{0};
};

// The module-wide default client; null until open_default_client.
extern QelClient *default_client;

// Unless a default client exists, creates a client for
// `port` on "localhost" and makes it the default. Returns 0.
// Requires: called from one thread at a time, like close_default_client.
int open_default_client(int port);
// Destroys the default client, if there is one, and forgets it. Returns 0.
int close_default_client();

}  // namespace py_qel

#endif  // PY_QEL_QEL_CLIENT_H_
