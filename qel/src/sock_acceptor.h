// The TCP server endpoint. SOCK_Acceptor is a Processor (the callbacks that
// every accepted connection dispatches to) that owns a SOCK_Acceptor_Imp, the
// TCP acceptor thread: it listens on all interfaces, accepts one client at a
// time into a new SOCK_Connection (whose handshake runs in the acceptor
// thread) and closes the listening socket when stopped.
//
// Ownership: SOCK_Acceptor owns its SOCK_Acceptor_Imp, which owns the
// accepted connections (IPC_Acceptor) and the listening socket.
// Thread-safety: the owner's thread calls the setters (before start), start,
// stop and the destructor; accept runs in the acceptor thread only. The
// listening socket's descriptor is released only once no accept can use it.
#ifndef QEL_SRC_SOCK_ACCEPTOR_H_
#define QEL_SRC_SOCK_ACCEPTOR_H_

#include <cstdint>

#include <ace/SOCK_Acceptor.h>

#include "qel/src/ipc_acceptor.h"
#include "qel/src/processor.h"

class ACE_Addr;

namespace qel {

class IPC_Connection;

class SOCK_Acceptor_Imp : public IPC_Acceptor {
 public:
  // `port` 0 lets the system choose a free port.
  SOCK_Acceptor_Imp(Processor &p, int port, int cleanup);
  // Stops the acceptor; the IPC_Acceptor part then destroys the connections.
  ~SOCK_Acceptor_Imp() override;

  // Opens the listening socket on `port` and all interfaces.
  bool open() override;
  // Opens, sizes, binds and listens; leaves the socket without handle on
  // any failure.
  void open(const ACE_Addr &local_sap);
  // Accepts one client within `timeout` (negative, NaN or above
  // tasklane::kMaxTimeoutSeconds: no limit; at most about 11.6 days) into a
  // new SOCK_Connection on `p`, handshake included (a stop ends the
  // handshake's waits); null on a time-out or error.
  // After an error that is not a time-out it pauses, 100 ms at first and
  // twice as long for every repeat up to 1 s (a stop ends the pause), and it
  // prints a repeated error at most once a second, with its count, also when
  // successful accepts come between the failures.
  IPC_Connection *accept(double timeout, Processor &p) override;
  // Wakes a pending accept (shutdown of the listening socket) and a
  // handshake in progress (the wake-up descriptor) while the acceptor thread
  // may still use the socket; closes it otherwise.
  void close() override;
  // Closes the child's copies of the listening socket and the wake-up
  // descriptor.
  void close_inherited() override;

  // On the listening socket; 0 or -1.
  int set_option(int level, int option, void *optval, int optlen);
  int get_option(int level, int option, void *optval, int *optlen);

  // Socket buffer sizes applied when open() runs; 0 leaves the default.
  void set_send_buffer(int size) { send_buffer_ = size; }
  void set_recv_buffer(int size) { recv_buffer_ = size; }

 private:
  // Opened by open() in the owner's thread before the acceptor thread starts;
  // used by accept() in that thread; its descriptor closed only when no
  // accept may run (IPC_Acceptor::accept_may_run()).
  ACE_SOCK_Acceptor acceptor_;
  // The run of failed accepts, used by accept() in the acceptor thread only:
  // the error of the run (0: none), the repeats not printed yet, when its
  // last line was printed (monotonic ms) and the next pause. Successes and
  // time-outs end the pause at once, the run only a second after its last
  // line.
  int error_ = 0;
  int unreported_ = 0;
  int64_t reported_at_ = 0;
  unsigned pause_msec_ = 0;
  // The error `err` of a failed accept: prints its line unless the same
  // error was printed less than a second ago, then pauses.
  void accept_failed(Trace &trace, int err);
  // After an accept that did not fail: no pause before the next failure's
  // retry; once the run's last line is a second old, prints the repeats not
  // printed yet, or ends the run when there are none.
  void accept_settled(Trace &trace);
  // Prints the run's error as repeated `times` times, at `now`.
  void report_repeats(Trace &trace, int times, int64_t now);
  // Ends a run of failed accepts, printing the repeats not printed yet.
  void end_error_run(Trace &trace);

  // Settings: written by the owner before start(), read by open().
  int port_;
  int send_buffer_;
  int recv_buffer_;
  int reuse_addr_;
  int protocol_family_;
  int backlog_;
  int protocol_;

  // Set at construction, never changed: the wake-up descriptor that close()
  // signals and the handshake of every accepted socket polls (-1: none to
  // be had; the handshake then runs its course). Closed by the destructor.
  const int wake_;
};

class SOCK_Acceptor : public Processor {
 public:
  // A Processor of its own; listens on `port` (0: the system chooses).
  SOCK_Acceptor(int port, int cleanup);
  // Shares p's Processor_Imp (callbacks, queue and thread).
  SOCK_Acceptor(Processor &p, int port, int cleanup);
  // Deletes the acceptor (which stops it and destroys its connections).
  ~SOCK_Acceptor() override;
  SOCK_Acceptor(const SOCK_Acceptor &) = delete;
  SOCK_Acceptor &operator=(const SOCK_Acceptor &) = delete;

  // Exactly Processor::start.
  bool start(int qsize, double timeout, double heartbeat) override;

  // Settings, to be called before start(double).
  void set_processor(int qsize, double timeout, double heartbeat);
  void set_recver(double timeout);
  void set_sender(int qsize, double timeout);
  void set_send_buffer(int size);
  void set_recv_buffer(int size);

  // Opens the listening socket and starts the processor and acceptor
  // threads; `timeout` is the accept timeout.
  bool start(double timeout);
  void stop();

  // On the listening socket; 0 or -1.
  int set_option(int level, int option, void *optval, int optlen);
  int get_option(int level, int option, void *optval, int *optlen);

 private:
  SOCK_Acceptor_Imp *imp_;  // owned
};

}  // namespace qel

#endif  // QEL_SRC_SOCK_ACCEPTOR_H_
