// IPC_Connection: the abstract base of every message connection. It owns the
// connection's record, status and locks, the handshake, break handling and
// reconnection, the stop, the notifications, its Connection_Table entry and
// reference count, the framed and raw transfer paths, the send queue and the
// two SR_Threads that send and receive for it. A subclass supplies the
// transport (send_buf, recv_buf, reconnect, reconnectable, close, checkAddr).
//
// Ownership: the creator holds the initial reference and ends the connection
// with destroy(); the Connection_Table holds one more while it is registered
// and one around every call it forwards; the last down() deletes the object.
// The connection owns its SR_Threads and its send queue; the Processor is not
// owned.
//
// Thread-safety: any thread may call. Locks, all recursive, taken in the order
// STATE, RECV, SEND (REF alone, by up/down only): a write holds SEND and a read
// holds RECV for the whole transfer; status changes hold STATE. The record is
// guarded by an innermost lock of its own that is never held across any other
// call. The status, `stopping` and the thread and queue pointers are atomics
// read without a lock.
//
// Contract for transports (subclasses):
// - send_buf and recv_buf are called with SEND and RECV held respectively;
//   close() with STATE, RECV and SEND held; checkAddr() and reconnect() with
//   STATE held. Each returns 1 done, 0 timed out with nothing transferred, -1
//   failed with nothing transferred, -2 broken (also after a partial
//   transfer). recv_buf with `retlen` reads one line, a byte at a time, until a
//   newline (kept) or `len` bytes; a NUL as the line's first byte is dropped;
//   the count is stored through `retlen`, on failure too.
// - The first stop() signals wake_handle(). A transport polls it beside its
//   socket in every readiness wait and, once it is readable, ends the
//   transfer at once with -4 (stopped), so that a stop never waits for
//   another thread's receive or send wait to run out; only a send that has
//   moved part of its frame goes on to complete it within its own timeout,
//   so that the peer never gets a cut frame. A receive ends at once also in
//   the middle of a body: the message could only go to a connection that is
//   stopping, and a peer that stalls mid-body must not hold the stop up for
//   the receive timeout. A transport may also
//   end the handshake's transfers with -4 for a stop of the party that runs
//   the handshake (an acceptor); start() then marks the connection as
//   stopping.
// - A transport is replaced (the old socket closed, a new one taken) only while
//   STATE, RECV and SEND are all held (Transport_Guard), so no transfer on the
//   old socket overlaps the adoption. start() then runs the handshake with
//   STATE still held; until it has opened the connection, transfers of other
//   threads do not touch the new transport: they return -2, their broken()
//   with the old generation tells them to go on, and they retry once the
//   handshake is done.
// - The peer's host, port and the local port go into the record through
//   set_remote() and set_local_port(); the texts of trace lines come from
//   peer().
// - send_buf marks the connection with set_send_blocked(true) once the
//   socket did not take the whole frame, until it returns; answers
//   (send_answer) do not wait for room behind a sender that is so blocked.
// - The subclass's destructor calls IPC_Connection::stop() (the blocking stop)
//   while its transport still exists, since stop() calls close().
//
// Fork: a child process gets a copy of every connection of its parent, but
// none of their threads, and their locks may be held in the copy for good.
// Such a copy is inherited(): the child must not use, stop or destroy it
// (the Connection_Table leaves it alone at the child's exit); it may exec or
// exit. Its descriptors are close-on-exec. A stop in the child would not
// signal the wake-up descriptor that it shares with the parent.
#ifndef QEL_SRC_IPC_CONNECTION_H_
#define QEL_SRC_IPC_CONNECTION_H_

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/os_include/sys/os_types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "qel/src/connection_handle.h"
#include "qel/src/ipc_message.h"
#include "qel/src/message_queue.h"
#include "tasklane/src/Thread.h"

namespace qel {

class IPC_Connection;
class Trace;
class Processor;

// A connection's receiver or sender thread: calls one pass member of its
// connection with its timeout until the pass reports that the connection is
// stopping or a stop of the thread is requested.
// Ownership: owned by its connection, which deletes (and so joins) it.
// Thread-safety: built and deleted by the connection's owner; the fields are
// set before the thread starts and never change.
class SR_Thread final : public tasklane::Thread {
 public:
  // A pass: returns true when the connection is stopping.
  typedef bool (IPC_Connection::*Pass)(double timeout);

  // Stores the three fields and starts the thread at once.
  SR_Thread(IPC_Connection &conn, Pass fn, double timeout);
  // Requests the stop and joins the thread.
  // Requires: not called on the thread itself.
  ~SR_Thread() override;

  int run() override;

  // False when the thread could not be created (it never runs).
  bool created() const { return _created; }

 private:
  IPC_Connection *const conn;  // not owned
  const Pass fn;
  const double timeout;
  bool _created;
};

class IPC_Connection {
 public:
  // Status values.
  enum {
    ST_NEW = 0,             // constructed, never opened
    ST_OPEN = 1,            // handshake done; messages can pass
    ST_BREAKING = 2,        // broken() is handling a break (under STATE)
    ST_WAIT_RECONNECT = 3,  // broken and awaiting reconnection
    ST_STOPPED = 4,         // stopped; final
  };

  // Registers the connection in the Connection_Table; nothing is connected.
  IPC_Connection(Processor &p, bool raw);
  IPC_Connection(const IPC_Connection &) = delete;
  IPC_Connection &operator=(const IPC_Connection &) = delete;

  // Virtual operations, in this order.
  // Stops the connection: sets `stopping`, wakes the sender (an empty
  // message in its queue) and the transport's readiness waits (the wake-up
  // descriptor), then takes STATE, RECV and SEND (waiting when `block`, else
  // only trying: a busy lock leaves the stop to the next path that finds
  // `stopping` set), closes the transport and dispatches the stop
  // notification.
  virtual void stop(bool block);
  // stop(true).
  virtual void stop();
  // Requires: cleanup() has deleted the threads (destroy() does).
  virtual ~IPC_Connection();
  virtual int send_buf(const void *buf, size_t len, double timeout) = 0;
  virtual int recv_buf(void *buf, size_t len, double timeout, size_t *retlen) = 0;
  // Reconnects and handshakes within `timeout`: 1 open, 0 timed out, -2 not
  // reconnectable (the default).
  virtual int reconnect(double timeout);
  // Default: false.
  virtual bool reconnectable();
  // Closes the transport. Default: no effect.
  virtual void close();
  // 1 while the transport still reaches the same peer, -2 when it does not.
  virtual int checkAddr() = 0;

  // Unregisters, stops, cleans up and drops the creator's reference.
  // Requires: not called on one of the connection's own threads.
  void destroy();
  // Once stopped: deletes (joins) the sender, then the receiver, and closes
  // the wake-up descriptor; the record stays. Safe to call more than once.
  // Requires: not called on one of the connection's threads.
  void cleanup();
  void up();
  // Drops a reference; the last one deletes the object.
  void down();

  // The handshake: true when the connection is open (or reopened).
  bool start();
  // Handles a failure seen by a transfer that began in `generation`: 1 go on
  // (reconnection prepared or already done), -2 not reconnectable, -4
  // stopped. Only the first call for a generation breaks the connection.
  int broken(unsigned generation);
  // Makes the connection usable: 1 usable, -4 not (stopped), or the result of
  // reconnect(). Pauses 0.1 s unless usable.
  int check(double timeout);
  // Stamps `msg` with this connection and hands it to the Processor, again
  // while the result is 0, `forever` is set and the connection is not
  // stopping: 2, 1, 0 or -6. A stop that comes while it waits for room in a
  // full queue ends it within about 0.1 s with 0 (the message is dropped);
  // one that began while stopping makes a single attempt of `timeout`.
  int dispatch(const IPC_Message &msg, double timeout, bool forever);
  // Marks the connection as stopping, with no other effect.
  void mark() { stopping = true; }
  // Whether stop() or mark() has marked the connection as stopping; long
  // loops of subclasses (a client's connect attempts) test it between steps.
  bool is_stopping() const { return stopping.load(); }
  // True in a forked child for a connection its parent created: its threads
  // exist only in the parent (see Fork above).
  bool inherited() const;

  Connection_Handle get_handle() const { return handle; }
  // A copy of the record with the queue lengths refreshed.
  Connection_Info info();
  // The send queue's length; -1 without a send queue.
  int send_queue_size();
  // With a receiver thread and while not stopped, the Processor's queue
  // length (-1 without a queue); -1 otherwise.
  int recv_queue_size();
  bool is_stopped() const { return Status.load() == ST_STOPPED; }
  bool is_open() const { return Status.load() == ST_OPEN; }

  // Traffic.
  // Creates the receiver thread unless stopping or one exists.
  void start_recver(double timeout);
  // Creates the send queue of `qsize` and the sender thread unless stopping
  // or they exist. A queue is kept only when its sender thread runs, so that
  // no message waits in a queue that no thread drains.
  void start_sender(int qsize, double timeout);
  // One pass of the receiver and of the sender thread; true when stopping.
  bool run_recver(double timeout);
  bool run_sender(double timeout);
  // -4 when stopping, -1 for a message that can never be sent (its storage
  // was refused); with a send queue 2 queued or 0 full until `timeout`;
  // without one send_now(). A stop that comes while it waits for room in a
  // full queue ends it within about 0.1 s with -4.
  int send(const IPC_Message &msg, double timeout);
  // send() for an answer, which the processor thread of all connections
  // usually makes: in a full queue it waits for room, within `timeout`, only
  // while the connection drains. It gives up with 0 at once when the sender
  // is blocked on a socket that does not take data (send_blocked()), and
  // within about 20 ms when the sender becomes so blocked; -4 when a stop
  // comes meanwhile.
  int send_answer(const IPC_Message &msg, double timeout);
  // True while a send of this connection waits for its socket to take the
  // rest of a frame.
  bool send_blocked() const { return _send_blocked.load(); }
  // Sends (receives) in the calling thread across breaks and reconnections
  // within the deadline: 1, 0, -1, -2, -4 or a failed reconnect()'s result.
  // A timeout without limit (negative, NaN, above
  // tasklane::kMaxTimeoutSeconds) keeps no deadline.
  int send_now(const IPC_Message &msg, double timeout);
  int recv_now(IPC_Message &msg, double timeout);
  // One framed (or raw) write and read.
  int send_msg(const IPC_Message &msg, double timeout);
  int recv_msg(IPC_Message &msg, double timeout);
  // One raw text line. Requires: RECV held.
  int recv_raw(IPC_Message &msg, double timeout);

 protected:
  // The peer as the record names it, for trace lines.
  struct Peer {
    std::string host;
    int32_t port;
    std::string name;
    int32_t pid;
  };
  Peer peer() const;
  void set_remote(const std::string &host, int port);
  void set_local_port(int port);
  bool is_raw() const { return raw; }
  // The record's generation: how many breaks the connection has had.
  unsigned generation() const;
  // The descriptor that the first stop() makes readable for good; made with
  // the first thread of the connection and closed by cleanup() once the
  // threads are gone. -1 before and after that, or when none could be had:
  // the waits then run their course.
  int wake_handle() const { return _wake.load(); }
  // Called by send_buf: true once the socket has not taken a whole frame,
  // false when the send returns.
  void set_send_blocked(bool blocked) { _send_blocked.store(blocked); }

  ACE_Recursive_Thread_Mutex &state_lock() { return STATE; }
  ACE_Recursive_Thread_Mutex &recv_lock() { return RECV; }
  ACE_Recursive_Thread_Mutex &send_lock() { return SEND; }

  // Holds STATE, RECV and SEND, in this order: the lock set under which a
  // transport may be replaced.
  class Transport_Guard {
   public:
    explicit Transport_Guard(IPC_Connection &c) : state(c.STATE), recv(c.RECV), send(c.SEND) {}
    Transport_Guard(const Transport_Guard &) = delete;
    Transport_Guard &operator=(const Transport_Guard &) = delete;

   private:
    ACE_Guard<ACE_Recursive_Thread_Mutex> state;
    ACE_Guard<ACE_Recursive_Thread_Mutex> recv;
    ACE_Guard<ACE_Recursive_Thread_Mutex> send;
  };

 private:
  typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Guard;

  // The transport may be used by the calling thread: the connection is open,
  // or the caller is the handshake of this connection.
  bool transport_usable() const;
  // The common path of send() and send_answer(): an answer waits for room
  // only while the connection drains (see send_answer).
  int queue_or_send(const IPC_Message &msg, double timeout, bool answer);
  // Makes the wake-up descriptor unless there is one. Requires: _threads_lock
  // held and `stopping` found not set under it.
  void make_wake();
  // Adds one transfer of `n` bytes at `now` to `c`, carrying every whole
  // million of bytes. Requires: _info_lock held.
  static void count(Traffic_Counters &c, size_t n, time_t now);
  // The deadline loop shared by send_now and recv_now; it prints through
  // their trace scope. A received message with an id that only the library
  // raises locally is dropped with a level-0 line, and the loop waits for the
  // next one within the same deadline.
  int transfer(Trace &scope, bool sending, const IPC_Message *out, IPC_Message *in, double timeout);

  // Guarded by _info_lock (innermost; held only to copy or change fields).
  mutable ACE_Thread_Mutex _info_lock;
  Connection_Info _info;

  // Set at construction, never changed.
  const double _timeout;  // 15 s: each handshake half and every notification
  Connection_Handle handle;
  Processor *const processor;  // not owned
  const bool raw;
  const pid_t _owner_pid;  // the process that created the connection

  // Atomic; written under STATE, read without a lock.
  std::atomic<int> Status;
  // Atomic copy of _info.generation, changed with it under STATE, so that a
  // transfer reads it without taking _info_lock.
  std::atomic<unsigned> _generation{0};
  // Atomic; set once by stop() or mark(), never cleared.
  std::atomic<bool> stopping;
  // Atomic; set by the first stop(), which wakes the sender and the
  // transport's waits, also when mark() set `stopping` before it.
  std::atomic<bool> _woken;
  // Atomic; set and cleared by send_buf under SEND, read by answers.
  std::atomic<bool> _send_blocked{false};

  // Created under _threads_lock, each at most once while it runs; cleared by
  // cleanup() when deleted. Read without a lock.
  std::atomic<SR_Thread *> receiver;
  std::atomic<SR_Thread *> sender;
  // Published once its sender thread runs; kept until destruction.
  std::atomic<Message_Queue *> send_queue;
  // Held while a thread is created, while the pointers are taken out and
  // around every use of _wake; innermost.
  ACE_Thread_Mutex _threads_lock;
  // The owned wake-up descriptor, -1 until made and once closed. Made,
  // signalled and closed under _threads_lock, so that a late stop never
  // writes into a descriptor number that was closed and given out again;
  // read without a lock by the transfers, which run only before the close.
  std::atomic<int> _wake;
  // Held by cleanup() while it joins, so a second cleanup waits for it.
  ACE_Thread_Mutex _cleanup_lock;

  // Declared in the order SEND, RECV, STATE, REF; taken STATE, RECV, SEND.
  ACE_Recursive_Thread_Mutex SEND;
  ACE_Recursive_Thread_Mutex RECV;
  ACE_Recursive_Thread_Mutex STATE;
  ACE_Recursive_Thread_Mutex REF;

  // Guarded by RECV: the receive target of every wire header.
  unsigned char header[32];

  // Guarded by REF.
  int ref_count;
};

}  // namespace qel

#endif  // QEL_SRC_IPC_CONNECTION_H_
