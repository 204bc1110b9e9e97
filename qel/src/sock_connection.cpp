#include "qel/src/sock_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_poll.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/SOCK_Connector.h>
#include <ace/Signal.h>
#include <ace/Time_Value.h>
#include <ace/os_include/netinet/os_tcp.h>

#include "qel/src/trace.h"
#include "tasklane/src/platform.h"
#include "tasklane/src/time_functions.h"

namespace qel {

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Lock_Guard;
typedef platform::Socket_Error_Class Error_Class;

// Waits until `handle` is ready for writing (`write`) or reading, or until
// one of the wake-up descriptors `wakes` (those not -1) is readable, at most
// `limit` (null: without limit). 1 ready, 2 woken, -1 failed or timed out
// (ETIME) with the error number in ACE_OS::last_error.
int wait_ready(ACE_HANDLE handle, bool write, const int (&wakes)[2], const ACE_Time_Value *limit) {
  struct pollfd fds[3];
  unsigned long n = 0;
  fds[n].fd = handle;
  fds[n].events = write ? POLLOUT : POLLIN;
  fds[n].revents = 0;
  ++n;
  for (int wake : wakes) {
    if (wake == -1) continue;
    fds[n].fd = wake;
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
  }
  const int ready = ACE_OS::poll(fds, n, limit);
  if (ready == 0) {
    ACE_OS::last_error(ETIME);
    return -1;
  }
  if (ready < 0) return -1;
  // A stop wins over data: the connection is going.
  for (unsigned long i = 1; i < n; ++i) {
    if (fds[i].revents != 0) return 2;
  }
  return 1;
}

const ACE_Time_Value kLongestReadinessWait(kLongestSocketWaitSeconds);

// The step in which a pause without a wake-up descriptor tests whether the
// connection is stopping.
const ACE_Time_Value kStopTestStep(0, 100000);

// Sleeps `pause` (null: without limit), or less when the wake-up descriptor
// `wake` turns readable. Without a descriptor (-1) the pause is slept in
// steps, ending early once `conn` is stopping. Long pauses are waited in
// pieces that ACE's millisecond waits can take.
void pause_unless_woken(int wake, const ACE_Time_Value *pause, const IPC_Connection &conn) {
  const ACE_Time_Value deadline = pause != nullptr ? ACE_OS::gettimeofday() + *pause : ACE_Time_Value::zero;
  for (;;) {
    ACE_Time_Value left = wake == -1 ? kStopTestStep : kLongestReadinessWait;
    if (pause != nullptr) {
      const ACE_Time_Value until_end = deadline - ACE_OS::gettimeofday();
      if (until_end <= ACE_Time_Value::zero) return;
      if (until_end < left) left = until_end;
    }
    if (wake == -1) {
      if (conn.is_stopping()) return;
      ACE_OS::sleep(left);
      continue;
    }
    struct pollfd fd;
    fd.fd = wake;
    fd.events = POLLIN;
    fd.revents = 0;
    const int n = ACE_OS::poll(&fd, 1, &left);
    if (n > 0 || (n < 0 && ACE_OS::last_error() != EINTR)) return;
  }
}

// The deadline of the readiness waits of one transfer call: set by the
// first wait, which is given the whole timeout. A timeout without limit
// (+inf, NaN, too long for a deadline) waits as a negative one does. Every
// wait also ends when the connection's wake-up descriptor `wake`, or the
// descriptor `owner_wake` of the acceptor running the handshake, turns
// readable (either may be -1).
class Wait_Clock {
 public:
  Wait_Clock(double timeout, int wake, int owner_wake)
      : timeout_(tasklane::waits_without_limit(timeout) ? -1.0 : timeout), wakes_{wake, owner_wake}, started_(false) {}

  // Outcome of one wait step.
  enum Outcome {
    READY,      // the socket is ready: try the transfer again
    TIMED_OUT,  // no time left: 0, or -2 after a partial transfer
    FAILED,     // retries used up: -1, or -2 after a partial transfer
    BROKEN,     // the wait itself failed: -2
    STOPPED,    // a stop (the connection's or its acceptor's) ended the wait: -4
  };

  // Waits until `handle` is ready for writing (`write`) or reading, within
  // the deadline, or until a stop wakes the wait (unless ignore_stops() was
  // called); a transient failure of the wait uses one of `*retries`. `*err`
  // receives the wait's error number when it fails.
  Outcome wait(ACE_HANDLE handle, bool write, int *retries, int *err) {
    if (timeout_ == 0.0) return TIMED_OUT;
    ACE_Time_Value left;
    ACE_Time_Value *limit = nullptr;
    if (timeout_ > 0.0) {
      ACE_Time_Value now = ACE_OS::gettimeofday();
      if (!started_) {
        left = tasklane::to_time_value(static_cast<float>(timeout_));
        deadline_ = now + left;
        started_ = true;
      } else {
        left = deadline_ - now;
        if (left <= ACE_Time_Value::zero) return TIMED_OUT;
      }
      limit = &left;
    }
    const bool piece = limit != nullptr && left > kLongestReadinessWait;
    if (piece) left = kLongestReadinessWait;
    const int r = wait_ready(handle, write, wakes_, limit);
    if (r == 2) return STOPPED;
    if (r > 0) return READY;
    *err = ACE_OS::last_error();
    if (platform::socket_error_is_transient(*err)) {
      if (*retries > 0) {
        --*retries;
        return READY;
      }
      return FAILED;
    }
    // A piece that ran out leaves time before the deadline: try again.
    if (platform::socket_error_is_timeout(*err)) return piece ? READY : TIMED_OUT;
    return BROKEN;
  }

  // The waits that follow end only for the socket or the deadline: a send
  // that has moved part of its frame completes it, as a stop cannot be told
  // from a cut frame by the peer. A wake-up descriptor, once signalled,
  // stays readable, so it is no longer polled.
  void ignore_stops() {
    wakes_[0] = -1;
    wakes_[1] = -1;
  }

 private:
  const double timeout_;
  int wakes_[2];
  bool started_;
  ACE_Time_Value deadline_;
};

// The result of a transfer that ends after `moved` bytes with `outcome`.
int result_of(Wait_Clock::Outcome outcome, size_t moved) {
  switch (outcome) {
    case Wait_Clock::STOPPED:
      return -4;
    case Wait_Clock::TIMED_OUT:
      return moved > 0 ? -2 : 0;
    case Wait_Clock::FAILED:
      return moved > 0 ? -2 : -1;
    default:
      return -2;
  }
}

int as_int(uint32_t v) { return static_cast<int>(v); }

// The reason a receive line gives: the end of the stream is named as the
// peer closing, not as the text of error number 0.
const char *failure_text(int err, bool closed) {
  return closed && err == 0 ? "closed by the peer" : qel::error_text(err);
}

}  // namespace

void host_name_of(const ACE_INET_Addr &addr, char *buf, size_t len) {
  buf[0] = '\0';
  if (addr.get_host_name(buf, len) != 0 || buf[0] == '\0') {
    if (addr.get_host_addr(buf, static_cast<int>(len)) == nullptr) buf[0] = '\0';
  }
  buf[len - 1] = '\0';
}

void get_Signal(int) { QEL_TRACE("get_Signal"); }

// ---- SOCK_Connection --------------------------------------------------------

SOCK_Connection::SOCK_Connection(Processor &p, bool raw)
    : IPC_Connection(p, raw), _ip_addr(0), current_ip_(0), current_port_(0), owner_wake_(-1) {
  QEL_TRACE("SOCK_Connection(Processor &p)");
}

SOCK_Connection::SOCK_Connection(ACE_SOCK_Stream &stream, Processor &p, int owner_wake)
    : IPC_Connection(p, false), _ip_addr(0), current_ip_(0), current_port_(0), owner_wake_(owner_wake) {
  QEL_TRACE("SOCK_Connection(ACE_SOCK_Stream &stream, Processor &p)");
  set_stream(stream);
  // The owner's descriptor may be closed once the owner goes; only the
  // handshake above waits on it.
  owner_wake_ = -1;
}

SOCK_Connection::~SOCK_Connection() {
  QEL_TRACE("~SOCK_Connection()");
  IPC_Connection::stop();
}

bool SOCK_Connection::set_stream(ACE_SOCK_Stream &stream) {
  QEL_TRACE("SOCK_Connection::set_stream(ACE_SOCK_Stream &stream)");
  Lock_Guard state(state_lock());
  {
    // No transfer may run on the old socket while it is replaced.
    Transport_Guard transport(*this);
    if (_stream.get_handle() != ACE_INVALID_HANDLE) _stream.close();
    _stream.set_handle(stream.get_handle());
    stream.set_handle(ACE_INVALID_HANDLE);
  }
  ACE_HANDLE handle = _stream.get_handle();
  _stream.enable(ACE_CLOEXEC);
  _stream.enable(ACE_NONBLOCK);
  // Every frame goes out in one send; without this, a small frame written
  // while an earlier one is still unacknowledged waits for the peer's
  // delayed acknowledgement. Set before the handshake; set_option may
  // change it later. A failure leaves the system's default.
  int no_delay = 1;
  _stream.set_option(IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);

  ACE_INET_Addr remote;
  if (_stream.get_remote_addr(remote) == -1) {
    QEL_PRINT(0, "Error getting remote address");
    if (_ip_addr.load() == 0) set_remote("", 0);
    QEL_PRINT(2, "WARNING set_stream ERemoteAddr _stream.close() for handle=%d\n", static_cast<int>(handle));
    Transport_Guard transport(*this);
    _stream.close();
    return false;
  }
  // checkAddr compares with the peer of this socket; the record keeps the
  // first peer's host, ports and address.
  current_ip_ = remote.get_ip_address();
  current_port_ = remote.get_port_number();
  if (_ip_addr.load() == 0) {
    char host[HOST_NAME_SIZE];
    host_name_of(remote, host, sizeof host);
    set_remote(host, current_port_);
    _ip_addr = current_ip_;
    if (trace_enabled(2)) {
      Peer pr = peer();
      QEL_PRINT(2, "Setting remote info %s:%d (PID %d) _ip_addr=%x handle=%u\n", pr.host.c_str(), pr.port, pr.pid,
                _ip_addr.load(), static_cast<unsigned>(handle));
    }
    ACE_INET_Addr local;
    if (_stream.get_local_addr(local) == -1) {
      QEL_PRINT(0, "Error getting local address");
      set_local_port(0);
      QEL_PRINT(2, "WARNING set_stream ELocalAddr _stream.close() for handle=%d\n", static_cast<int>(handle));
      Transport_Guard transport(*this);
      _stream.close();
      return false;
    }
    set_local_port(local.get_port_number());
  }

  if (start()) return true;
  QEL_PRINT(2, "WARNING set_stream start fail _stream.close() for handle=%d\n", static_cast<int>(handle));
  Transport_Guard transport(*this);
  _stream.close();
  return false;
}

void SOCK_Connection::set_info(int port, const std::string &host) {
  QEL_TRACE("SOCK_Connection::set_info(int port, const string &host)");
  set_remote(host, port);
}

int SOCK_Connection::checkAddr() {
  QEL_TRACE("SOCK_Connection::checkAddr()");
  ACE_INET_Addr remote;
  if (_stream.get_remote_addr(remote) == -1) {
    if (trace_enabled(0)) {
      Peer pr = peer();
      QEL_PRINT(0, "WARNING: stream in weird state set broken %s:%d (PID %d) _ip_addr=%x\n", pr.host.c_str(), pr.port,
                pr.pid, _ip_addr.load());
    }
    return -2;
  }
  if (remote.get_port_number() == current_port_ && remote.get_ip_address() == current_ip_) return 1;
  if (trace_enabled(0)) {
    char host[HOST_NAME_SIZE];
    host_name_of(remote, host, sizeof host);
    Peer pr = peer();
    QEL_PRINT(0,
              "WARNING: Socket remote address mismatch qel says %s:%d (PID %d) _ip_addr=%x, ace says %s:%d "
              "ip_addr=%x handle=%u\n",
              pr.host.c_str(), current_port_, pr.pid, current_ip_, host, static_cast<int>(remote.get_port_number()),
              remote.get_ip_address(), static_cast<unsigned>(_stream.get_handle()));
  }
  return -2;
}

void SOCK_Connection::close() {
  QEL_TRACE("SOCK_Connection::close()");
  if (trace_enabled(2)) {
    ACE_INET_Addr remote;
    if (_stream.get_remote_addr(remote) == -1) {
      QEL_PRINT(2, "WARNING close _stream.close() for _ip_address=%d handle=%d\n", as_int(_ip_addr.load()),
                static_cast<int>(_stream.get_handle()));
    } else {
      Peer pr = peer();
      QEL_PRINT(2, "WARNING: close _stream.close() qel says %s:%d (PID %d) _ip_addr=%x, ace says ip_addr=%x handle=%u\n",
                pr.host.c_str(), pr.port, pr.pid, _ip_addr.load(), remote.get_ip_address(),
                static_cast<unsigned>(_stream.get_handle()));
    }
  }
  _stream.close();
  QEL_PRINT(2, "Connection was closed");
}

int SOCK_Connection::send_buf(const void *buf, size_t len, double timeout) {
  QEL_TRACE("SOCK_Connection::send_buf(const void *buf, size_t len, double timeout)");
  // Signal 0: ACE registers nothing, so no handler is in force.
  ACE_Sig_Action no_signal(get_Signal, 0);
  ACE_OS::last_error(0);
  const char *bytes = static_cast<const char *>(buf);
  const ACE_HANDLE handle = _stream.get_handle();
  const int flags = platform::socket_send_flags();
  int result = 1;
  size_t sent = 0;
  int retries = 3;
  int err = 0;
  Wait_Clock clock(timeout, wake_handle(), owner_wake_.load());
  // Set from the first wait for the socket to take data until the return:
  // answers do not wait for room behind a peer that does not read.
  bool blocked = false;

  while (sent < len) {
    ssize_t n = ACE_OS::send(handle, bytes + sent, len - sent, flags);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    Error_Class cls;
    if (n == 0) {
      // Nothing taken: out of buffer space while retries remain.
      err = platform::socket_error_no_buffers();
      if (retries > 0) {
        --retries;
        cls = Error_Class::wait;
      } else {
        cls = Error_Class::other;
      }
    } else {
      err = ACE_OS::last_error();
      cls = platform::socket_error_class(err, platform::Transfer::send);
    }
    if (cls == Error_Class::broken) {
      result = -2;
      break;
    }
    if (cls != Error_Class::wait) {
      result = sent > 0 ? -2 : -1;
      break;
    }
    if (!blocked) {
      blocked = true;
      set_send_blocked(true);
    }
    Wait_Clock::Outcome outcome = clock.wait(handle, true, &retries, &err);
    if (outcome == Wait_Clock::STOPPED && sent > 0) {
      // A stop in the middle of the frame: the frame goes out whole, within
      // this send's timeout, and the stop takes the send lock after it.
      clock.ignore_stops();
      continue;
    }
    if (outcome != Wait_Clock::READY) {
      result = result_of(outcome, sent);
      break;
    }
  }
  if (blocked) set_send_blocked(false);

  if (result == 1 && ACE_OS::send(handle, bytes, 0, flags) < 0) {
    int probe_err = ACE_OS::last_error();
    switch (platform::socket_error_class(probe_err, platform::Transfer::probe)) {
      case Error_Class::broken:
        err = probe_err;
        result = -2;
        break;
      case Error_Class::warning: {
        Peer pr = peer();
        trace_info(
            "WARNING: sending 0 bytes failed for %s:%d ('%s', PID %d):\nsent %u of %u / returning %d / error %d: %s / "
            "timeout %f\n",
            pr.host.c_str(), pr.port, pr.name.c_str(), pr.pid, static_cast<unsigned>(sent), static_cast<unsigned>(len),
            result, probe_err, error_text(probe_err), timeout);
        break;
      }
      default:
        break;
    }
  }

  // -4: the connection's stop ended the wait; the stop prints its own lines.
  if (result != 1 && result != -4 && trace_enabled(0)) {
    Peer pr = peer();
    QEL_PRINT(0,
              "\nERROR: send_buf() failed for %s:%d ('%s', PID %d):\nsent %u of %u / returning %d / error %d: %s / "
              "timeout %f\n",
              pr.host.c_str(), pr.port, pr.name.c_str(), pr.pid, static_cast<unsigned>(sent),
              static_cast<unsigned>(len), result, err, error_text(err), timeout);
  }
  return result;
}

int SOCK_Connection::recv_buf(void *buf, size_t len, double timeout, size_t *retlen) {
  QEL_TRACE("SOCK_Connection::recv_buf(void *buf, size_t len, double timeout, size_t* retlen)");
  ACE_OS::last_error(0);
  char *bytes = static_cast<char *>(buf);
  const ACE_HANDLE handle = _stream.get_handle();
  int result = 1;
  size_t got = 0;
  int retries = 3;
  int err = 0;
  bool closed = false;  // the peer closed or reset the stream
  Wait_Clock clock(timeout, wake_handle(), owner_wake_.load());

  while (got < len) {
    size_t want = retlen != nullptr ? 1 : len - got;
    ssize_t n = ACE_OS::recv(handle, bytes + got, want, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (retlen != nullptr) {
        if (bytes[got - 1] == '\n') break;
        if (got == 1 && bytes[0] == '\0') got = 0;  // a leading NUL is dropped
      }
      continue;
    }
    if (n == 0) {
      // An orderly close sets no error number; one kept from an earlier
      // wait of this call would name a failure that did not happen.
      err = 0;
      result = -2;
      closed = true;
      break;
    }
    err = ACE_OS::last_error();
    if (platform::socket_error_is_reset(err)) {
      result = -2;
      closed = true;
      break;
    }
    Error_Class cls = platform::socket_error_class(err, platform::Transfer::recv);
    if (cls == Error_Class::broken) {
      result = -2;
      break;
    }
    if (cls != Error_Class::wait) {
      result = got > 0 ? -2 : -1;
      break;
    }
    Wait_Clock::Outcome outcome = clock.wait(handle, false, &retries, &err);
    if (outcome != Wait_Clock::READY) {
      result = result_of(outcome, got);
      break;
    }
  }
  if (retlen != nullptr) *retlen = got;

  if (result == -4) {
    // The connection's stop ended the wait; the stop prints its own lines.
  } else if (result < 0 && got == 0 && closed) {
    if (trace_enabled(1)) {
      Peer pr = peer();
      QEL_PRINT(1, "EOF for %s:%d ('%s', PID %d) [error %d: %s]", pr.host.c_str(), pr.port, pr.name.c_str(), pr.pid,
                err, failure_text(err, closed));
    }
  } else if (result < 0) {
    if (trace_enabled(0)) {
      Peer pr = peer();
      QEL_PRINT(0,
                "\nERROR: recv_buf() failed for %s:%d ('%s', PID %d):\nreceived %u of %u / returning %d / error %d: "
                "%s / timeout %f\n",
                pr.host.c_str(), pr.port, pr.name.c_str(), pr.pid, static_cast<unsigned>(got),
                static_cast<unsigned>(len), result, err, failure_text(err, closed), timeout);
    }
  } else if (result == 0) {
    if (trace_enabled(2)) {
      Peer pr = peer();
      QEL_PRINT(2, "recv_buf() timeout (%f) for %s:%d ('%s', PID %d) [error %d: %s]", timeout, pr.host.c_str(),
                pr.port, pr.name.c_str(), pr.pid, err, error_text(err));
    }
  }
  return result;
}

int SOCK_Connection::set_option(int level, int option, void *optval, int optlen) {
  QEL_TRACE("SOCK_Connection::set_option(...)");
  Lock_Guard state(state_lock());  // the socket is replaced only under STATE
  return _stream.set_option(level, option, optval, optlen);
}

int SOCK_Connection::get_option(int level, int option, void *optval, int *optlen) {
  QEL_TRACE("SOCK_Connection::get_option(...)");
  Lock_Guard state(state_lock());
  return _stream.get_option(level, option, optval, optlen);
}

// ---- SOCK_Client_Connection -------------------------------------------------

SOCK_Client_Connection::SOCK_Client_Connection(int port, const std::string &host, Processor &p, bool reconnectable,
                                               double interval, bool raw)
    : SOCK_Connection(p, raw),
      port(port),
      host(host),
      reconnectable_(reconnectable),
      interval(interval),
      send_buffer_(0),
      recv_buffer_(0) {
  QEL_TRACE("SOCK_Client_Connection(int port,const string &host, etc.)");
  set_info(port, host);
}

SOCK_Client_Connection::~SOCK_Client_Connection() { QEL_TRACE("~SOCK_Client_Connection()"); }

int SOCK_Client_Connection::connect(double timeout, double interval) {
  QEL_TRACE("SOCK_Client_Connection::connect(double timeout, double interval)");
  // The loop runs under STATE, as it does inside check().
  Lock_Guard state(state_lock());
  // An open connection whose socket still reaches its peer stays as it is:
  // a new socket would replace the live one, and its handshake cannot open a
  // connection that is open already. One that fails the test is broken
  // first, as check() does, and then connected again.
  if (is_open()) {
    if (checkAddr() == 1) return 1;
    broken(generation());
  }
  ACE_SOCK_Stream stream;
  ACE_INET_Addr addr;
  // Resolved as IPv4: the socket is an IPv4 one.
  bool resolved = addr.set(static_cast<u_short>(port), host.c_str(), 1, AF_INET) == 0;
  if (!resolved) QEL_PRINT(0, "Cannot resolve the host name %s", host.c_str());
  const int64_t start_ms = platform::monotonic_msec();
  // An interval without limit (NaN, +inf, too long for a deadline) pauses
  // until a stop, or for the timeout when there is one. A negative one
  // pauses not at all, as a sleep of a negative time does.
  auto without_limit = [](double t) { return !(t <= tasklane::kMaxTimeoutSeconds); };
  double pause = interval;
  if (timeout >= 0.0 && (without_limit(interval) || timeout < interval)) pause = timeout;
  ACE_Time_Value nap;
  const bool pause_has_limit = !without_limit(pause);
  if (pause_has_limit && pause > 0.0) nap.set(pause);

  int result = 0;
  for (;;) {
    if (resolved && connect(stream, addr) == 0 && set_stream(stream)) {
      QEL_PRINT(2, "The client is connected");
      result = 1;
      break;
    }
    // A stop must not wait for the loop to run out (or, without a
    // timeout, forever): it ends the loop between two attempts.
    if (is_stopping()) break;
    if (timeout >= 0.0 && (platform::monotonic_msec() - start_ms) / 1000.0 >= timeout) {
      QEL_PRINT(2, "socket connect timeout: %s", last_error_text());
      break;
    }
    pause_unless_woken(wake_handle(), pause_has_limit ? &nap : nullptr, *this);
    if (is_stopping()) break;
  }

  if (result == 0) {
    if (trace_enabled(2)) {
      ACE_INET_Addr remote;
      if (stream.get_remote_addr(remote) == -1) {
        QEL_PRINT(2, "WARNING connect stream.close() for _ip_addr=%d handle=%d\n", as_int(_ip_addr.load()),
                  static_cast<int>(stream.get_handle()));
      } else {
        Peer pr = peer();
        QEL_PRINT(2,
                  "WARNING: connect stream.close() qel says %s:%d (PID %d) _ip_addr=%x, ace says ip_addr=%x "
                  "handle=%u\n",
                  pr.host.c_str(), pr.port, pr.pid, _ip_addr.load(), remote.get_ip_address(),
                  static_cast<unsigned>(stream.get_handle()));
      }
    }
    stream.close();
  }
  return result;
}

int SOCK_Client_Connection::reconnect(double timeout) {
  QEL_TRACE("SOCK_Client_Connection::reconnect(double timeout)");
  return reconnectable_ ? connect(timeout, interval) : -2;
}

int SOCK_Client_Connection::connect(ACE_SOCK_Stream &stream, const ACE_INET_Addr &addr) {
  QEL_TRACE("SOCK_Client_Connection::connect(...)");
  if (stream.get_handle() == ACE_INVALID_HANDLE) {
    if (stream.open(SOCK_STREAM, AF_INET, 0, 0) == -1) {
      QEL_PRINT(0, "socket open failed: %s", last_error_text());
      return -1;
    }
    int size = send_buffer_.load();
    if (size > 0 && stream.set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == -1)
      QEL_PRINT(0, "Error setting socket SEND buffer to %d: %s", size, last_error_text());
    size = recv_buffer_.load();
    if (size > 0 && stream.set_option(SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1)
      QEL_PRINT(0, "Error setting socket RECV buffer to %d: %s", size, last_error_text());
  }
  ACE_SOCK_Connector connector;
  if (connector.connect(stream, addr, nullptr, ACE_Addr::sap_any, 0, 0, 0, 0) == -1) return -1;
  // With no server on a port of the ephemeral range, the kernel may give the
  // socket that very port as its source: it is then connected to itself and
  // would read back its own handshake and requests. Such an attempt fails as
  // a refused one, and the abortive close leaves no TIME_WAIT behind, so a
  // server can listen on the port at once.
  ACE_INET_Addr local, remote;
  if (stream.get_local_addr(local) == 0 && stream.get_remote_addr(remote) == 0 && local == remote) {
    QEL_PRINT(2, "socket connected to itself, closed");
    linger abort_close = {1, 0};
    stream.set_option(SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    stream.close();
    // No server answered: the loop's lines then say so.
    ACE_OS::last_error(ECONNREFUSED);
    return -1;
  }
  return 0;
}

}  // namespace qel
