#include "qel/src/ipc_connection.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Thread.h>
#include <ace/Time_Value.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "qel/src/connection_messages.h"
#include "qel/src/connection_table.h"
#include "qel/src/processor.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"
#include "tasklane/src/platform.h"
#include "tasklane/src/time_functions.h"

namespace qel {

namespace {

typedef ACE_Guard<ACE_Thread_Mutex> Info_Guard;

// The connection whose handshake the calling thread is running, if any: its
// transfers may use a transport that is not open yet.
thread_local const IPC_Connection *handshaking = nullptr;

// Marks the calling thread as running `con`'s handshake while alive.
class Handshake_Marker {
 public:
  explicit Handshake_Marker(const IPC_Connection *con) : _saved(handshaking) { handshaking = con; }
  ~Handshake_Marker() { handshaking = _saved; }
  Handshake_Marker(const Handshake_Marker &) = delete;
  Handshake_Marker &operator=(const Handshake_Marker &) = delete;

 private:
  const IPC_Connection *_saved;
};

const uint32_t MILLION = 1000000;

// The longest wait of one call into the processor while a dispatch waits
// for room in its queue, and of one enqueue while a send waits for room in
// the send queue: a stop ends the wait within about this time.
const double kStopSlice = 0.1;

// The longest wait of one enqueue while an answer waits for room in the send
// queue: the answer gives up within about this time once the sender is found
// blocked on its socket, so a peer that does not read holds the processor
// thread no longer.
const double kAnswerSlice = 0.02;

// Calls `attempt(slice)` until it returns non-zero, `give_up()` holds or
// `timeout` ran out (negative, NaN or too long: no limit), with slices of at
// most `longest` seconds; the last result. The clock is read only once a
// first slice ran out: an attempt that succeeds at once costs none.
template <class Attempt, class Give_Up>
int in_slices(double timeout, double longest, Attempt attempt, Give_Up give_up) {
  const bool limited = !tasklane::waits_without_limit(timeout);
  bool timed = false;
  int64_t begun = 0;
  int r;
  for (double slice = limited && timeout < longest ? timeout : longest;;) {
    r = attempt(slice);
    if (r != 0 || give_up() || slice < longest) break;
    const int64_t now = platform::monotonic_msec();
    if (!timed) {
      timed = true;
      begun = now - static_cast<int64_t>(longest * 1000);
    }
    if (limited) {
      const double left = timeout - (now - begun) / 1000.0;
      if (left < slice) slice = left > 0.0 ? left : 0.0;
    }
  }
  return r;
}

// Offers `msg` to `queue` in slices of at most `slice` seconds within
// `timeout`: 2 queued, 0 when `give_up()` held or the time ran out.
template <class Give_Up>
int enqueue_in_slices(Message_Queue &queue, const IPC_Message &msg, double timeout, double slice, Give_Up give_up) {
  return in_slices(
      timeout, slice, [&](double s) { return queue.enqueue(msg, s) ? 2 : 0; }, give_up);
}

// Ids that only the library raises, locally: the connection notifications,
// the processor's tick and the handshake. Received from a peer after the
// handshake, such a message is forged (or a repeated handshake).
bool local_only_id(int32_t id) {
  switch (id) {
    case CONN_START_MSG_ID:
    case CONN_STOP_MSG_ID:
    case CONN_BROKEN_MSG_ID:
    case CONN_RECONNECTED_MSG_ID:
    case TICK_MSG_ID:
    case CONN_INFO_MSG_ID:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- SR_Thread --------------------------------------------------------------

SR_Thread::SR_Thread(IPC_Connection &c, Pass f, double t) : conn(&c), fn(f), timeout(t), _created(false) {
  QEL_TRACE("SR_Thread(IPC_Connection &conn , etc.");
  _created = start() != -1;
  if (_created) QEL_PRINT(2, "The Send/Recv thread is started");
}

SR_Thread::~SR_Thread() {
  QEL_TRACE("~SR_Thread");
  stop();
  wait();
  QEL_PRINT(2, "The Send/Recv thread is stopped - %T");
}

int SR_Thread::run() {
  QEL_TRACE("SR_Thread::run()");
  QEL_PRINT(2, "The Send/Recv thread - BEGIN");
  while (!tasklane::Thread::stop_requested()) {
    if ((conn->*fn)(timeout)) {
      QEL_PRINT(2, "Time to quit the thread");
      break;
    }
    ACE_Thread::yield();
  }
  QEL_PRINT(2, "The Send/Recv thread - END  - %T");
  return 0;
}

// ---- Life of the connection -------------------------------------------------

IPC_Connection::IPC_Connection(Processor &p, bool raw)
    : _info(),
      _timeout(15.0),
      handle(),
      processor(&p),
      raw(raw),
      _owner_pid(ACE_OS::getpid()),
      Status(ST_NEW),
      stopping(false),
      _woken(false),
      receiver(nullptr),
      sender(nullptr),
      send_queue(nullptr),
      _wake(-1),
      ref_count(1) {
  QEL_TRACE("IPC_Connection()");
  std::memset(header, 0, sizeof header);
  const uint32_t id = Connection_Table::instance()->register_conn(this);
  handle = Connection_Handle(id);
  const time_t now = ACE_OS::time();
  Info_Guard guard(_info_lock);
  _info.id = id;
  _info.valid = true;
  _info.start_time = now;
}

IPC_Connection::~IPC_Connection() {
  QEL_TRACE("~IPC_Connection()");
  delete send_queue.exchange(nullptr);
  platform::wake_descriptor_close(_wake.load());
}

void IPC_Connection::destroy() {
  QEL_TRACE("IPC_Connection::destroy()");
  Connection_Table::instance()->unregister_conn(this);
  stop();
  cleanup();
  down();
}

void IPC_Connection::cleanup() {
  QEL_TRACE("IPC_Connection::cleanup()");
  if (!is_stopped()) return;
  // A second cleanup (the endpoint's stop, its destructor, destroy) waits
  // here until the first has joined the threads, and then finds none.
  ACE_Guard<ACE_Thread_Mutex> cleaning(_cleanup_lock);
  SR_Thread *s;
  SR_Thread *r;
  {
    ACE_Guard<ACE_Thread_Mutex> threads(_threads_lock);
    s = sender.exchange(nullptr);
    r = receiver.exchange(nullptr);
  }
  if (s != nullptr) {
    QEL_PRINT(2, "Delete the sender object - %T");
    delete s;
  }
  if (r != nullptr) {
    QEL_PRINT(2, "Delete the recver object - %T");
    delete r;
  }
  // No thread of the connection waits on the descriptor any more, and no
  // transfer starts once stopped: the process gets it back now rather than
  // when the record is destroyed, which may be much later.
  ACE_Guard<ACE_Thread_Mutex> threads(_threads_lock);
  platform::wake_descriptor_close(_wake.exchange(-1));
}

void IPC_Connection::up() {
  Guard guard(REF);
  ++ref_count;
}

void IPC_Connection::down() {
  bool last;
  {
    Guard guard(REF);
    --ref_count;
    last = ref_count < 1;
  }
  if (last) delete this;
}

int IPC_Connection::reconnect(double /*timeout*/) { return -2; }

bool IPC_Connection::reconnectable() { return false; }

void IPC_Connection::close() {}

bool IPC_Connection::inherited() const { return ACE_OS::getpid() != _owner_pid; }

bool IPC_Connection::start() {
  QEL_TRACE("IPC_Connection::start()");
  bool result = false;
  {
    Guard state(STATE);
    const int status = Status.load();
    if (status == ST_NEW || status == ST_WAIT_RECONNECT) {
      Conn_Info_Msg own;
      IPC_Message reply;
      int r = 1;
      bool send_failed = false;
      {
        // Both ends send first, then both wait for the other's message.
        Handshake_Marker marker(this);
        if (!raw) {
          r = send_msg(own, 15.0);
          send_failed = r != 1;
        }
        if (r == 1 && !raw) {
          QEL_PRINT(2, "Initial message sent - waiting for handshake");
          r = recv_msg(reply, 15.0);
          if (r == 1 && reply.ID() != CONN_INFO_MSG_ID) {
            const Peer p = peer();
            trace_info("ERROR: initial message received has ID %d, expected %d!\nBreaking connection %s:%d\n",
                       int(reply.ID()), int(CONN_INFO_MSG_ID), p.host.c_str(), int(p.port));
            r = -2;
          }
        }
      }
      if (r != 1) {
        if (r == -4) {
          // A stop ended the handshake: the connection's own, or one of the
          // party running it (an acceptor), which takes the connection
          // along. Stopping, the connection does not retry the notification
          // below, and the stop prints its own lines.
          mark();
        } else if (trace_enabled(0)) {
          const Peer p = peer();
          if (send_failed) {
            QEL_PRINT(0, "Sending initial message to %s:%d failed - closing connection", p.host.c_str(),
                      int(p.port));
          } else {
            QEL_PRINT(0, "Getting initial message from %s:%d failed - closing connection", p.host.c_str(),
                      int(p.port));
          }
        }
        dispatch(Conn_Broken_Msg(), _timeout, true);
      } else {
        if (raw) {
          QEL_PRINT(1, "Started raw mode connection");
          Info_Guard guard(_info_lock);
          _info.pid = 0;
          _info.remote_version = "(raw cn)";
          _info.remote_name = "(raw cn)";
          _info.remote_prog_version = "(raw cn)";
          _info.remote_exe = "(raw cn)";
          _info.state = 1;
        } else {
          const Conn_Info_Msg theirs(reply);
          Info_Guard guard(_info_lock);
          _info.pid = theirs.pid();
          _info.remote_version = theirs.library_version();
          _info.remote_name = theirs.program_name();
          _info.remote_prog_version = theirs.program_version();
          _info.remote_exe = theirs.program_exe();
          _info.state = 1;
        }
        if (status == ST_NEW) {
          Status = ST_OPEN;
          if (trace_enabled(1)) {
            const Peer p = peer();
            QEL_PRINT(1, "\nstarted  connection %u with %s:%d ('%s', PID %d)", unsigned(handle.id), p.host.c_str(),
                      int(p.port), p.name.c_str(), int(p.pid));
          }
          dispatch(Conn_Start_Msg(), _timeout, true);
        } else {
          int32_t reconnections;
          {
            Info_Guard guard(_info_lock);
            reconnections = ++_info.reconnections;
          }
          Status = ST_OPEN;
          if (trace_enabled(1)) {
            const Peer p = peer();
            QEL_PRINT(1, "\nreopened connection %u with %s:%d ('%s', PID %d) #%d", unsigned(handle.id),
                      p.host.c_str(), int(p.port), p.name.c_str(), int(p.pid), int(reconnections));
          }
          dispatch(Conn_Reconnected_Msg(), _timeout, true);
        }
        result = true;
      }
    }
  }
  if (stopping) {
    QEL_PRINT(1, "Found connection %u stopping", unsigned(handle.id));
    stop(false);
    result = false;
  }
  return result;
}

void IPC_Connection::stop() {
  QEL_TRACE("IPC_Connection::stop()");
  stop(true);
}

void IPC_Connection::stop(bool block) {
  QEL_TRACE("IPC_Connection::stop(bool block)");
  // One atomic step each, so that exactly one stop queues the sender's
  // wake-up and signals the transport's. The wake-ups do not depend on who
  // set `stopping`: after a mark() (the table's and the acceptor's shutdown)
  // an idle sender would otherwise sleep out its whole dequeue timeout, and
  // a receiver its whole receive wait, before the stop could go on.
  const bool first = !stopping.exchange(true);
  if (!_woken.exchange(true)) {
    Message_Queue *queue = send_queue.load();
    if (queue != nullptr) queue->enqueue(IPC_Message(), 0.0);
    // A forked child shares the descriptor with the parent's live copy of
    // this connection: signalling it there would end the parent's waits.
    if (!inherited()) {
      ACE_Guard<ACE_Thread_Mutex> threads(_threads_lock);
      platform::wake_descriptor_signal(_wake.load());
    }
  }
  if (first) QEL_PRINT(1, "Marked connection %u as stopping", unsigned(handle.id));
  if (is_stopped()) return;
  Guard state(STATE, block);
  if (!state.locked() || is_stopped()) return;
  Guard recv(RECV, block);
  if (!recv.locked()) return;
  Guard send(SEND, block);
  if (!send.locked()) return;
  QEL_PRINT(1, "Stopping connection %u", unsigned(handle.id));
  close();
  const time_t now = ACE_OS::time();
  {
    Info_Guard guard(_info_lock);
    _info.stop_time = now;
    _info.state = 3;
  }
  if (trace_enabled(1)) {
    const Peer p = peer();
    QEL_PRINT(1, "\nstopped  connection %u with %s:%d ('%s', PID %d)", unsigned(handle.id), p.host.c_str(),
              int(p.port), p.name.c_str(), int(p.pid));
  }
  dispatch(Conn_Stop_Msg(), _timeout, true);
  Status = ST_STOPPED;
}

int IPC_Connection::broken(unsigned gen) {
  QEL_TRACE("IPC_Connection::broken(unsigned generation)");
  int r;
  {
    Guard state(STATE);
    r = reconnectable() ? 1 : -2;
    if (Status.load() == ST_OPEN && gen == generation()) {
      {
        Info_Guard guard(_info_lock);
        _generation.store(++_info.generation);
      }
      Status = ST_BREAKING;
      Guard recv(RECV);
      Guard send(SEND);
      close();
      const time_t now = ACE_OS::time();
      {
        Info_Guard guard(_info_lock);
        _info.state = 2;
        _info.stop_time = now;
      }
      if (trace_enabled(1)) {
        const Peer p = peer();
        QEL_PRINT(1, "\nbroken   connection %u with %s:%d ('%s', PID %d)%s", unsigned(handle.id), p.host.c_str(),
                  int(p.port), p.name.c_str(), int(p.pid), r == 1 ? " - reconnectable" : "");
      }
      dispatch(Conn_Broken_Msg(), _timeout, true);
      if (r == 1 && !stopping) {
        QEL_PRINT(2, "Preparing reconnection...");
        Status = ST_WAIT_RECONNECT;
      } else {
        QEL_PRINT(2, "Not reconnectable - we shall quit now");
        stop();
        r = -4;
      }
    }
  }
  if (stopping && r != -4) {
    QEL_PRINT(1, "Found connection %u stopping", unsigned(handle.id));
    stop(false);
  }
  return r;
}

int IPC_Connection::check(double timeout) {
  QEL_TRACE("IPC_Connection::check(double timeout)");
  int r;
  {
    Guard state(STATE);
    if (Status.load() == ST_OPEN && checkAddr() == -2) broken(generation());
    const int status = Status.load();
    r = status == ST_OPEN ? 1 : -4;
    if (status == ST_NEW || status == ST_WAIT_RECONNECT) r = reconnect(timeout);
  }
  if (r == -2 || stopping) {
    QEL_PRINT(1, "Found connection %u stopping", unsigned(handle.id));
    stop(false);
  }
  if (r != 1) ACE_OS::sleep(ACE_Time_Value(0, 100000));
  return r;
}

int IPC_Connection::dispatch(const IPC_Message &msg, double timeout, bool forever) {
  QEL_TRACE("IPC_Connection::dispatch(IPC_Message msg, double timeout, bool forever)");
  msg.set_connection(handle);
  const int32_t id = msg.ID();
  if (id == CONN_START_MSG_ID || id == CONN_STOP_MSG_ID || id == CONN_BROKEN_MSG_ID ||
      id == CONN_RECONNECTED_MSG_ID) {
    // The connection may be destroyed before a processor thread gets to the
    // notification (a failed handshake at an acceptor): it carries the record.
    Info_Guard guard(_info_lock);
    msg.set_record(_info);
  }
  // One that begins while stopping (the stop's own notification) makes its
  // one attempt of `timeout`.
  if (stopping) return processor->dispatch(msg, timeout);
  // One that begins before gives way to a stop: each attempt waits for room
  // in a full queue in slices, and a stop that comes meanwhile ends the
  // dispatch after the current slice, with 0: the message is dropped (the
  // connection is going, and its receiver must not hold the stop up for the
  // whole timeout, or without end when the timeout has no limit). The
  // processor's filter runs again for every slice.
  int r;
  do {
    r = in_slices(
        timeout, kStopSlice, [&](double slice) { return processor->dispatch(msg, slice); },
        [this] { return stopping.load(); });
  } while (r == 0 && forever && !stopping);
  return r;
}

Connection_Info IPC_Connection::info() {
  const int sq = send_queue_size();
  const int pq = recv_queue_size();
  Info_Guard guard(_info_lock);
  _info.SQ = sq;
  _info.PQ = pq;
  return _info;
}

int IPC_Connection::send_queue_size() {
  Message_Queue *queue = send_queue.load();
  return queue == nullptr ? -1 : queue->size();
}

int IPC_Connection::recv_queue_size() {
  // Once stopped, the endpoint may already have destroyed the Processor.
  if (is_stopped() || receiver.load() == nullptr) return -1;
  return processor->queue_size();
}

IPC_Connection::Peer IPC_Connection::peer() const {
  Info_Guard guard(_info_lock);
  return Peer{_info.remote_host, _info.remote_port, _info.remote_name, _info.pid};
}

void IPC_Connection::set_remote(const std::string &host, int port) {
  Info_Guard guard(_info_lock);
  _info.remote_host = host;
  _info.remote_port = port;
}

void IPC_Connection::set_local_port(int port) {
  Info_Guard guard(_info_lock);
  _info.local_port = port;
}

unsigned IPC_Connection::generation() const { return _generation.load(); }

bool IPC_Connection::transport_usable() const {
  return Status.load() == ST_OPEN || handshaking == this;
}

void IPC_Connection::count(Traffic_Counters &c, size_t n, time_t now) {
  c.msgs += 1;
  const uint64_t bytes = uint64_t(c.bytes) + n;
  c.mbytes += static_cast<uint32_t>(bytes / MILLION);
  c.bytes = static_cast<uint32_t>(bytes % MILLION);
  c.last_time = now;
}

// ---- Traffic ----------------------------------------------------------------

void IPC_Connection::make_wake() {
  if (_wake.load() == -1) _wake = platform::wake_descriptor_open();
}

void IPC_Connection::start_recver(double timeout) {
  QEL_TRACE("IPC_Connection::start_recver()");
  if (stopping) return;
  ACE_Guard<ACE_Thread_Mutex> threads(_threads_lock);
  // Tested under the lock that the stop's signal takes: a stop that comes
  // later finds the descriptor, and one that came earlier is seen here.
  if (stopping || receiver.load() != nullptr) return;
  make_wake();
  std::unique_ptr<SR_Thread> thread(new SR_Thread(*this, &IPC_Connection::run_recver, timeout));
  // A thread that could not be created leaves the connection without a
  // receiver; a later start_recver may try again.
  if (thread->created()) receiver = thread.release();
}

void IPC_Connection::start_sender(int qsize, double timeout) {
  QEL_TRACE("IPC_Connection::start_sender()");
  if (stopping) return;
  ACE_Guard<ACE_Thread_Mutex> threads(_threads_lock);
  if (stopping || sender.load() != nullptr) return;
  make_wake();
  // The queue is published only once its sender runs (the sender's passes
  // wait for it meanwhile). Without a sender thread there is no queue, and
  // send() goes out in the caller's thread instead of into a queue that no
  // thread would drain.
  std::unique_ptr<Message_Queue> queue(new Message_Queue(qsize));
  std::unique_ptr<SR_Thread> thread(new SR_Thread(*this, &IPC_Connection::run_sender, timeout));
  if (!thread->created()) return;
  send_queue = queue.release();
  sender = thread.release();
}

bool IPC_Connection::run_recver(double timeout) {
  QEL_TRACE("IPC_Connection::run_recver()");
  // One receive target for the whole pass, emptied again after each
  // dispatch: no body is made per message, and none is kept between two.
  IPC_Message msg;
  const IPC_Message none(msg);
  while (!stopping) {
    if (recv_now(msg, timeout) != 1) break;
    if (!msg.valid()) {
      const Peer p = peer();
      trace_info("LOGIC ERROR: got invalid message from %s:%d ('%s', PID %d)\n", p.host.c_str(), int(p.port),
                 p.name.c_str(), int(p.pid));
      break;
    }
    dispatch(msg, timeout, true);
    msg = none;
  }
  return stopping;
}

bool IPC_Connection::run_sender(double timeout) {
  QEL_TRACE("IPC_Connection::run_sender()");
  IPC_Message msg;  // as in run_recver
  const IPC_Message none(msg);
  while (!stopping) {
    Message_Queue *queue = send_queue.load();
    if (queue == nullptr) break;  // not published yet
    // A stop that came before the queue was published found no queue to
    // wake: it is seen here, after the queue was found, or its wake-up is in
    // the queue.
    if (stopping) break;
    if (!queue->dequeue(msg, timeout) || !msg.valid()) break;
    while (send_now(msg, timeout) != 1 && !stopping) {
    }
    msg = none;
  }
  return stopping;
}

namespace {

// A message that can never be sent: a valid message whose body storage was
// refused.
bool storage_refused(const IPC_Message &msg) {
  return msg.valid() && msg.storage_refused();
}

}  // namespace

int IPC_Connection::send(const IPC_Message &msg, double timeout) {
  QEL_TRACE("IPC_Connection::send(const IPC_Message &msg, double timeout)");
  return queue_or_send(msg, timeout, false);
}

int IPC_Connection::send_answer(const IPC_Message &msg, double timeout) {
  QEL_TRACE("IPC_Connection::send(const IPC_Message &msg, double timeout)");
  return queue_or_send(msg, timeout, true);
}

int IPC_Connection::queue_or_send(const IPC_Message &msg, double timeout, bool answer) {
  if (stopping) return -4;
  // Queued, it would be retried by the sender without end.
  if (storage_refused(msg)) return -1;
  Message_Queue *queue = send_queue.load();
  if (queue == nullptr) return send_now(msg, timeout);
  int r;
  if (!answer) {
    // Without the slices, a caller would wait out its whole timeout after a
    // stop, or for ever without one: the stopped sender empties no queue.
    r = enqueue_in_slices(*queue, msg, timeout, kStopSlice, [this] { return stopping.load(); });
  } else if (queue->enqueue(msg, 0.0)) {
    return 2;
  } else {
    // The queue is full. While the sender is sending it empties the queue
    // within moments (the processor only outran it); a sender blocked on a
    // socket that does not take data would hold the processor thread, and
    // the answers to every other connection, for the whole timeout.
    auto give_up = [this] { return stopping.load() || _send_blocked.load(); };
    r = give_up() ? 0 : enqueue_in_slices(*queue, msg, timeout, kAnswerSlice, give_up);
  }
  return r == 0 && stopping ? -4 : r;
}

int IPC_Connection::send_now(const IPC_Message &msg, double timeout) {
  QEL_TRACE("IPC_Connection::send_now(const IPC_Message &msg, double timeout)");
  return transfer(qel_trace_, true, &msg, nullptr, timeout);
}

int IPC_Connection::recv_now(IPC_Message &msg, double timeout) {
  QEL_TRACE("IPC_Connection::recv_now(IPC_Message &msg,double timeout)");
  return transfer(qel_trace_, false, nullptr, &msg, timeout);
}

// `qel_trace_` is the caller's scope, under the name that QEL_PRINT prints
// through.
int IPC_Connection::transfer(Trace &qel_trace_, bool sending, const IPC_Message *out, IPC_Message *in,
                             double timeout) {
  // A timeout without limit (+inf, NaN, too long for a deadline) keeps no
  // deadline, as a negative one does.
  double remaining = tasklane::waits_without_limit(timeout) ? -1.0 : timeout;
  ACE_Time_Value deadline;
  for (bool first = true;; first = false) {
    if (remaining >= 0.0) {
      if (first) {
        deadline = ACE_OS::gettimeofday() + tasklane::to_time_value(static_cast<float>(remaining));
      } else {
        const ACE_Time_Value left = deadline - ACE_OS::gettimeofday();
        remaining = double(left.sec()) + double(left.usec()) / 1000000.0;
        if (!(remaining > 0.0)) return 0;
      }
    }
    int r = check(remaining);
    if (r != 1) return r;
    const unsigned gen = generation();
    r = sending ? send_msg(*out, remaining) : recv_msg(*in, remaining);
    if (r == 1 && !sending && local_only_id(in->ID())) {
      if (trace_enabled(0)) {
        const Peer p = peer();
        QEL_PRINT(0, "WARNING: dropped message ID %d from %s:%d ('%s', PID %d): the library raises it only locally",
                  int(in->ID()), p.host.c_str(), int(p.port), p.name.c_str(), int(p.pid));
      }
      *in = IPC_Message();
      continue;  // the connection stays; wait for the next message
    }
    if (r != -2) return r;
    r = broken(gen);
    if (r != 1) return r;
  }
}

int IPC_Connection::send_msg(const IPC_Message &msg, double timeout) {
  QEL_TRACE("IPC_Connection::send_msg(const IPC_Message &msg, double timeout)");
  int r = -4;
  {
    Guard send(SEND);
    if (!stopping) {
      if (!transport_usable()) {
        // Broken or not yet reopened: the transport may be a new one whose
        // handshake has not gone out yet.
        r = -2;
      } else {
        const size_t len = msg.length();
        unsigned char *block = static_cast<unsigned char *>(msg.message());
        unsigned char bare[wire::HEADER_SIZE];
        if (storage_refused(msg)) {
          block = nullptr;
        } else if (block == nullptr && len == 0) {
          // A message without storage: its header alone, number 0.
          wire::put_u32(bare + wire::OFF_MAGIC, wire::MESSAGE_MAGIC);
          wire::put_u32(bare + wire::OFF_PRIORITY, static_cast<uint32_t>(msg.priority()));
          wire::put_u32(bare + wire::OFF_ID, static_cast<uint32_t>(msg.ID()));
          wire::put_u32(bare + wire::OFF_HEADER_SIZE, static_cast<uint32_t>(wire::HEADER_SIZE));
          wire::put_u32(bare + wire::OFF_LENGTH, 0);
          wire::put_u32(bare + wire::OFF_NUMBER, 0);
          wire::put_u32(bare + wire::OFF_REPLY_NO, msg.reply_no());
          wire::put_u32(bare + wire::OFF_END_MAGIC, wire::MESSAGE_MAGIC);
          block = bare;
        }
        if (block == nullptr) {
          r = -1;  // its storage was refused: there is nothing to send
        } else {
          const size_t n = raw ? len : wire::HEADER_SIZE + len;
          r = send_buf(raw ? block + wire::HEADER_SIZE : block, n, timeout);
          if (r == 1) {
            const time_t now = ACE_OS::time();
            {
              Info_Guard guard(_info_lock);
              count(_info.sent, n, now);
            }
            QEL_PRINT(3, "sent%s msg to connection %u: no=%u ID=%d len=%u", raw ? " raw" : "", unsigned(handle.id),
                      unsigned(msg.no()), int(msg.ID()), unsigned(len));
          }
        }
      }
    }
  }
  if (stopping) {
    QEL_PRINT(1, "Found connection %u stopping", unsigned(handle.id));
    Guard state(STATE);
    stop(false);
  }
  return r;
}

int IPC_Connection::recv_msg(IPC_Message &msg, double timeout) {
  QEL_TRACE("IPC_Connection::recv_msg(IPC_Message &msg,double timeout)");
  int r = -4;
  {
    Guard recv(RECV);
    if (!stopping) {
      if (!transport_usable()) {
        r = -2;
      } else if (raw) {
        r = recv_raw(msg, timeout);
      } else {
        r = recv_buf(header, wire::HEADER_SIZE, timeout, nullptr);
        if (r == 1) {
          IPC_Message received(header, handle);
          if (!received.valid()) {
            const Peer p = peer();
            trace_info("ERROR: message received is not valid!\nBreaking connection %s:%d ('%s', PID %d)\n",
                       p.host.c_str(), int(p.port), p.name.c_str(), int(p.pid));
            r = -2;
          } else {
            const size_t len = received.length();
            r = recv_buf(received.data(), len, timeout, nullptr);
            if (r == 1) {
              msg = std::move(received);
              const time_t now = ACE_OS::time();
              {
                Info_Guard guard(_info_lock);
                count(_info.recv, wire::HEADER_SIZE + len, now);
              }
              QEL_PRINT(3, "received msg from connection %u: no=%u ID=%d len=%u", unsigned(handle.id),
                        unsigned(msg.no()), int(msg.ID()), unsigned(len));
            } else if (r != -4) {
              if (trace_enabled(0)) {
                const Peer p = peer();
                QEL_PRINT(0, "\nERROR: could not receive message body!\nBreaking connection %s:%d ('%s', PID %d)\n",
                          p.host.c_str(), int(p.port), p.name.c_str(), int(p.pid));
              }
              r = -2;
            }
            // -4: a stop ended the wait; the connection is stopping, not
            // broken.
          }
        }
      }
    }
  }
  if (stopping) {
    QEL_PRINT(1, "Found connection %u stopping", unsigned(handle.id));
    Guard state(STATE);
    stop(false);
  }
  return r;
}

int IPC_Connection::recv_raw(IPC_Message &msg, double timeout) {
  QEL_TRACE("IPC_Connection::recv_raw(IPC_Message &msg,double timeout)");
  char line[4096];
  size_t n = 0;
  const int r = recv_buf(line, sizeof line, timeout, &n);
  if (r == 1) {
    if (n > sizeof line) n = sizeof line;
    msg = Text_Msg(std::string(line, n), PR_DEFAULT);
    const time_t now = ACE_OS::time();
    {
      Info_Guard guard(_info_lock);
      count(_info.recv, n, now);
    }
    QEL_PRINT(3, "received raw msg from connection %u: no=%u ID=%d len=%u", unsigned(handle.id), unsigned(msg.no()),
              int(msg.ID()), unsigned(msg.length()));
  }
  return r;
}

}  // namespace qel
