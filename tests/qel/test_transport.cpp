#include "tests/qel/test_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Guard_T.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qel/src/connection_messages.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"
#include "tasklane/src/Thread.h"

namespace test_transport {

const char *const kPeerHost = "test-peer";

namespace {

// Deadlines use the steady clock, so a change of the wall clock neither shortens nor stretches a
// wait.
typedef std::chrono::steady_clock Clock;

// Waits for `events` on `fd`. The first wait of a call with a positive
// timeout sets the deadline; later waits get what is left of it. 1 ready, 0
// timed out (or a timeout of 0), -1 failed.
int wait_ready(int fd, short events, double timeout, bool &have_deadline, Clock::time_point &deadline) {
  // A timeout of 0 gives up without polling; the callers have already tried a non-blocking
  // transfer. A negative one leaves ms at -1, which makes poll wait without limit.
  if (timeout == 0.0) return 0;
  int ms = -1;
  if (timeout > 0.0) {
    const Clock::time_point now = Clock::now();
    if (!have_deadline) {
      deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
      have_deadline = true;
    }
    if (deadline <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // Rounded up to whole milliseconds: 1500 µs left gives 2, and 1 µs gives 1. Rounding down
    // would turn the last fraction into poll(0) and a busy loop.
    ms = static_cast<int>((left + 999) / 1000);
  }
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return 1;  // ready, or an error the next transfer reports
    if (n == 0) {
      if (timeout > 0.0 && Clock::now() < deadline) continue;  // woke early
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

// The errors that mean the connection itself is gone. Both transfer functions turn them into -2,
// while another error before the first byte gives -1.
bool broken_errno(int e) {
  return e == EPIPE || e == ECONNRESET || e == EBADF || e == ENOTCONN || e == ENOTSOCK || e == ESHUTDOWN;
}

}  // namespace

// ---- Test_Connection ----------------------------------------------------------

Test_Connection::Test_Connection(qel::Processor &p, bool raw, bool reconnectable)
    : qel::IPC_Connection(p, raw),
      _reconnectable(reconnectable),
      _fd(-1),
      _peer_changed(false),
      _fail_next_send(false),
      _closes(0),
      _reconnects(0),
      _sends(0),
      _receiving(0) {
  set_remote(kPeerHost, kPeerPort);
  set_local_port(kLocalPort);
}

Test_Connection::~Test_Connection() {
  // Stopped here and not left to the base destructor, because once that runs, virtual calls no
  // longer reach this class. The descriptor is closed only after the stop.
  IPC_Connection::stop();
  if (_fd >= 0) ::close(_fd);
  std::lock_guard<std::mutex> guard(_offers_lock);
  // Descriptors offered but never taken by reconnect() still belong to this connection.
  for (int fd : _offers) ::close(fd);
}

// Takes ownership of `fd` in every case: it is closed here if start() fails, so the caller must
// not close it again. A descriptor held before is closed first.
bool Test_Connection::adopt(int fd) {
  // Held through the hook and start() as well; the mutex is recursive, so either may take it again
  // on this thread. The transport guard covers just the swap and is released before both.
  ACE_Guard<ACE_Recursive_Thread_Mutex> state(state_lock());
  {
    Transport_Guard all(*this);
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }
  if (_adopt_hook) _adopt_hook();
  if (start()) return true;
  Transport_Guard all(*this);
  // The check matters because close() may already have run during start() and set _fd to -1.
  // Closing the old number again could hit a descriptor opened since by another thread.
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
  return false;
}

void Test_Connection::offer(int fd) {
  std::lock_guard<std::mutex> guard(_offers_lock);
  _offers.push_back(fd);
  _offered.notify_all();
}

// Returns -2 when reconnecting is switched off (such calls are not counted), 0 when no descriptor
// was offered in time or the adopted one failed to start, and 1 when the connection is open again.
// A negative timeout waits until an offer comes. Offers are used in the order they were made.
int Test_Connection::reconnect(double timeout) {
  if (!_reconnectable) return -2;
  ++_reconnects;
  int fd = -1;
  {
    std::unique_lock<std::mutex> guard(_offers_lock);
    auto ready = [this] { return !_offers.empty(); };
    if (timeout < 0) {
      _offered.wait(guard, ready);
    } else {
      _offered.wait_for(guard, std::chrono::duration<double>(timeout), ready);
    }
    if (_offers.empty()) return 0;
    fd = _offers.front();
    _offers.pop_front();
  }
  // Called after the offers lock is released, so other threads can go on offering while the start
  // runs.
  return adopt(fd) ? 1 : 0;
}

void Test_Connection::close() {
  // Counts calls, including those that find the connection already closed.
  ++_closes;
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
}

int Test_Connection::send_buf(const void *buf, size_t len, double timeout) {
  // The exchange clears the flag as it reads it, so one request fails exactly one send. That send
  // moves no bytes and is not counted in _sends.
  if (_fail_next_send.exchange(false)) return -2;
  const int fd = _fd;
  if (fd < 0) return -2;
  ++_sends;
  return transport_send(fd, buf, len, timeout);
}

int Test_Connection::recv_buf(void *buf, size_t len, double timeout, size_t *retlen) {
  const int fd = _fd;
  if (fd < 0) {
    // Zeroed so that the caller doesn't read a stale length after a failure.
    if (retlen != nullptr) *retlen = 0;
    return -2;
  }
  return transport_recv(fd, buf, len, timeout, retlen, &_receiving);
}

// Returns 1 when all bytes went out, 0 on a time-out and -1 on another error, both only if nothing
// was sent, and -2 when the connection is broken.
int transport_send(int fd, const void *buf, size_t len, double timeout) {
  const char *p = static_cast<const char *>(buf);
  size_t sent = 0;
  bool have_deadline = false;
  Clock::time_point deadline;
  while (sent < len) {
    const ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      const int w = wait_ready(fd, POLLOUT, timeout, have_deadline, deadline);
      if (w == 1) continue;
      // A partial send can't be repeated, since the peer already holds the start of the message.
      // With 60 of 100 bytes out, a time-out is therefore -2; with none out it is 0 and the caller
      // may try again.
      if (w == 0) return sent > 0 ? -2 : 0;
      return -2;
    }
    if (n < 0 && broken_errno(errno)) return -2;
    return sent > 0 ? -2 : -1;
  }
  return 1;
}

// A non-null `retlen` selects line mode, which ends after a newline or at `len` bytes; otherwise
// exactly `len` bytes are read. The results match transport_send(): 0 and -1 mean nothing was
// consumed into the buffer, -2 that the connection is broken or stopped partway. No terminating
// NUL is added.
int transport_recv(int fd, void *buf, size_t len, double timeout, size_t *retlen, std::atomic<int> *waiting) {
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  int r = 1;
  bool have_deadline = false;
  Clock::time_point deadline;
  while (r == 1 && got < len) {
    // Line mode reads one byte at a time, so nothing after the newline is taken from the socket;
    // the next call finds it there.
    const ssize_t n = ::recv(fd, p + got, retlen != nullptr ? 1 : len - got, MSG_DONTWAIT);
    if (n > 0) {
      if (retlen != nullptr) {
        if (got == 0 && p[0] == '\0') continue;  // a NUL opening a line is dropped
        ++got;
        if (p[got - 1] == '\n') break;
      } else {
        got += static_cast<size_t>(n);
      }
      continue;
    }
    if (n == 0) {
      r = -2;  // the peer closed
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Raised only around the wait, so a test can tell that a receiver has run out of data and is
      // waiting for more.
      if (waiting != nullptr) ++*waiting;
      const int w = wait_ready(fd, POLLIN, timeout, have_deadline, deadline);
      if (waiting != nullptr) --*waiting;
      if (w == 1) continue;
      r = (w == 0 && got == 0) ? 0 : -2;
    } else {
      r = (broken_errno(errno) || got > 0) ? -2 : -1;
    }
  }
  // Set on failure too, so the caller learns how much of a line arrived before the break.
  if (retlen != nullptr) *retlen = got;
  return r;
}

// ---- Sockets and bytes ----------------------------------------------------------

bool socket_pair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

bool link(Test_Connection &a, Test_Connection &b) {
  int fds[2];
  if (!socket_pair(fds)) return false;
  bool a_open = false;
  // The two sides start at the same time on two threads: if one start waits for bytes from the
  // other, adopting them in turn would block. The join also makes a_open visible here.
  std::thread t([&] { a_open = a.adopt(fds[0]); });
  const bool b_open = b.adopt(fds[1]);
  t.join();
  return a_open && b_open;
}

bool write_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_exact(int fd, void *buf, size_t n, double timeout_s) {
  char *p = static_cast<char *>(buf);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Time left is cut to whole milliseconds, so less than 1 ms counts as timed out. On false, the
    // buffer may already hold some of the bytes.
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    const int ready = ::poll(&pf, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool nothing_to_read(int fd, double timeout_s) {
  pollfd pf{fd, POLLIN, 0};
  const int ready = ::poll(&pf, 1, static_cast<int>(timeout_s * 1000));
  if (ready == 0) return true;
  char c;
  // Peeking leaves a waiting byte in the stream for the next read. A closed peer makes recv return
  // 0, so end of stream does not count as nothing to read.
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Word i sits at byte 4 * i: words[2] is the message id at byte 8, and words[4] the body length at
// byte 16. The magic words are stored but not checked, which is left to the caller.
bool read_frame(int fd, Frame &frame, double timeout_s) {
  unsigned char h[32];
  if (!read_exact(fd, h, sizeof h, timeout_s)) return false;
  for (int i = 0; i < 8; ++i) frame.words[i] = qel::wire::get_u32(h + 4 * i);
  frame.body.assign(frame.words[4], '\0');
  return frame.body.empty() || read_exact(fd, &frame.body[0], frame.body.size(), timeout_s);
}

std::string header_bytes(uint32_t magic, uint32_t pr, int32_t id, uint32_t size, uint32_t len, uint32_t no,
                         uint32_t reply_no) {
  unsigned char h[32];
  qel::wire::put_u32(h + 0, magic);
  qel::wire::put_u32(h + 4, pr);
  qel::wire::put_u32(h + 8, static_cast<uint32_t>(id));
  qel::wire::put_u32(h + 12, size);
  qel::wire::put_u32(h + 16, len);
  qel::wire::put_u32(h + 20, no);
  qel::wire::put_u32(h + 24, reply_no);
  // The same magic closes the header, so a wrong value passed in appears at both ends.
  qel::wire::put_u32(h + 28, magic);
  return std::string(reinterpret_cast<const char *>(h), sizeof h);
}

bool send_handshake(int fd) {
  qel::Conn_Info_Msg own;
  return write_all(fd, own.message(), qel::IPC_Message::header_size() + own.length());
}

bool peer_handshake(int fd, double timeout_s) {
  // Sends before it reads, so it does not keep a peer waiting that wants this handshake first.
  if (!send_handshake(fd)) return false;
  Frame f;
  return read_frame(fd, f, timeout_s) && f.words[2] == 30;
}

// ---- Recorder ---------------------------------------------------------------------

Recorder::Recorder() : _s(std::make_shared<State>()) {}

// Records the event before running the hook, so a thread in wait_for() may wake before the hook
// has finished, or even begun.
bool Recorder::invoke(const qel::IPC_Message &msg) {
  Event e;
  e.id = msg.ID();
  e.conn = msg.connection().id;
  e.thread = std::this_thread::get_id();
  e.length = msg.length();
  if (msg.ID() == 2) e.text = qel::Text_Msg(msg).text();
  std::function<void(const qel::IPC_Message &)> hook;
  {
    std::lock_guard<std::mutex> guard(_s->lock);
    _s->events.push_back(e);
    hook = _s->hook;
    _s->changed.notify_all();
  }
  // Run on a copy and outside the lock, so the hook can call the recorder's own methods,
  // set_hook() included, without deadlock.
  if (hook) hook(msg);
  return true;
}

bool Recorder::equal(const qel::Callback_Interface &other) const {
  const Recorder *o = dynamic_cast<const Recorder *>(&other);
  // Copies share one state, so a copy equals the recorder it came from, while two separately built
  // recorders differ even with the same events.
  return o != nullptr && o->_s == _s;
}

std::vector<Event> Recorder::events() const {
  std::lock_guard<std::mutex> guard(_s->lock);
  return _s->events;
}

std::vector<int32_t> Recorder::ids() const {
  std::vector<int32_t> out;
  for (const Event &e : events()) out.push_back(e.id);
  return out;
}

int Recorder::count(int32_t id) const {
  int n = 0;
  // Id 0 counts events of every id.
  for (const Event &e : events()) n += (id == 0 || e.id == id) ? 1 : 0;
  return n;
}

bool Recorder::wait_for(int32_t id, int n, double timeout_s) const {
  std::unique_lock<std::mutex> guard(_s->lock);
  return _s->changed.wait_for(guard, std::chrono::duration<double>(timeout_s), [&] {
    int seen = 0;
    // Counted here and not through count(), which would lock the mutex this thread already holds.
    for (const Event &e : _s->events) seen += (id == 0 || e.id == id) ? 1 : 0;
    return seen >= n;
  });
}

void Recorder::set_hook(std::function<void(const qel::IPC_Message &)> hook) {
  std::lock_guard<std::mutex> guard(_s->lock);
  // An invoke() that copied the old hook earlier may still run it after this returns.
  _s->hook = std::move(hook);
}

// ---- Trace capture ------------------------------------------------------------------

std::string format_ace(const char *format, va_list args) {
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    std::string spec = "%";
    ++p;
    while (*p != '\0' && std::strchr("-+ #0123456789.", *p) != nullptr) spec += *p++;
    char buf[256];
    switch (*p) {
      case 'd':
      case 'i':
      case 'c':
        spec += *p;
        // A char is promoted to int when passed through `...`, so 'c' is fetched as int too. The
        // collected flags apply: "%-5d" with 42 gives "42" and three spaces.
        std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(args, int));
        out += buf;
        break;
      case 'u':
      case 'x':
      case 'X':
        spec += *p;
        std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(args, unsigned));
        out += buf;
        break;
      case 'f':
        spec += *p;
        std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(args, double));
        out += buf;
        break;
      case 's': {
        const char *s = va_arg(args, const char *);
        // Appended directly, so a string isn't cut at the size of buf.
        out += s != nullptr ? s : "(null)";
        break;
      }
      case 'p':
        std::snprintf(buf, sizeof buf, "%p", va_arg(args, void *));
        out += buf;
        break;
      case 'T':
        // Time, thread and process ids become fixed tags and take no argument, so a line reads the
        // same in each run.
        out += "<T>";
        break;
      case 't':
        out += "<t>";
        break;
      case 'P':
        out += "<P>";
        break;
      case '%':
        out += '%';
        break;
      case '\0':
        // The format ended inside a directive; returning here keeps the loop's ++p from stepping
        // past the terminator.
        return out;
      default:
        out += spec;
        out += *p;
        break;
    }
  }
  return out;
}

namespace {

// Never destroyed: a line may come from a thread that outlives a capture.
struct Capture_Store {
  std::mutex lock;
  std::vector<std::string> lines;
};
Capture_Store &store() {
  static Capture_Store *s = new Capture_Store;
  return *s;
}

void capture_line(const char *format, va_list args) {
  va_list copy;
  // format_ace() uses up the list it is given, so it works on a copy and the caller's list stays
  // usable.
  va_copy(copy, args);
  std::string line = format_ace(format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> guard(store().lock);
  store().lines.push_back(line);
}

}  // namespace

// Callbacks and level are global, so captures must not overlap: the end of one switches off the
// other. The level is raised last, once the callbacks are in place.
Trace_Capture::Trace_Capture(int level) {
  clear();
  qel::set_info_callback(capture_line);
  qel::set_level0_callback(capture_line);
  qel::set_level1_callback(capture_line);
  qel::set_level2_callback(capture_line);
  qel::set_level3_callback(capture_line);
  qel::trace_level = level;
}

Trace_Capture::~Trace_Capture() {
  // Lowered before the callbacks go. The collected lines stay in the store until the next capture
  // or clear() empties it.
  qel::trace_level = 0;
  qel::set_info_callback(nullptr);
  qel::set_level0_callback(nullptr);
  qel::set_level1_callback(nullptr);
  qel::set_level2_callback(nullptr);
  qel::set_level3_callback(nullptr);
}

std::vector<std::string> Trace_Capture::lines() const {
  std::lock_guard<std::mutex> guard(store().lock);
  return store().lines;
}

int Trace_Capture::count(const std::string &needle) const {
  int n = 0;
  for (const std::string &l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Returns the index of the first match at or after `from`, or -1. To check order, search for the
// second text from the first one's index plus 1: a hit at 3 continues from 4.
int Trace_Capture::find(const std::string &needle, int from) const {
  const std::vector<std::string> all = lines();
  for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < all.size(); ++i) {
    if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

void Trace_Capture::clear() {
  std::lock_guard<std::mutex> guard(store().lock);
  store().lines.clear();
}

}  // namespace test_transport
