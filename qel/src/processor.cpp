#include "qel/src/processor.h"

#include <cstdint>
#include <iterator>

#include <ace/Guard_T.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value.h>

#include "qel/src/connection_messages.h"
#include "qel/src/trace.h"
#include "tasklane/src/time_functions.h"

namespace qel {

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Guard;

// Trace lines name objects with "%x", which prints 32 bits: the low half of
// the address, passed as the unsigned int the directive expects.
unsigned ptr32(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The processor thread schedules its ticks on a clock that setting the
// calendar time does not move.
ACE_Time_Value now() { return ACE_Monotonic_Time_Policy()(); }

}  // namespace

// ---------------------------------------------------------------------------
// Processor

Processor::Processor() : imp_(nullptr) {
  QEL_TRACE("Processor()");
  imp_ = new Processor_Imp;
  imp_->up();
  QEL_PRINT(1, "Create Processor_Imp  %x (in %x)", ptr32(imp_), ptr32(this));
}

Processor::Processor(const Processor &p) : imp_(p.imp_) {
  QEL_TRACE("Processor(const Processor &p)");
  imp_->up();
  QEL_PRINT(2, "Make a copy of the Processor_imp %x (from %x to %x)", ptr32(imp_), ptr32(&p),
            ptr32(this));
}

Processor &Processor::operator=(const Processor &p) {
  QEL_TRACE("Processor::operator=(const Processor &p)");
  if (imp_ == p.imp_) return *this;
  imp_->down();
  imp_ = p.imp_;
  imp_->up();
  QEL_PRINT(2, "Make a copy of the Processor_imp %x (from %x to %x)", ptr32(imp_), ptr32(&p),
            ptr32(this));
  return *this;
}

Processor::~Processor() {
  QEL_TRACE("~Processor()");
  // In a forked child, a Processor_Imp of the parent is left as it is: its
  // thread and its locks' holders are in the parent.
  if (imp_->inherited()) return;
  imp_->down();
}

// ---------------------------------------------------------------------------
// Processor_Imp: references

Processor_Imp::Processor_Imp()
    : active_queue_(nullptr), timeout_(0.0), heartbeat_(0.0), ref_count_(0) {
  QEL_TRACE("Processor_Imp()");
}

void Processor_Imp::up() {
  QEL_TRACE("Processor_Imp::up()");
  Guard guard(ref_lock_);
  ++ref_count_;
  QEL_PRINT(2, "Ref count %d ", ref_count_);
}

void Processor_Imp::down() {
  QEL_TRACE("Processor_Imp::down()");
  bool last = false;
  {
    Guard guard(ref_lock_);
    --ref_count_;
    QEL_PRINT(2, "Ref count %d ", ref_count_);
    if (ref_count_ < 1) {
      QEL_PRINT(1, "Ref count is zero - delete the Processor_Imp");
      last = true;
    }
  }
  // The lock is released first: it is part of the object being destroyed.
  if (last) delete this;
}

// ---------------------------------------------------------------------------
// Processor_Imp: callbacks and filter

void Processor_Imp::insert_cb(int id, const Callback_Interface &cf) {
  QEL_TRACE("Processor_Imp::insert_cb(int id, const Callback_Interface &cf)");
  // Declared before the guard: the replaced list goes after the map lock is
  // released (unless a running dispatch still holds it).
  Snapshot old;
  Guard guard(map_lock_);
  Callback_Map::iterator it = map_.find(id);
  if (it == map_.end()) {
    QEL_PRINT(1, "Create new List for Message ID = %d  ", id);
    it = map_.emplace(id, std::make_shared<const CList>()).first;
  } else {
    bool exists = false;
    for (const std::shared_ptr<Callback_Interface> &cb : *it->second) {
      if (cb->equal(cf)) {
        QEL_PRINT(1, "Callback already exists - do NOT add it again");
        exists = true;
      }
    }
    if (exists) return;
  }
  std::shared_ptr<Callback_Interface> added(cf.clone());
  std::shared_ptr<CList> list = std::make_shared<CList>(*it->second);
  list->push_back(added);
  old = it->second;
  it->second = list;
  QEL_PRINT(1, "Insert callback for Message ID = %d - callback object %x", id, ptr32(added.get()));
}

void Processor_Imp::remove_cb(int id, const Callback_Interface &cf) {
  QEL_TRACE("Processor_Imp::remove_cb(int id, const Callback_Interface &cf)");
  // Declared before the guard: the replaced list, and with it the removed
  // callbacks that no running dispatch still holds, go after the map lock
  // is released.
  Snapshot old;
  Guard guard(map_lock_);
  Callback_Map::iterator it = map_.find(id);
  if (it == map_.end()) return;
  std::shared_ptr<CList> kept = std::make_shared<CList>();
  for (const std::shared_ptr<Callback_Interface> &cb : *it->second) {
    if (cb->equal(cf)) {
      QEL_PRINT(1, "Remove callback for Message ID = %d - callback object %x", id, ptr32(cb.get()));
    } else {
      kept->push_back(cb);
    }
  }
  QEL_PRINT(1, "List for Message ID = %d has %d number of callbacks ", id, static_cast<int>(kept->size()));
  if (kept->size() == it->second->size()) return;
  old = it->second;
  it->second = kept;
}

void Processor_Imp::insert_fl(const Callback_Interface &ff) {
  QEL_TRACE("Processor_Imp::insert_fl(const Callback_Interface &ff)");
  std::shared_ptr<Callback_Interface> added(ff.clone());
  Guard guard(filter_lock_);
  filter_.swap(added);
}

void Processor_Imp::remove_fl() {
  QEL_TRACE("Processor_Imp::remove_fl()");
  std::shared_ptr<Callback_Interface> old;
  Guard guard(filter_lock_);
  filter_.swap(old);
}

bool Processor_Imp::find(int id, Callback_Interface *cf) {
  QEL_TRACE("Processor_Imp::find(int id, Callback_Interface *cf)");
  Guard guard(map_lock_);
  Callback_Map::const_iterator it = map_.find(id);
  if (it == map_.end()) return false;
  for (const std::shared_ptr<Callback_Interface> &cb : *it->second) {
    if (cb.get() == cf) return true;
  }
  return false;
}

bool Processor_Imp::copy(int id, Snapshot &list) {
  QEL_TRACE("Processor_Imp::copy(int id, CList &list)");
  Guard guard(map_lock_);
  Callback_Map::const_iterator it = map_.find(id);
  if (it == map_.end()) return false;
  list = it->second;
  return true;
}

void Processor_Imp::call(int id, const IPC_Message &msg) {
  QEL_TRACE("Processor_Imp::call(int id, const IPC_Message &msg)");
  // The snapshot shares the callbacks: one removed while this runs stays
  // alive until the snapshot goes, and is skipped once it is no longer found.
  Snapshot snapshot;
  if (!copy(id, snapshot)) return;
  QEL_PRINT(3, "Call user callbacks type %d for the message ID %d no=%u", id, msg.ID(), msg.no());
  for (const std::shared_ptr<Callback_Interface> &cb : *snapshot) {
    if (find(id, cb.get())) cb->invoke(msg);
  }
}

void Processor_Imp::call(const IPC_Message &msg) {
  QEL_TRACE("Processor_Imp::call(const IPC_Message &msg)");
  Guard guard(invoke_lock_);
  call(msg.ID(), msg);
  call(0, msg);
}

// ---------------------------------------------------------------------------
// Processor_Imp: dispatch and the processor thread

int Processor_Imp::dispatch(const IPC_Message &msg, double timeout) {
  QEL_TRACE("Processor_Imp::dispatch(const IPC_Message &msg, double timeout)");
  std::shared_ptr<Callback_Interface> filter;
  {
    Guard guard(filter_lock_);
    filter = filter_;
  }
  if (filter && !filter->invoke(msg)) {
    QEL_PRINT(3, "Message did NOT pass filter - id = %d", msg.ID());
    return -6;
  }
  Message_Queue *queue = active_queue_.load(std::memory_order_acquire);
  if (queue != nullptr) return queue->enqueue(msg, timeout) ? 2 : 0;
  call(msg);
  return 1;
}

bool Processor_Imp::start(int qsize, double timeout, double heartbeat) {
  QEL_TRACE("Processor_Imp::start(int qsize, double timeout, double heartbeat)");
  timeout_.store(timeout);
  heartbeat_.store(heartbeat);
  if (!queue_) {
    QEL_PRINT(2, "Create Processor Message Queue ");
    queue_.reset(new Message_Queue(qsize));
  }
  // A thread that could not be created leaves the Processor unstarted: a
  // Thread runs once, so a later start cannot mend it.
  if (is_started()) return active_queue_.load(std::memory_order_acquire) != nullptr;
  QEL_PRINT(2, "Start the Processor thread now");
  if (Thread::start() == -1) return false;
  // Dispatches offer to the queue only from here on, so none is queued for a
  // thread that never came; the thread itself reads queue_.
  active_queue_.store(queue_.get(), std::memory_order_release);
  // Waits while the thread is starting only: it may already have finished.
  wait_started();
  return true;
}

int Processor_Imp::queue_size() {
  QEL_TRACE("Processor_Imp::queue_size()");
  Message_Queue *queue = active_queue_.load(std::memory_order_acquire);
  return queue != nullptr ? queue->size() : -1;
}

int Processor_Imp::run() {
  QEL_TRACE("Processor_Imp::run()");
  QEL_PRINT(1, "Processor thread is STARTED");
  Message_Queue *queue = queue_.get();
  // The interval added after each tick is fixed when the thread begins. A
  // heartbeat without limit (negative, NaN, too long for a deadline) gives
  // no ticks; should a later start set one, the interval is 0.
  ACE_Time_Value interval;
  const double first_heartbeat = heartbeat_.load();
  if (!tasklane::waits_without_limit(first_heartbeat)) interval.set(first_heartbeat);
  ACE_Time_Value next_tick = now() + interval;
  // One dequeue target for the whole thread, emptied again after each
  // message: no body is made per pass, and none is kept between two.
  IPC_Message msg;
  const IPC_Message none(msg);
  do {
    const double timeout = timeout_.load();
    const double heartbeat = heartbeat_.load();
    const bool ticking = !tasklane::waits_without_limit(heartbeat);
    // A timeout without limit waits for a message (or the next tick) only.
    double wait = timeout;
    if (ticking) {
      const ACE_Time_Value left = next_tick - now();
      double until_tick = left.sec() + left.usec() / 1000000.0;
      if (until_tick < 0) until_tick = 0;
      wait = (!tasklane::waits_without_limit(timeout) && timeout < until_tick) ? timeout : until_tick;
    }
    if (queue->dequeue(msg, wait)) {
      // An invalid message is the destructor's wake-up.
      if (!msg.valid() || stop_requested()) break;
      QEL_PRINT(3, "Got message to dispatch ID=%d  \tno=%d", msg.ID(), static_cast<int>(msg.no()));
      call(msg);
      msg = none;
    }
    if (ticking && next_tick - now() <= ACE_Time_Value::zero) {
      // Ticks bypass the filter and the queue.
      call(Tick_Msg());
      next_tick = now() + interval;
    }
  } while (!stop_requested());
  QEL_PRINT(1, "Processor thread is STOPPED");
  return 0;
}

Processor_Imp::~Processor_Imp() {
  QEL_TRACE("~Processor_Imp()");
  if (active_queue_.load(std::memory_order_acquire) != nullptr) {
    QEL_PRINT(1, "Stop the Processor thread");
    stop();
    // A full queue needs no wake-up: the thread is not waiting for a message
    // and sees the stop request at the end of its pass.
    queue_->enqueue(IPC_Message(), 0);
    wait();
  }
  if (queue_) {
    QEL_PRINT(1, "Delete the Processor Message queue");
    queue_.reset();
  }
  filter_.reset();
  for (Callback_Map::iterator it = map_.begin(); it != map_.end(); ++it) {
    QEL_PRINT(1, "Deleting Processor callback list for Message ID = %d  callbacks no = %d",
              it->first, static_cast<int>(it->second->size()));
    it->second.reset();
  }
  map_.clear();
}

}  // namespace qel
