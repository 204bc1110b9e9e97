// Processor: where received messages and connection notifications meet the
// program's callbacks, registered per message id (0 = every message). Without
// a queue the callbacks run at once in the dispatching thread; a started
// Processor owns a priority queue and a processor thread that runs them and,
// with a heartbeat set, dispatches a tick message at that interval.
//
// Ownership: Processor is a copyable handle; all copies share one
// reference-counted Processor_Imp, destroyed with the last handle. The
// callback lists and the filter hold shared references to clones of what the
// program registered, so a dispatch that took a callback up keeps it alive
// until it is done with it, even when it is removed meanwhile.
//
// Thread-safety: any thread may dispatch, register, copy and destroy handles.
// Four recursive locks: reference count; callback map; filter; invocation
// (held while one message's callbacks run). The invocation lock is taken
// before the callback-map lock, and the callback-map lock is never held while
// a callback runs, so a callback may register, unregister or dispatch on its
// own Processor. A callback must not drop the last handle of its Processor.
#ifndef QEL_SRC_PROCESSOR_H_
#define QEL_SRC_PROCESSOR_H_

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <typeinfo>

#include <ace/Recursive_Thread_Mutex.h>

#include "qel/src/ipc_message.h"
#include "qel/src/message_queue.h"
#include "tasklane/src/Thread.h"

namespace qel {

// The callback interface of a Processor; also the interface of its filter.
class Callback_Interface {
 public:
  virtual ~Callback_Interface() {}
  // Handles one message; for a filter, true lets the message pass.
  virtual bool invoke(const IPC_Message &msg) = 0;
  // A new copy, owned by the caller.
  virtual Callback_Interface *clone() const = 0;
  // Whether `other` stands for the same callback.
  virtual bool equal(const Callback_Interface &other) const = 0;
};

// Binds one member function `void T::member(const IPC_Message &)` of one
// object (not owned) to Callback_Interface. Two are equal when they are of
// the same instantiation and name the same object and member.
template <class T, class U, class R>
class Call_Mem_Fun_ID;

template <class T>
class Call_Mem_Fun_ID<T, T, void> : public Callback_Interface {
 public:
  typedef void (T::*Member)(const IPC_Message &);

  Call_Mem_Fun_ID(T *object, Member member) : object(object), member(member) {}

  bool invoke(const IPC_Message &msg) override {
    (object->*member)(msg);
    return true;
  }
  Callback_Interface *clone() const override { return new Call_Mem_Fun_ID(object, member); }
  bool equal(const Callback_Interface &other) const override {
    if (typeid(other) != typeid(*this)) return false;
    const Call_Mem_Fun_ID &o = static_cast<const Call_Mem_Fun_ID &>(other);
    return o.object == object && o.member == member;
  }

 private:
  T *object;      // not owned
  Member member;
};

// The shared body behind Processor handles, and the processor thread.
class Processor_Imp : public tasklane::Thread {
 public:
  // A callback list: shared references, so a snapshot keeps its callbacks
  // alive while it runs them.
  typedef std::list<std::shared_ptr<Callback_Interface>> CList;
  // A snapshot of a callback list. A registered list is never changed in
  // place: registering and unregistering replace it, so taking a snapshot
  // copies one reference and allocates nothing.
  typedef std::shared_ptr<const CList> Snapshot;

  Processor_Imp();
  Processor_Imp(const Processor_Imp &) = delete;
  Processor_Imp &operator=(const Processor_Imp &) = delete;

  // Take and drop a handle's reference; the last down() destroys the object.
  void up();
  void down();

  // Registers a clone of `cf` for `id` (0 = every message), unless an equal
  // callback is registered for `id` already.
  void insert_cb(int id, const Callback_Interface &cf);
  // Unregisters every callback of `id` equal to `cf`. The list stays.
  void remove_cb(int id, const Callback_Interface &cf);
  // Installs a clone of `ff` as the filter, replacing any earlier one. The
  // filter runs in every dispatching thread, outside the filter lock, so
  // it may run in several threads at once.
  void insert_fl(const Callback_Interface &ff);
  void remove_fl();

  // Whether this very callback object is still registered for `id`.
  bool find(int id, Callback_Interface *cf);
  // A snapshot of the callback list of `id`; false when `id` has no list.
  bool copy(int id, Snapshot &list);
  // Runs the callbacks of `id` that are still registered when their turn
  // comes.
  void call(int id, const IPC_Message &msg);
  // Under the invocation lock: the callbacks of msg.ID(), then those of 0.
  void call(const IPC_Message &msg);

  // 1 callbacks run, 2 queued, 0 no room in the queue within `timeout`
  // (negative: no limit), -6 rejected by the filter.
  int dispatch(const IPC_Message &msg, double timeout);
  // Stores timeout and heartbeat (on every call), makes the queue on the
  // first call and starts the processor thread once. A timeout without
  // limit (negative, NaN, or above tasklane::kMaxTimeoutSeconds, +inf
  // among them) waits for a message without limit; such a heartbeat gives
  // no ticks. False when the thread
  // could not be created: the Processor then stays unstarted for good.
  // Requires: not called by two threads at once.
  bool start(int qsize, double timeout, double heartbeat);
  // Messages in the queue; -1 while the Processor is unstarted.
  int queue_size();

 private:
  // Only down() destroys the object: stops and joins the thread first.
  ~Processor_Imp() override;
  // The processor thread.
  int run() override;

  // Guarded by map_lock_. A list, once made for an id, stays until the end;
  // its pointer is never null.
  typedef std::map<int, Snapshot> Callback_Map;
  Callback_Map map_;

  ACE_Recursive_Thread_Mutex ref_lock_;
  ACE_Recursive_Thread_Mutex map_lock_;
  ACE_Recursive_Thread_Mutex filter_lock_;
  ACE_Recursive_Thread_Mutex invoke_lock_;

  // Guarded by filter_lock_; a dispatch holds its own reference while the
  // filter runs.
  std::shared_ptr<Callback_Interface> filter_;

  // Made by the first start() before the thread is created and kept until
  // destruction; read by the processor thread. Written by start() only.
  std::unique_ptr<Message_Queue> queue_;
  // queue_, published once the processor thread exists; null while
  // unstarted. What dispatch() and queue_size() offer messages to.
  std::atomic<Message_Queue *> active_queue_;

  // Seconds; written by start(), read by the processor thread on every pass.
  std::atomic<double> timeout_;    // longest wait for a message (see start)
  std::atomic<double> heartbeat_;  // interval between ticks (see start)

  // Guarded by ref_lock_: the number of handles sharing this object.
  int ref_count_;
};

// A copyable handle onto a shared Processor_Imp. Its virtual operations
// forward to the Processor_Imp; endpoints derive from it.
class Processor {
 public:
  // A handle onto a new Processor_Imp.
  Processor();
  // Shares p's Processor_Imp.
  Processor(const Processor &p);
  Processor &operator=(const Processor &p);
  // Drops the handle's reference; in a forked child, a handle onto the
  // parent's Processor_Imp lets it be (its thread runs in the parent).
  virtual ~Processor();

  virtual int dispatch(const IPC_Message &msg, double timeout) {
    return imp_->dispatch(msg, timeout);
  }
  virtual void insert_cb(int id, const Callback_Interface &cf) { imp_->insert_cb(id, cf); }
  virtual void remove_cb(int id, const Callback_Interface &cf) { imp_->remove_cb(id, cf); }
  virtual void insert_fl(const Callback_Interface &ff) { imp_->insert_fl(ff); }
  virtual void remove_fl() { imp_->remove_fl(); }
  virtual bool start(int qsize, double timeout, double heartbeat) {
    return imp_->start(qsize, timeout, heartbeat);
  }

  // Messages in the queue, or -1 without a queue.
  int queue_size() const { return imp_->queue_size(); }

 private:
  Processor_Imp *imp_;  // shared; never null
};

}  // namespace qel

#endif  // QEL_SRC_PROCESSOR_H_
