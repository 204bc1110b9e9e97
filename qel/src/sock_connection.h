// The TCP transports of IPC_Connection. SOCK_Connection carries messages over
// one connected, non-blocking ACE_SOCK_Stream: it adopts the socket, records
// the peer once, runs the handshake, and moves bytes with deadlines,
// readiness waits and a fixed classification of socket errors. It never
// reconnects; the server builds one per accepted socket.
// SOCK_Client_Connection connects itself to a host and port, retrying at a
// fixed interval, and reconnects after a break. Every readiness wait, and the
// pause between connection attempts, also ends as soon as the connection's
// stop signals its wake-up descriptor, except that of a send that has sent
// part of its frame, which completes the frame; the handshake of an accepted
// socket ends as well when its acceptor stops.
//
// Ownership: a connection owns its socket. Thread-safety: as IPC_Connection's
// contract for transports: send_buf runs under SEND, recv_buf under RECV,
// close under STATE, RECV and SEND, checkAddr/connect/reconnect under STATE;
// the socket is adopted and closed only with all three held, so no transfer
// ever uses a descriptor that was closed. This class takes no lock of its
// own beyond those.
#ifndef QEL_SRC_SOCK_CONNECTION_H_
#define QEL_SRC_SOCK_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/SOCK_Stream.h>

#include "qel/src/ipc_connection.h"

class ACE_INET_Addr;

namespace qel {

class Processor;

// ACE's readiness and accept waits take their timeout in int milliseconds: a
// longer wait is made in pieces of at most this many seconds (about 11.6
// days).
constexpr long kLongestSocketWaitSeconds = 1000000;

// Writes the host name of `addr` (a reverse lookup) into `buf`, or its
// dotted address when the lookup fails; `buf` is always NUL-terminated.
// Requires: len > 0.
void host_name_of(const ACE_INET_Addr &addr, char *buf, size_t len);

// Named as the handler of the signal registration that send_buf makes for
// signal 0, which registers nothing; it only opens its trace scope.
void get_Signal(int signum);

class SOCK_Connection : public IPC_Connection {
 public:
  // The size of the buffers that reverse host-name lookups write into.
  enum { HOST_NAME_SIZE = 100 };

  // Nothing is connected.
  SOCK_Connection(Processor &p, bool raw);
  // Adopts `stream` and runs the handshake in the calling thread; the
  // connection's state tells the outcome. The handshake's waits also end as
  // soon as `owner_wake`, the wake-up descriptor of the acceptor whose
  // thread runs them (-1: none), turns readable: the acceptor's stop then
  // ends the handshake (-4) instead of waiting out its time.
  // Requires: `owner_wake` stays open until the constructor returns.
  SOCK_Connection(ACE_SOCK_Stream &stream, Processor &p, int owner_wake = -1);
  // The blocking stop, which closes the socket.
  ~SOCK_Connection() override;

  // Closes the socket held so far, takes over `stream`'s handle (`stream` is
  // left without one), makes it non-blocking and close-on-exec, records the
  // peer on the first adoption and runs the handshake. False, with the
  // socket closed, when an address cannot be read or the handshake fails.
  bool set_stream(ACE_SOCK_Stream &stream);
  // Names the peer in the record before any socket exists.
  void set_info(int port, const std::string &host);

  // 1 while the socket's peer is the one it was adopted with, else -2.
  int checkAddr() override;
  // Closes the socket. Requires: STATE, RECV and SEND held.
  void close() override;
  // Writes all `len` bytes within `timeout` (0: no wait, negative, NaN or
  // above tasklane::kMaxTimeoutSeconds: no limit): 1 done, 0 timed out with
  // nothing sent, -1 failed with nothing sent, -2 broken (always after a
  // partial send), -4 a stop of the connection (or of the acceptor running
  // its handshake) ended a readiness wait before any byte was sent. A stop
  // that comes once part of the frame is sent lets the frame complete
  // within `timeout`. Marks the connection as blocked (set_send_blocked)
  // while it waits for the socket to take data.
  int send_buf(const void *buf, size_t len, double timeout) override;
  // Reads exactly `len` bytes, or with `retlen` one line of at most `len`
  // bytes (its length stored through `retlen`): results as for send_buf.
  int recv_buf(void *buf, size_t len, double timeout, size_t *retlen) override;

  // Socket options of the current socket (ACE_SOCK); 0 or -1.
  int set_option(int level, int option, void *optval, int optlen);
  int get_option(int level, int option, void *optval, int *optlen);

 protected:
  // The peer's IPv4 address (host order) recorded by the first adoption;
  // 0 until then, never cleared. Written under STATE, printed anywhere.
  std::atomic<uint32_t> _ip_addr;
  // The socket; its handle changes only with STATE, RECV and SEND held.
  ACE_SOCK_Stream _stream;

 private:
  // The peer of the socket adopted last, which checkAddr compares with.
  // Guarded by STATE.
  uint32_t current_ip_;
  int current_port_;
  // The owner's wake-up descriptor, polled by every readiness wait while the
  // constructor runs the handshake; -1 otherwise. Atomic: written by the
  // constructor, read by the transfers.
  std::atomic<int> owner_wake_;
};

class SOCK_Client_Connection : public SOCK_Connection {
 public:
  // Names the server in the record; nothing is connected until the first
  // IPC_Connection::check.
  SOCK_Client_Connection(int port, const std::string &host, Processor &p, bool reconnectable,
                         double interval, bool raw);
  ~SOCK_Client_Connection() override;

  // Connects and handshakes, one attempt every `interval` seconds within
  // `timeout` (negative: without end): 1 connected, 0 timed out or stopping.
  int connect(double timeout, double interval);
  // reconnectable ? connect(timeout, interval) : -2.
  int reconnect(double timeout) override;
  bool reconnectable() override { return reconnectable_; }
  // One attempt: opens `stream` if it has no handle (applying the buffer
  // sizes) and connects it: 0 connected, -1 failed. A socket connected to
  // itself (local address and port those of its peer) is closed abortively
  // and fails the attempt.
  int connect(ACE_SOCK_Stream &stream, const ACE_INET_Addr &addr);

  // SO_SNDBUF and SO_RCVBUF for the next socket opened; 0 leaves the
  // system's default.
  void set_send_buffer(int size) { send_buffer_ = size; }
  void set_recv_buffer(int size) { recv_buffer_ = size; }

 private:
  // Set at construction, never changed.
  const int port;
  const std::string host;
  const bool reconnectable_;
  const double interval;

  // Atomic: set by any thread, read when a socket is opened.
  std::atomic<int> send_buffer_;
  std::atomic<int> recv_buffer_;
};

}  // namespace qel

#endif  // QEL_SRC_SOCK_CONNECTION_H_
