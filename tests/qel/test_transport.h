// An in-process transport for tests and benchmarks of IPC_Connection: each
// Test_Connection talks over one end of a Unix socket pair with poll()-based
// timeouts and the library's result codes (1 done, 0 timed out, -1 failed, -2
// broken). Reconnection adopts a socket that the test offers. Beside it: byte
// helpers for a test that plays the peer itself, a recording callback, and a
// capture of the library's trace lines.
//
// Ownership: a Test_Connection owns the socket it adopted and the sockets
// offered to it; it is created with new and ended with destroy().
// Thread-safety: as IPC_Connection's. The socket is replaced only with STATE,
// RECV and SEND held and read under at least one of them.
#ifndef TESTS_QEL_TEST_TRANSPORT_H_
#define TESTS_QEL_TEST_TRANSPORT_H_

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/ipc_connection.h"
#include "qel/src/processor.h"

namespace test_transport {

// The peer's identity that every Test_Connection's record names.
extern const char *const kPeerHost;  // "test-peer"
const int kPeerPort = 4242;
const int kLocalPort = 4343;

class Test_Connection : public qel::IPC_Connection {
 public:
  // No socket yet. A `reconnectable` connection reconnects by adopting a
  // socket offered with offer().
  Test_Connection(qel::Processor &p, bool raw = false, bool reconnectable = false);
  ~Test_Connection() override;

  // Closes the current socket and takes `fd` (with STATE, RECV and SEND held),
  // then runs the handshake in this thread with STATE still held. On failure
  // the socket is closed. Returns the handshake's result.
  bool adopt(int fd);
  // A socket for the next reconnect() to adopt.
  void offer(int fd);
  // The next checkAddr() reports a changed peer.
  void change_peer() { _peer_changed = true; }

  int closes() const { return _closes.load(); }
  int reconnects() const { return _reconnects.load(); }
  // send_buf calls that reached the socket.
  int sends() const { return _sends.load(); }
  // True while a recv_buf call waits for bytes.
  bool receiving() const { return _receiving.load() > 0; }
  // Makes send_buf report -2 before writing anything, once.
  void fail_next_send() { _fail_next_send = true; }
  // Runs inside adopt() after the socket was replaced and the locks but
  // STATE released, before the handshake. Set before the connection is used.
  void set_adopt_hook(std::function<void()> hook) { _adopt_hook = std::move(hook); }

  int send_buf(const void *buf, size_t len, double timeout) override;
  int recv_buf(void *buf, size_t len, double timeout, size_t *retlen) override;
  // Adopts an offered socket: 1 when its handshake succeeds, 0 when none is
  // offered within `timeout` or the handshake fails; -2 unless reconnectable.
  int reconnect(double timeout) override;
  bool reconnectable() override { return _reconnectable; }
  void close() override;
  int checkAddr() override { return _peer_changed.exchange(false) ? -2 : 1; }

  using qel::IPC_Connection::peer;
  using qel::IPC_Connection::send_lock;
  using qel::IPC_Connection::recv_lock;
  using qel::IPC_Connection::state_lock;
  using qel::IPC_Connection::wake_handle;

 private:
  const bool _reconnectable;
  // Written with STATE, RECV and SEND held; read with one of them.
  int _fd;

  std::mutex _offers_lock;
  std::condition_variable _offered;
  std::deque<int> _offers;  // guarded by _offers_lock

  std::atomic<bool> _peer_changed;
  std::atomic<bool> _fail_next_send;
  std::atomic<int> _closes;
  std::atomic<int> _reconnects;
  std::atomic<int> _sends;
  std::atomic<int> _receiving;
  std::function<void()> _adopt_hook;
};

// Ends a connection with destroy() when it goes out of scope.
class Conn_Owner {
 public:
  explicit Conn_Owner(Test_Connection *c = nullptr) : _c(c) {}
  ~Conn_Owner() { reset(); }
  Conn_Owner(const Conn_Owner &) = delete;
  Conn_Owner &operator=(const Conn_Owner &) = delete;
  Test_Connection *operator->() const { return _c; }
  Test_Connection &operator*() const { return *_c; }
  Test_Connection *get() const { return _c; }
  void reset(Test_Connection *c = nullptr) {
    if (_c != nullptr) _c->destroy();
    _c = c;
  }

 private:
  Test_Connection *_c;
};

// The transport's byte transfers on a non-blocking use of `fd`, as the
// connection's send_buf and recv_buf make them: all `len` bytes (or, with
// `retlen`, one line) within `timeout` (0 no wait, negative no limit).
// `waiting`, when given, counts the calls waiting for bytes.
int transport_send(int fd, const void *buf, size_t len, double timeout);
int transport_recv(int fd, void *buf, size_t len, double timeout, size_t *retlen,
                   std::atomic<int> *waiting = nullptr);

// A connected pair of Unix stream sockets; false on failure.
bool socket_pair(int fds[2]);
// Joins `a` and `b` through a new socket pair and runs both handshakes at
// once; true when both opened.
bool link(Test_Connection &a, Test_Connection &b);

// Byte helpers for a test that plays the peer on a raw socket.
bool write_all(int fd, const void *data, size_t n);
// Reads exactly `n` bytes within `timeout_s`; false on timeout or end.
bool read_exact(int fd, void *buf, size_t n, double timeout_s);
// True when `fd` has nothing to read within `timeout_s`.
bool nothing_to_read(int fd, double timeout_s);
// One framed message as read off the wire.
struct Frame {
  uint32_t words[8];
  std::string body;
};
bool read_frame(int fd, Frame &frame, double timeout_s);
// The wire header of a message with the given fields.
std::string header_bytes(uint32_t magic, uint32_t pr, int32_t id, uint32_t size, uint32_t len, uint32_t no = 0,
                         uint32_t reply_no = 0);
// This process's handshake message, framed.
bool send_handshake(int fd);
// Plays the peer's handshake on `fd`: sends one and reads the other side's.
bool peer_handshake(int fd, double timeout_s);

// What a Recorder saw of one message.
struct Event {
  int32_t id;
  uint32_t conn;             // the connection it was stamped with
  std::thread::id thread;    // the thread the callback ran in
  std::string text;          // the body of an id-2 message
  size_t length;
};

// A callback that records every message it is invoked with. Clones share the
// record, so the Processor's copy and the test's see the same events.
class Recorder : public qel::Callback_Interface {
 public:
  Recorder();
  bool invoke(const qel::IPC_Message &msg) override;
  qel::Callback_Interface *clone() const override { return new Recorder(*this); }
  bool equal(const qel::Callback_Interface &other) const override;

  std::vector<Event> events() const;
  std::vector<int32_t> ids() const;
  int count(int32_t id) const;
  // Waits until `id` was seen `n` times (any id when `id` is 0).
  bool wait_for(int32_t id, int n, double timeout_s) const;
  // Runs in the callback's thread after the event is recorded.
  void set_hook(std::function<void(const qel::IPC_Message &)> hook);

 private:
  struct State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Event> events;
    std::function<void(const qel::IPC_Message &)> hook;
  };
  std::shared_ptr<State> _s;
};

// Captures the library's trace lines (levels 0 to 3 and INFO) while alive,
// formatted with "<t>", "<P>" and "<T>" for ACE's thread id, process id and
// time. One capture at a time.
class Trace_Capture {
 public:
  explicit Trace_Capture(int level);
  ~Trace_Capture();
  Trace_Capture(const Trace_Capture &) = delete;
  Trace_Capture &operator=(const Trace_Capture &) = delete;

  std::vector<std::string> lines() const;
  // Lines containing `needle`.
  int count(const std::string &needle) const;
  // Index of the first line from `from` on containing `needle`, or -1.
  int find(const std::string &needle, int from = 0) const;
  void clear();
};

// Expands an ACE logging format with printf-like arguments (the directives
// the library uses: d i u x X s c f p, and T t P without argument).
std::string format_ace(const char *format, va_list args);

// One side of a connection: its Processor (unstarted, so callbacks run in
// the dispatching thread), a recorder for every message, the connection.
struct Side {
  explicit Side(bool reconnectable = false, bool raw = false) {
    proc.insert_cb(0, rec);
    conn.reset(new Test_Connection(proc, raw, reconnectable));
  }
  qel::Processor proc;
  Recorder rec;
  Conn_Owner conn;  // destroyed first
};

}  // namespace test_transport

#endif  // TESTS_QEL_TEST_TRANSPORT_H_
