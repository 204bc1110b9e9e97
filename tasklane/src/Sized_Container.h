// Sized_Container: a counted resource with a capacity (0 = unbounded), one
// mutex and four conditions. Each operation waits (without limit, until a
// deadline, or not at all) until the count allows it, changes the count,
// and returns with the mutex released or, with `keep_locked`, still held so
// the caller can change data that the same mutex guards and release it with
// unlock(). A change broadcasts the conditions it concerns; when a condition
// has a single waiter, that broadcast follows the release of the mutex, so
// the woken thread does not block on a mutex still held. A thread whose
// operation returned may destroy the container at once: the destructor
// waits for such broadcasts still being made.
// Thread-safety: any thread may call any operation; the count changes only
// under the mutex, which is an innermost lock. The container must outlive
// every thread that waits on it.
#ifndef TASKLANE_SRC_SIZED_CONTAINER_H_
#define TASKLANE_SRC_SIZED_CONTAINER_H_

#include <atomic>

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

namespace tasklane {

// A caller's test, evaluated under the container's mutex by remove_if and
// wait_if whenever the count is not 0.
class Count_Predicate {
 public:
  virtual ~Count_Predicate() = default;
  virtual bool operator()() = 0;
};

class Sized_Container {
 public:
  // `current_count` units held at first, capacity `max_count` (0 = unbounded).
  Sized_Container(int current_count, int max_count);
  // Waits until no thread is still broadcasting after its release of the
  // mutex (moments), then destroys the conditions.
  ~Sized_Container();

  Sized_Container(const Sized_Container &) = delete;
  Sized_Container &operator=(const Sized_Container &) = delete;

  // Every operation returns 0 on success and -1 on failure. On success with
  // `keep_locked` the caller holds the mutex and must call unlock() exactly
  // once, from the same thread, before any other operation on this
  // container. Every failure returns with the mutex released. With
  // `do_timeout`, `tv` is the longest wait, relative to the call; a `tv`
  // under 1 ms only tests once and never waits, and one above
  // kMaxTimeoutSeconds (time_functions.h) waits without limit.

  // Takes one unit, waiting while the count is 0.
  int remove(bool keep_locked, bool do_timeout, const ACE_Time_Value &tv);
  // Takes one unit, waiting until the count is not 0 and `pred` is true.
  // Succeeds only when the last wait did not fail.
  int remove_if(Count_Predicate &pred, bool keep_locked, bool do_timeout,
                const ACE_Time_Value &tv);
  // Adds `number_resources` units, waiting until they fit the capacity.
  // Adding 0 never waits and, with `keep_locked`, just takes the mutex.
  int add(bool keep_locked, int number_resources, bool do_timeout, const ACE_Time_Value &tv);
  // Waits until the count is 0.
  int wait_empty(bool keep_locked, bool do_timeout, const ACE_Time_Value &tv);
  // Waits until the count is not 0.
  int wait_not_empty(bool keep_locked, bool do_timeout, const ACE_Time_Value &tv);
  // Waits until the count is not 0 and `pred` is true. Succeeds only when
  // the last wait did not fail.
  int wait_if(Count_Predicate &pred, bool keep_locked, bool do_timeout,
              const ACE_Time_Value &tv);

  // Releases the mutex that an operation kept under `keep_locked`; returns
  // the release's result.
  int unlock();

  // The count, read without the mutex (exact while the caller holds it).
  int read() const { return _current_count.load(); }

  // For tests only: called, when not null, between an operation's release
  // of the mutex and the broadcasts it left for after it, so that a test can
  // widen that moment. Null in the library.
  static std::atomic<void (*)()> after_release_hook_for_test;

 private:
  using Condition = ACE_Condition<ACE_Thread_Mutex>;

  // The scoped lock of every operation (Sized_Container.cpp).
  class Guard;

  // The four conditions, as indexes of _waiters and bits of _pending.
  enum Slot { NOT_EMPTY = 0, NOT_FULL = 1, EMPTY = 2, CHANGED = 3, SLOTS = 4 };

  Condition &condition(Slot slot);

  // Waits on `slot` until `holds()` is true or the wait fails; with
  // `do_timeout` until one absolute deadline computed before the first wait.
  // Returns the last wait's outcome (0 woken or not waited, -1 failed).
  template <class Holds>
  int wait_for(Slot slot, Holds holds, bool do_timeout, const ACE_Time_Value &tv);

  // Broadcasts `slot` for a change just made: at once while several threads
  // wait on it (they then take the mutex one after the other), after the
  // release of the mutex when one waits, not at all when none does.
  // Requires: _mutex held.
  void notify(Slot slot);
  // The broadcasts of a take: _not_full, _changed, and _empty when the count
  // is 0. Requires: _mutex held.
  void notify_taken();
  // Releases the mutex, then makes the broadcasts that notify() left for
  // after it, counted in _notifying so that the destructor waits for them;
  // returns the release's result. Requires: _mutex held.
  int release_and_notify();

  // Set at construction, never changed.
  const int _max_count;
  // Guarded by _mutex; atomic because read() reads it without the mutex.
  std::atomic<int> _current_count;
  // Guarded by _mutex: the threads waiting on each condition, and the
  // conditions (bits 1 << Slot) to broadcast once the mutex is released.
  int _waiters[SLOTS];
  unsigned _pending;
  // The threads between their release of the mutex and the end of the
  // broadcasts they make after it: raised under the mutex, lowered (release
  // order) as the thread's last touch of the container.
  std::atomic<int> _notifying;
  ACE_Thread_Mutex _mutex;
  Condition _not_empty;  // broadcast when units are added
  Condition _not_full;   // broadcast when a unit is taken
  Condition _empty;      // broadcast when the count drops to 0
  Condition _changed;    // broadcast on every add and every take
};

}  // namespace tasklane

#endif  // TASKLANE_SRC_SIZED_CONTAINER_H_
