#include "qel/src/sock_acceptor.h"

#include <netinet/in.h>

#include <cstring>

#include <ace/Addr.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/SOCK_Stream.h>
#include <ace/Sock_Connect.h>

#include "qel/src/sock_connection.h"
#include "qel/src/trace.h"
#include "tasklane/src/platform.h"
#include "tasklane/src/time_functions.h"

namespace qel {

// ---- SOCK_Acceptor_Imp ------------------------------------------------------

SOCK_Acceptor_Imp::SOCK_Acceptor_Imp(Processor &p, int port, int cleanup)
    : IPC_Acceptor(p, cleanup),
      port_(port),
      send_buffer_(0),
      recv_buffer_(0),
      reuse_addr_(1),
      protocol_family_(PF_INET),
      backlog_(5),
      protocol_(0),
      wake_(platform::wake_descriptor_open()) {
  QEL_TRACE("SOCK_Acceptor_Imp(Processor &p, int port,int cleanup)");
}

SOCK_Acceptor_Imp::~SOCK_Acceptor_Imp() {
  QEL_TRACE("~SOCK_Acceptor_Imp()");
  IPC_Acceptor::stop();
  // ACE's socket object does not close its handle when it goes.
  if (acceptor_.get_handle() != ACE_INVALID_HANDLE && !accept_may_run()) acceptor_.close();
  // No handshake can wait on it any more: the acceptor thread has ended.
  if (!accept_may_run()) platform::wake_descriptor_close(wake_);
}

bool SOCK_Acceptor_Imp::open() {
  QEL_TRACE("SOCK_Acceptor_Imp::open()");
  ACE_INET_Addr local(static_cast<u_short>(port_), static_cast<ACE_UINT32>(INADDR_ANY));
  open(local);
  if (acceptor_.get_handle() == ACE_INVALID_HANDLE) {
    QEL_PRINT(0, "socket open failed: %s", last_error_text());
    return false;
  }
  ACE_INET_Addr bound;
  if (acceptor_.get_local_addr(bound) == -1) {
    QEL_PRINT(0, "socket get_local_addr failed: %s", last_error_text());
    acceptor_.close();
    return false;
  }
  QEL_PRINT(1, "Starting at port %d", static_cast<int>(bound.get_port_number()));
  acceptor_.enable(ACE_CLOEXEC);
  return true;
}

void SOCK_Acceptor_Imp::open(const ACE_Addr &local_sap) {
  QEL_TRACE("SOCK_Acceptor_Imp::open(const ACE_Addr &local_sap)");
  ACE_SOCK &sock = acceptor_;
  if (sock.open(SOCK_STREAM, protocol_family_, protocol_, reuse_addr_) == -1) {
    QEL_PRINT(0, "Error opening the socket: %s", last_error_text());
    return;
  }
  if (send_buffer_ > 0) {
    int size = send_buffer_;
    if (acceptor_.set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == -1)
      QEL_PRINT(0, "Error setting socket SEND buffer to %d: %s", size, last_error_text());
  }
  if (recv_buffer_ > 0) {
    int size = recv_buffer_;
    if (acceptor_.set_option(SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1)
      QEL_PRINT(0, "Error setting socket RECV buffer to %d: %s", size, last_error_text());
  }

  ACE_HANDLE handle = acceptor_.get_handle();
  bool ok = true;
  if (protocol_family_ == PF_INET) {
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    if (local_sap == ACE_Addr::sap_any) {
      in.sin_port = 0;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      const ACE_INET_Addr &inet = static_cast<const ACE_INET_Addr &>(local_sap);
      in.sin_port = htons(inet.get_port_number());
      in.sin_addr.s_addr = htonl(inet.get_ip_address());
    }
    if (in.sin_port != 0) {
      if (ACE_OS::bind(handle, reinterpret_cast<sockaddr *>(&in), sizeof in) == -1) {
        QEL_PRINT(0, "Error socket bind: %s", last_error_text());
        ok = false;
      }
    } else if (ACE::bind_port(handle, ntohl(in.sin_addr.s_addr), AF_INET) == -1) {
      QEL_PRINT(0, "Error socket bind_port: %s", last_error_text());
      ok = false;
    }
  } else if (ACE_OS::bind(handle, static_cast<sockaddr *>(local_sap.get_addr()), local_sap.get_size()) == -1) {
    QEL_PRINT(0, "Error non-INET socket bind: %s", last_error_text());
    ok = false;
  }
  if (ok && ACE_OS::listen(handle, backlog_) == -1) ok = false;
  if (!ok) {
    // Keep the error of the failed call for the caller's line.
    int err = ACE_OS::last_error();
    acceptor_.close();
    ACE_OS::last_error(err);
  }
}

IPC_Connection *SOCK_Acceptor_Imp::accept(double timeout, Processor &p) {
  QEL_TRACE("SOCK_Acceptor_Imp::accept(double timeout, Processor &p)");
  ACE_Time_Value wait;
  ACE_Time_Value *limit = nullptr;
  if (!tasklane::waits_without_limit(timeout)) {
    wait.set(timeout);
    // ACE's accept waits in int milliseconds: a longer wait ends after this
    // long, as a time-out, and the acceptor thread's next pass accepts again.
    const ACE_Time_Value longest(kLongestSocketWaitSeconds);
    if (wait > longest) wait = longest;
    limit = &wait;
  }
  ACE_OS::last_error(0);

  ACE_SOCK_Stream stream;
  ACE_INET_Addr peer;
  if (acceptor_.accept(stream, &peer, limit, true, false) == -1) {
    int err = ACE_OS::last_error();
    if (platform::socket_error_is_timeout(err) ||
        (platform::socket_error_is_closed_listener(err) && is_stopped())) {
      // The last pass of a stopped acceptor prints what is left of the run.
      if (is_stopped()) {
        end_error_run(qel_trace_);
      } else {
        accept_settled(qel_trace_);
      }
      QEL_PRINT(2, "socket accept error %d: %s", err, error_text(err));
    } else if (err != 0) {
      accept_failed(qel_trace_, err);
    }
    return nullptr;
  }
  accept_settled(qel_trace_);

  // The handshake runs here; a stop of this acceptor ends its waits.
  SOCK_Connection *conn = new SOCK_Connection(stream, p, wake_);
  char host[SOCK_Connection::HOST_NAME_SIZE];
  host_name_of(peer, host, sizeof host);
  QEL_PRINT(2, "client %s connected from %d", host, static_cast<int>(peer.get_port_number()));
  return conn;
}

void SOCK_Acceptor_Imp::accept_failed(Trace &qel_trace_, int err) {
  // An error that persists (no descriptors left, with a client waiting in
  // the backlog) makes every accept fail at once: without the pause and the
  // rate limit the thread would spin and flood the log.
  const int64_t now = platform::monotonic_msec();
  if (err != error_) {
    end_error_run(qel_trace_);
    error_ = err;
    reported_at_ = now;
    QEL_PRINT(0, "socket accept error %d: %s", err, error_text(err));
  } else if (now - reported_at_ >= 1000) {
    report_repeats(qel_trace_, unreported_ + 1, now);
  } else {
    ++unreported_;
  }
  pause_msec_ = pause_msec_ == 0 ? 100 : (pause_msec_ >= 500 ? 1000 : 2 * pause_msec_);
  // Short steps, so that a stop ends the pause at once.
  const int64_t until = now + pause_msec_;
  while (!is_stopped() && platform::monotonic_msec() < until) platform::sleep_msec(10);
}

void SOCK_Acceptor_Imp::accept_settled(Trace &qel_trace_) {
  pause_msec_ = 0;
  // Failures that alternate with successes (a descriptor freed now and then)
  // stay one run, so that its error still prints at most once a second: the
  // repeats not printed yet go out once the last line is a second old, and
  // the run ends a second after a line that left none behind.
  if (error_ == 0) return;
  const int64_t now = platform::monotonic_msec();
  if (now - reported_at_ < 1000) return;
  if (unreported_ > 0) {
    report_repeats(qel_trace_, unreported_, now);
  } else {
    error_ = 0;
  }
}

void SOCK_Acceptor_Imp::report_repeats(Trace &qel_trace_, int times, int64_t now) {
  QEL_PRINT(0, "socket accept error %d: %s (repeated %d times)", error_, error_text(error_), times);
  reported_at_ = now;
  unreported_ = 0;
}

void SOCK_Acceptor_Imp::end_error_run(Trace &qel_trace_) {
  if (error_ != 0 && unreported_ > 0) report_repeats(qel_trace_, unreported_, platform::monotonic_msec());
  error_ = 0;
  unreported_ = 0;
  pause_msec_ = 0;
}

void SOCK_Acceptor_Imp::close() {
  QEL_TRACE("SOCK_Acceptor_Imp::close()");
  // Ends the waits of a handshake in progress, for good: a stopped acceptor
  // accepts nothing more.
  platform::wake_descriptor_signal(wake_);
  ACE_HANDLE handle = acceptor_.get_handle();
  if (handle == ACE_INVALID_HANDLE) return;
  if (accept_may_run()) {
    // Closing would not wake the accept, and its descriptor number could be
    // given to another socket while the acceptor thread still uses it: only
    // shut the socket down here; the close follows the join.
    ACE_OS::shutdown(handle, ACE_SHUTDOWN_BOTH);
    return;
  }
  acceptor_.close();
}

void SOCK_Acceptor_Imp::close_inherited() {
  if (acceptor_.get_handle() != ACE_INVALID_HANDLE) acceptor_.close();
  platform::wake_descriptor_close(wake_);
}

int SOCK_Acceptor_Imp::set_option(int level, int option, void *optval, int optlen) {
  QEL_TRACE("SOCK_Acceptor_Imp::set_option(...)");
  return acceptor_.set_option(level, option, optval, optlen);
}

int SOCK_Acceptor_Imp::get_option(int level, int option, void *optval, int *optlen) {
  QEL_TRACE("SOCK_Acceptor_Imp::get_option(...)");
  return acceptor_.get_option(level, option, optval, optlen);
}

// ---- SOCK_Acceptor -----------------------------------------------------------

SOCK_Acceptor::SOCK_Acceptor(int port, int cleanup) : Processor(), imp_(nullptr) {
  QEL_TRACE("SOCK_Acceptor(int port,int cleanup)");
  imp_ = new SOCK_Acceptor_Imp(*this, port, cleanup);
}

SOCK_Acceptor::SOCK_Acceptor(Processor &p, int port, int cleanup) : Processor(p), imp_(nullptr) {
  QEL_TRACE("SOCK_Acceptor(Processor &p, int port,int cleanup)");
  imp_ = new SOCK_Acceptor_Imp(*this, port, cleanup);
}

SOCK_Acceptor::~SOCK_Acceptor() {
  QEL_TRACE("~SOCK_Acceptor()");
  delete imp_;
}

bool SOCK_Acceptor::start(int qsize, double timeout, double heartbeat) {
  return Processor::start(qsize, timeout, heartbeat);
}

void SOCK_Acceptor::set_processor(int qsize, double timeout, double heartbeat) {
  QEL_TRACE("SOCK_Acceptor::set_processor(int qsize, double timeout, double heartbeat)");
  imp_->set_processor(qsize, timeout, heartbeat);
}

void SOCK_Acceptor::set_recver(double timeout) {
  QEL_TRACE("SOCK_Acceptor::set_recver(double timeout)");
  imp_->set_recver(timeout);
}

void SOCK_Acceptor::set_sender(int qsize, double timeout) {
  QEL_TRACE("SOCK_Acceptor::set_sender(int qsize, double timeout)");
  imp_->set_sender(qsize, timeout);
}

void SOCK_Acceptor::set_send_buffer(int size) {
  QEL_TRACE("SOCK_Acceptor::set_send_buffer(int size)");
  imp_->set_send_buffer(size);
}

void SOCK_Acceptor::set_recv_buffer(int size) {
  QEL_TRACE("SOCK_Acceptor::set_recv_buffer(int size)");
  imp_->set_recv_buffer(size);
}

bool SOCK_Acceptor::start(double timeout) {
  QEL_TRACE("SOCK_Acceptor::start()");
  return imp_->start(timeout);
}

void SOCK_Acceptor::stop() {
  QEL_TRACE("SOCK_Acceptor::stop()");
  imp_->stop();
}

int SOCK_Acceptor::set_option(int level, int option, void *optval, int optlen) {
  QEL_TRACE("SOCK_Acceptor::set_option(...)");
  return imp_->set_option(level, option, optval, optlen);
}

int SOCK_Acceptor::get_option(int level, int option, void *optval, int *optlen) {
  QEL_TRACE("SOCK_Acceptor::get_option(...)");
  return imp_->get_option(level, option, optval, optlen);
}

}  // namespace qel
