/*
 * Accepts connections on a thread of its own and retires them in two steps. start() opens the
 * transport, starts the processor if asked to and then the thread; run() enters each opened
 * connection in map_ and open_. Once a connection has stopped, file_closed() moves its handle from
 * open_ to closed_, and destroy_pass() later destroys it and erases its entry. map_lock_ keeps the
 * three containers in step. The state only moves from closed to open to stopped, so an acceptor
 * that was stopped cannot be started again.
 */
#include "qel/src/ipc_acceptor.h"

#include <cstdint>
#include <utility>

#include <ace/Guard_T.h>
#include <ace/OS_NS_time.h>

#include "qel/src/ipc_connection.h"
#include "qel/src/processor.h"
#include "qel/src/trace.h"

namespace qel {

namespace {

// Object addresses are printed with ACE's %x, which takes 32 bits.
unsigned ptr32(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

IPC_Acceptor::IPC_Acceptor(Processor &p, int cleanup)
    : processor_(&p),
      cleanup_(cleanup),
      accept_timeout_(0.0),
      processor_qsize_(-1),
      processor_timeout_(-1.0),
      processor_heartbeat_(-1.0),
      sender_qsize_(-1),
      sender_timeout_(-1.0),
      recver_timeout_(-1.0),
      state_(ST_CLOSED),
      accept_may_run_(false),
      clock_offset_(0) {
  QEL_TRACE("IPC_Acceptor(Processor &p,int cleanup)");
}

// Entries left in map_ may be open or already cleaned up; both still need destroy(), since only
// destroy_pass() erases entries. In a forked child the connections belong to the parent and are
// left alone.
IPC_Acceptor::~IPC_Acceptor() {
  QEL_TRACE("~IPC_Acceptor()");
  stop();
  if (inherited()) return;
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(map_lock_);
  for (Entry_Map::iterator it = map_.begin(); it != map_.end(); ++it) {
    Acceptor_Entry &e = it->second;
    if (e.conn == nullptr) continue;
    QEL_PRINT(1, "Destroy the connection %x", ptr32(e.conn));
    e.conn->destroy();
    e.conn = nullptr;
  }
}

void IPC_Acceptor::set_processor(int qsize, double timeout, double heartbeat) {
  processor_qsize_ = qsize;
  processor_timeout_ = timeout;
  processor_heartbeat_ = heartbeat;
}

void IPC_Acceptor::set_recver(double timeout) { recver_timeout_ = timeout; }

void IPC_Acceptor::set_sender(int qsize, double timeout) {
  sender_qsize_ = qsize;
  sender_timeout_ = timeout;
}

time_t IPC_Acceptor::now() const { return ACE_OS::time(nullptr) + clock_offset_.load(); }

bool IPC_Acceptor::start(double timeout) {
  QEL_TRACE("IPC_Acceptor::start()");
  if (state_.load() != ST_CLOSED) return false;
  accept_timeout_ = timeout;
  if (!open()) {
    QEL_PRINT(0, "The Acceptor is not OPEN ");
    return false;
  }
  // Set before the thread starts, because run() leaves its loop at once in any other state, and
  // stop() does nothing unless it finds the acceptor open.
  state_ = ST_OPEN;
  QEL_PRINT(1, "Acceptor is open");

  int qsize = processor_qsize_.load();
  double ptimeout = processor_timeout_.load();
  if (qsize >= 0 && ptimeout > 0.0) {
    QEL_PRINT(1, "Start the Processor thread - Queue size %d  - timeout %f", qsize, ptimeout);
    processor_->start(qsize, ptimeout, processor_heartbeat_.load());
  }

  // Raised before the thread exists, so that a close() coming during its first accept already
  // keeps the descriptor.
  accept_may_run_ = true;
  if (Thread::start() == -1) {
    // No acceptor thread: give the listening side up again.
    stop();
    return false;
  }
  // The thread may already have ended (a stop raced with the start), so
  // wait for it to begin rather than for it to run.
  wait_started();
  return true;
}

void IPC_Acceptor::stop() {
  QEL_TRACE("IPC_Acceptor::stop()");
  int expected = ST_OPEN;
  // The exchange lets one caller through and also makes run() leave its loop.
  if (!state_.compare_exchange_strong(expected, ST_STOPPED)) return;
  if (inherited()) {
    close_inherited();
    return;
  }
  Thread::stop();
  {
    // The lock is given back before the join below: run() takes it on every round, so waiting with
    // it held would deadlock.
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(map_lock_);
    for (Entry_Map::iterator it = map_.begin(); it != map_.end(); ++it) {
      IPC_Connection *conn = it->second.conn;
      if (conn == nullptr) continue;
      QEL_PRINT(1, "Mark connection %x as stopping", ptr32(conn));
      conn->mark();
    }
  }
  close();  // ends the pending accept
  QEL_PRINT(1, "Acceptor is closed");
  Thread::wait();
  QEL_PRINT(1, "Acceptor thread is stopped");
  // No accept can use the listening side any more: release it.
  accept_may_run_ = false;
  close();

  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(map_lock_);
  // A copy, since file_closed() erases from open_ during the walk. Taken after the join, it
  // includes a connection that run() entered after the marking above.
  const std::set<Connection_Handle> open = open_;
  for (const Connection_Handle &h : open) {
    Entry_Map::iterator it = map_.find(h);
    QEL_PRINT(1, "Cleanup the connection %x", ptr32(it->second.conn));
    // Must come before file_closed(): cleanup() returns without joining the threads of a
    // connection that is not stopped.
    it->second.conn->stop();
    file_closed(it);
  }
  QEL_PRINT(1, "Acceptor was stopped");
}

int IPC_Acceptor::run() {
  QEL_TRACE("IPC_Acceptor::run()");
  QEL_PRINT(1, "Acceptor thread BEGIN");
  while (state_.load() == ST_OPEN && !Thread::stop_requested()) {
    // The passes below wait for this call to return, so with a negative timeout a stopped
    // connection is not cleaned up until another one arrives.
    IPC_Connection *conn = accept(accept_timeout_.load(), *processor_);
    if (conn != nullptr) {
      if (conn->is_open()) {
        QEL_PRINT(2, "New connection is created %x", ptr32(conn));
        int sqsize = sender_qsize_.load();
        double stimeout = sender_timeout_.load();
        if (sqsize >= 0 && stimeout > 0.0) {
          conn->start_sender(sqsize, stimeout);
          QEL_PRINT(2, "Connection sender   started - Queue size %d - timeout %f", sqsize, stimeout);
        }
        double rtimeout = recver_timeout_.load();
        if (rtimeout > 0.0) {
          conn->start_recver(rtimeout);
          QEL_PRINT(2, "Connection receiver started - timeout = %f ", rtimeout);
        }
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(map_lock_);
        const Connection_Handle h = conn->get_handle();
        Acceptor_Entry &e = map_[h];
        e.conn = conn;
        e.cleaned_at = 0;
        open_.insert(h);
      } else {
        // A connection whose handshake this acceptor's stop ended is
        // stopping, not failed.
        if (!conn->is_stopping()) QEL_PRINT(0, "Created client connection could NOT be opened");
        // This connection never entered map_, so no pass would find it; it has to be destroyed
        // here.
        conn->stop();
        conn->destroy();
      }
    }
    if (state_.load() != ST_OPEN || Thread::stop_requested()) break;
    {
      ACE_Guard<ACE_Recursive_Thread_Mutex> guard(map_lock_);
      cleanup_pass(qel_trace_);
      destroy_pass(qel_trace_);
    }
    Thread::yield();
  }
  QEL_PRINT(1, "Acceptor thread END");
  return 0;
}

void IPC_Acceptor::file_closed(Entry_Map::iterator it) {
  Acceptor_Entry &e = it->second;
  e.conn->cleanup();
  // The entry and the key in closed_ share one reading of the clock.
  e.cleaned_at = now();
  open_.erase(it->first);
  closed_.insert(std::make_pair(e.cleaned_at, it->first));
}

void IPC_Acceptor::cleanup_pass(Trace &qel_trace_) {
  for (std::set<Connection_Handle>::iterator next = open_.begin(); next != open_.end();) {
    const Connection_Handle h = *next++;  // file_closed() erases h from open_
    Entry_Map::iterator it = map_.find(h);
    if (!it->second.conn->is_stopped()) continue;
    QEL_PRINT(1, "Cleanup the connection %x", ptr32(it->second.conn));
    file_closed(it);
  }
}

void IPC_Acceptor::destroy_pass(Trace &qel_trace_) {
  if (cleanup_ < 0) return;
  // With cleanup_ 2 the wait is 60 + 7200 = 7260 s. A connection cleaned up at 10000 is kept at
  // 17260, where the limit equals 10000, and goes at 17261.
  const time_t limit = now() - 60 - static_cast<time_t>(cleanup_) * 3600;
  // Every connection whose time has come, oldest cleanup first (the smaller
  // id first among equal times); the first one not yet due ends the pass.
  while (!closed_.empty() && closed_.begin()->first < limit) {
    Entry_Map::iterator it = map_.find(closed_.begin()->second);
    closed_.erase(closed_.begin());
    QEL_PRINT(1, "Destroy connection %x", ptr32(it->second.conn));
    // Drops the acceptor's reference; the object lives on while a call forwarded by the connection
    // table still holds one. The pointer must not be used afterwards, so the entry goes too.
    it->second.conn->destroy();
    map_.erase(it);
  }
}

}  // namespace qel
