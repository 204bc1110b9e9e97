// IPC_Acceptor: the transport-independent half of a server endpoint. Its
// thread accepts one connection at a time, runs the handshake (inside the
// subclass's accept), starts each open connection's sender and receiver
// threads, cleans up connections that have stopped and destroys them more
// than 60 s plus `cleanup` hours later, every one whose time has come in the
// same pass. A subclass supplies open, accept and close for its transport.
//
// Ownership: the acceptor owns every connection in its map and ends each with
// IPC_Connection::destroy; the Processor is not owned.
// Fork: in a child, stop() and the destructor of the parent's acceptor only
// close the child's copies of its descriptors (close_inherited); its thread
// and connections exist in the parent and are left alone.
// Thread-safety: start, stop and the destructor belong to the owner's thread;
// run() is the acceptor thread. The map lock (recursive) guards the map and
// is taken before any connection lock. The state and the settings are atomics
// that the acceptor thread reads while the owner may write them.
#ifndef QEL_SRC_IPC_ACCEPTOR_H_
#define QEL_SRC_IPC_ACCEPTOR_H_

#include <atomic>
#include <ctime>
#include <map>
#include <set>

#include <ace/Recursive_Thread_Mutex.h>

#include "qel/src/connection_handle.h"
#include "tasklane/src/Thread.h"

namespace qel {

class IPC_Connection;
class Processor;
class Trace;

// One accepted connection of the map.
struct Acceptor_Entry {
  IPC_Connection *conn = nullptr;  // null once the acceptor destroyed it
  time_t cleaned_at = 0;           // when it was cleaned up; 0 = not yet
};

class IPC_Acceptor : public tasklane::Thread {
 public:
  enum { ST_CLOSED = 0, ST_OPEN = 1, ST_STOPPED = 2 };

  // Nothing is opened; every setting is -1 (nothing started for accepted
  // connections, no processor thread).
  IPC_Acceptor(Processor &p, int cleanup);
  // Stops (a no-op once stopped) and destroys every connection still held.
  // Requires: the subclass's destructor has called stop() already, since
  // stop() needs the subclass's close().
  ~IPC_Acceptor() override;
  IPC_Acceptor(const IPC_Acceptor &) = delete;
  IPC_Acceptor &operator=(const IPC_Acceptor &) = delete;

  // The acceptor thread.
  int run() override;

  // Opens the transport, starts the Processor's thread when the processor
  // settings ask for one, then the acceptor thread; `timeout` is the timeout
  // of every accept. False when already started or stopped, or when open()
  // fails (the acceptor then stays closed and may be started again).
  virtual bool start(double timeout);
  // Stops accepting, joins the acceptor thread and stops every connection;
  // the connections stay in the map until the destructor. Only an open
  // acceptor is stopped; in any other state this does nothing.
  virtual void stop();

  // Opens the listening side of the transport.
  virtual bool open() = 0;
  // Waits up to `timeout` (negative: no limit) for one new connection,
  // builds it on `p` with its handshake done, failed, or ended by a stop
  // (the connection is then stopping), and returns it, or null.
  virtual IPC_Connection *accept(double timeout, Processor &p) = 0;
  // Ends a pending accept, and the handshake of one, at once and releases
  // the listening side as soon as no accept can still be using it (see
  // accept_may_run()). stop() calls it once before it joins the acceptor
  // thread and once after.
  virtual void close() = 0;
  // In a forked child, for an acceptor of the parent: closes the child's
  // copies of the transport's descriptors and nothing else (no shutdown, no
  // wake-up: the parent still uses them). stop() calls it instead of close().
  virtual void close_inherited() {}

  // Settings, meant for the time before start(): the processor settings are
  // read once by start(), the sender and receiver settings for every
  // accepted connection.
  void set_processor(int qsize, double timeout, double heartbeat);
  void set_recver(double timeout);
  void set_sender(int qsize, double timeout);

  // The state is stopped (2).
  bool is_stopped() const { return state_.load() == ST_STOPPED; }

  // For tests only: moves the acceptor's clock (used for the cleanup and
  // destroy times) forward by `seconds`.
  void advance_clock_for_test(long seconds) { clock_offset_ += seconds; }

 protected:
  // True while the acceptor thread has been started and not yet joined, so
  // that an accept may be using the listening side: close() must then only
  // wake it and keep its descriptor until the join.
  bool accept_may_run() const { return accept_may_run_.load(); }

 private:
  typedef std::map<Connection_Handle, Acceptor_Entry> Entry_Map;
  // Cleaned-up connections by cleanup time, then by id: the destroy pass
  // takes them from the front and looks at nothing that is not yet due.
  typedef std::set<std::pair<time_t, Connection_Handle>> Closed_Set;

  // The acceptor's clock: the calendar time plus the test offset.
  time_t now() const;
  // The cleanup pass and the destroy pass of one round of the thread; they
  // print through run()'s trace scope.
  // Requires: map_lock_ held.
  void cleanup_pass(Trace &trace);
  void destroy_pass(Trace &trace);
  // Cleans up the connection of the open entry `it` and files it among the
  // closed ones; the caller prints the line and stops the connection.
  // Requires: map_lock_ held.
  void file_closed(Entry_Map::iterator it);

  // Set at construction, never changed.
  Processor *const processor_;  // not owned
  const int cleanup_;           // hours; below 0 = never destroy while running

  // Atomic: written by the owner, read by the acceptor thread once per pass
  // (the accept timeout and the sender and receiver settings) or once by
  // start (the processor settings).
  std::atomic<double> accept_timeout_;
  std::atomic<int> processor_qsize_;
  std::atomic<double> processor_timeout_;
  std::atomic<double> processor_heartbeat_;
  std::atomic<int> sender_qsize_;
  std::atomic<double> sender_timeout_;
  std::atomic<double> recver_timeout_;

  // Atomic: 0 closed, 1 open, 2 stopped; written by start and stop, read by
  // the acceptor thread on every pass.
  std::atomic<int> state_;
  std::atomic<bool> accept_may_run_;
  std::atomic<long> clock_offset_;

  // Guards map_, open_ and closed_; taken before every connection lock.
  ACE_Recursive_Thread_Mutex map_lock_;
  Entry_Map map_;
  // The handles of map_'s entries that are not cleaned up yet, and of those
  // that are, so that a pass never walks the retained closed connections.
  std::set<Connection_Handle> open_;
  Closed_Set closed_;
};

}  // namespace qel

#endif  // QEL_SRC_IPC_ACCEPTOR_H_
