// Queue: a bounded, blocking, thread-safe queue that hands out the element of
// the highest priority first and keeps arrival order within one priority.
// A Queue owns its Queue_Imp; the Queue_Imp counts its elements with a
// Sized_Container whose mutex also guards the element list. Elements are
// copied in and out under that mutex. T is copyable and assignable; Compare
// orders two elements by priority (a before b when a's is lower).
// Thread-safety: any number of threads may enqueue and dequeue at once.
#ifndef TASKLANE_PRIVATE_QUEUE_H_
#define TASKLANE_PRIVATE_QUEUE_H_

#include <algorithm>
#include <memory>
#include <utility>

#include <ace/Guard_T.h>
#include <ace/Null_Mutex.h>
#include <ace/Time_Value.h>

#include "tasklane/private/stable_priority_queue.h"
#include "tasklane/src/Sized_Container.h"
#include "tasklane/src/check.h"
#include "tasklane/src/time_functions.h"

namespace tasklane {

// A caller's test of one element.
template <class T>
class Queue_Predicate {
 public:
  virtual ~Queue_Predicate() = default;
  virtual bool operator()(const T &element) = 0;
};

// A Count_Predicate that applies a Queue_Predicate to the front element of a
// list. Evaluated under the container's mutex, so its own lock does nothing.
template <class T, class Compare>
class Front_Predicate : public Count_Predicate {
 public:
  Front_Predicate(Queue_Predicate<T> &pred, const stable_priority_queue<T, Compare> &queue)
      : _pred(pred), _queue(queue) {}

  bool operator()() override {
    ACE_Guard<ACE_Null_Mutex> guard(_lock);
    if (_queue.empty()) return false;
    return _pred(_queue.top());
  }

 private:
  Queue_Predicate<T> &_pred;
  const stable_priority_queue<T, Compare> &_queue;
  ACE_Null_Mutex _lock;
};

// Applies a Queue_Predicate to an element, for a linear search.
template <class T>
class Predicate_Ref {
 public:
  explicit Predicate_Ref(Queue_Predicate<T> *pred) : _pred(pred) {}
  bool operator()(const T &element) const { return (*_pred)(element); }

 private:
  Queue_Predicate<T> *_pred;
};

// The abstract part of a queue implementation.
template <class T>
class Abstract_Queue_Imp {
 public:
  virtual ~Abstract_Queue_Imp() = default;

  // Requires: the count's mutex is held (after release_sem).
  virtual void insert(const T &element, bool at_front) = 0;
  // Requires: the count's mutex is held. Copies the front element (with a
  // predicate: the first from the front for which it is true) into `qe` and
  // erases it unless `peek`; false when none is found.
  virtual bool remove_queue(T &qe, Queue_Predicate<T> *pred, bool peek) = 0;
  // Reserves `n` units of the count: 0 with the mutex held, -1 when no room
  // for them came in time.
  virtual int release_sem(bool timed, const ACE_Time_Value &tv, int n) = 0;
  // Takes one unit (with a predicate: only while it holds for the front
  // element): 0 with the mutex held, -1 when none came in time.
  virtual int acquire_sem(bool timed, const ACE_Time_Value &tv, Queue_Predicate<T> *pred) = 0;
  // Waits until the queue is empty (`empty`) or not empty (with a predicate:
  // until it holds for the front element); 0 or -1.
  virtual int wait(bool timed, const ACE_Time_Value &tv, bool empty, bool keep_locked,
                   Queue_Predicate<T> *pred) = 0;
};

// The queue implementation: the count and the sorted element list.
// Invariant, whenever nobody holds the count's mutex: the count equals the
// number of elements in the list.
template <class T, class Compare>
class Queue_Imp : public Abstract_Queue_Imp<T> {
 public:
  using List = stable_priority_queue<T, Compare>;

  // Capacity `qsize` (0 or less = unbounded); `queue` must be empty.
  Queue_Imp(int qsize, const List &queue) : _count_sem(0, qsize < 0 ? 0 : qsize), _queue(queue) {}

  Queue_Imp(const Queue_Imp &) = delete;
  Queue_Imp &operator=(const Queue_Imp &) = delete;

  // Queues `element`, waiting for room (without limit unless `timed`);
  // false when no room came in time.
  bool enqueue(const T &element, bool timed, const ACE_Time_Value &tv, bool at_front) {
    if (release_sem(timed, tv, 1) != 0) return false;
    Unlock_On_Exit unlock(_count_sem);
    insert(element, at_front);
    return true;
  }

  // Takes the front element into `qe`, waiting for one (with a predicate:
  // for a front element that satisfies it); false, `qe` untouched, when none
  // came in time.
  bool dequeue(T &qe, bool timed, const ACE_Time_Value &tv, Queue_Predicate<T> *pred) {
    if (acquire_sem(timed, tv, pred) != 0) return false;
    Unlock_On_Exit unlock(_count_sem);
    const bool removed = remove_queue(qe, 0, false);
    TASKLANE_CHECK_TEXT(removed, "remove_queue (qe, 0, false)");
    return true;
  }

  // The number of queued elements.
  int size() {
    const int reserved = release_sem(false, ACE_Time_Value(0, 0), 0);
    TASKLANE_CHECK_TEXT(reserved == 0, "release_sem (false, ACE_Time_Value (0, 0), 0) == 0");
    Unlock_On_Exit unlock(_count_sem);
    return _count_sem.read();
  }

  void insert(const T &element, bool at_front) override {
    if (at_front) {
      _queue.push_front(element);
    } else {
      _queue.push(element);
    }
    check_count();
  }

  bool remove_queue(T &qe, Queue_Predicate<T> *pred, bool peek) override {
    TASKLANE_CHECK_TEXT(_queue.size() > 0, "_queue.size () > 0");
    auto it = pred == nullptr ? _queue.begin()
                              : std::find_if(_queue.begin(), _queue.end(), Predicate_Ref<T>(pred));
    if (it == _queue.end()) return false;
    if (peek) {
      qe = *it;
    } else {
      qe = std::move(*it);
      _queue.erase(it);
    }
    check_count();
    return true;
  }

  int release_sem(bool timed, const ACE_Time_Value &tv, int n) override {
    return _count_sem.add(true, n, timed, tv);
  }

  int acquire_sem(bool timed, const ACE_Time_Value &tv, Queue_Predicate<T> *pred) override {
    if (pred == nullptr) return _count_sem.remove(true, timed, tv);
    Front_Predicate<T, Compare> front(*pred, _queue);
    return _count_sem.remove_if(front, true, timed, tv);
  }

  int wait(bool timed, const ACE_Time_Value &tv, bool empty, bool keep_locked,
           Queue_Predicate<T> *pred) override {
    if (empty) return _count_sem.wait_empty(keep_locked, timed, tv);
    if (pred == nullptr) return _count_sem.wait_not_empty(keep_locked, timed, tv);
    Front_Predicate<T, Compare> front(*pred, _queue);
    return _count_sem.wait_if(front, keep_locked, timed, tv);
  }

  // Releases the count's mutex after a successful call that kept it
  // (release_sem, acquire_sem, or wait with `keep_locked`).
  int unlock() { return _count_sem.unlock(); }

 private:
  // Releases the count's mutex, kept by release_sem or acquire_sem, on scope
  // exit.
  class Unlock_On_Exit {
   public:
    explicit Unlock_On_Exit(Sized_Container &count) : _count(count) {}
    ~Unlock_On_Exit() { _count.unlock(); }
    Unlock_On_Exit(const Unlock_On_Exit &) = delete;
    Unlock_On_Exit &operator=(const Unlock_On_Exit &) = delete;

   private:
    Sized_Container &_count;
  };

  void check_count() {
    TASKLANE_CHECK_TEXT(_count_sem.read() == static_cast<int>(_queue.size()),
                        "_count_sem.read () == (int)_queue.size ()");
  }

  Sized_Container _count_sem;  // counts the elements; its mutex guards _queue
  List _queue;                 // guarded by _count_sem's mutex
};

// The front-end the system calls: a handle owning one Queue_Imp.
// Timeouts are double seconds: negative waits without limit, 0 or under
// 1 ms tests once, positive waits at most that long; above
// kMaxTimeoutSeconds (+inf among them) and NaN wait without limit too.
template <class T, class Compare>
class Queue {
 public:
  // Capacity `qsize`; 0 (or less) = unbounded.
  explicit Queue(int qsize)
      : _imp(new Queue_Imp<T, Compare>(qsize, stable_priority_queue<T, Compare>())) {}

  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;

  // True when `element` was queued; false when no room came in time.
  bool enqueue(const T &element, double timeout) {
    ACE_Time_Value tv;
    const bool timed = to_wait(timeout, tv);
    return _imp->enqueue(element, timed, tv, false);
  }

  // True when an element was taken into `element`; false, `element`
  // untouched, when none came in time.
  bool dequeue(T &element, double timeout) {
    ACE_Time_Value tv;
    const bool timed = to_wait(timeout, tv);
    return _imp->dequeue(element, timed, tv, nullptr);
  }

  // The number of queued elements.
  int size() { return _imp->size(); }

 private:
  // A timeout without limit is an untimed wait; any other a timed one of
  // `tv`.
  static bool to_wait(double timeout, ACE_Time_Value &tv) {
    if (waits_without_limit(timeout)) {
      tv = ACE_Time_Value::zero;
      return false;
    }
    tv.set(timeout);
    return true;
  }

  std::unique_ptr<Queue_Imp<T, Compare>> _imp;
};

}  // namespace tasklane

#endif  // TASKLANE_PRIVATE_QUEUE_H_
