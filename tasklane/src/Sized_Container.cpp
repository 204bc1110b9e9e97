#include "tasklane/src/Sized_Container.h"

#include <ace/OS_NS_sys_time.h>

#include "tasklane/src/check.h"
#include "tasklane/src/time_functions.h"

namespace tasklane {

// The scoped lock of every operation: takes the mutex and releases it on
// scope exit unless the operation succeeded under `keep_locked`. It never
// releases a mutex that it did not take. The release broadcasts what the
// operation noted, once the mutex is free.
class Sized_Container::Guard {
 public:
  Guard(Sized_Container &container, bool keep_locked)
      : _container(container), _keep_locked(keep_locked), _locked(container._mutex.acquire() == 0) {}
  ~Guard() {
    if (_locked && !_keep_locked) _container.release_and_notify();
  }

  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

  bool locked() const { return _locked; }
  // With `release` true the destructor releases the mutex even under
  // keep_locked; every failure path calls this first.
  void set_release(bool release) { _keep_locked = !release; }

 private:
  Sized_Container &_container;
  bool _keep_locked;
  const bool _locked;
};

namespace {

// A timed call whose timeout is under 1 ms (whole milliseconds 0, as
// ACE_Time_Value::msec counts them) only tests its condition. Tested on the
// fields: msec() overflows for very long timeouts.
bool is_poll(bool do_timeout, const ACE_Time_Value &tv) {
  return do_timeout && tv.sec() == 0 && tv.usec() / 1000 == 0;
}

// A timeout too long for a deadline waits without limit: the current time
// plus it would not fit the clock's arithmetic.
bool is_unlimited(const ACE_Time_Value &tv) {
  return tv.sec() > static_cast<time_t>(kMaxTimeoutSeconds);
}

}  // namespace

Sized_Container::Sized_Container(int current_count, int max_count)
    : _max_count(max_count),
      _current_count(current_count),
      _pending(0),
      _mutex(),
      _not_empty(_mutex),
      _not_full(_mutex),
      _empty(_mutex),
      _changed(_mutex) {}

Sized_Container::~Sized_Container() = default;

template <class Holds>
int Sized_Container::wait_for(Condition &cv, Holds holds, bool do_timeout,
                              const ACE_Time_Value &tv) {
  int result = 0;
  bool deadline_set = false;
  ACE_Time_Value deadline;
  const bool timed = do_timeout && !is_unlimited(tv);
  while (!holds() && result == 0) {
    if (timed) {
      // One absolute deadline per call: wake-ups that leave the condition
      // false wait again until the same deadline.
      if (!deadline_set) {
        deadline = ACE_OS::gettimeofday() + tv;
        deadline_set = true;
      }
      result = cv.wait(&deadline);
    } else {
      result = cv.wait();
    }
  }
  return result;
}

void Sized_Container::notify_taken() {
  _pending |= NOTIFY_NOT_FULL | NOTIFY_CHANGED;
  if (_current_count == 0) _pending |= NOTIFY_EMPTY;
}

int Sized_Container::release_and_notify() {
  const unsigned pending = _pending;
  _pending = 0;
  const int result = _mutex.release();
  // Every waiter tests its own condition under the mutex before it waits,
  // and the change was made before the release, so a broadcast after the
  // release loses no wake-up.
  if (pending & NOTIFY_NOT_EMPTY) _not_empty.broadcast();
  if (pending & NOTIFY_NOT_FULL) _not_full.broadcast();
  if (pending & NOTIFY_CHANGED) _changed.broadcast();
  if (pending & NOTIFY_EMPTY) _empty.broadcast();
  return result;
}

int Sized_Container::remove(bool keep_locked, bool do_timeout, const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  auto holds = [this] { return _current_count != 0; };
  if (!is_poll(do_timeout, tv)) {
    const int result = wait_for(_not_empty, holds, do_timeout, tv);
    TASKLANE_CHECK((_current_count != 0) || (result != 0));
  }
  if (do_timeout && !holds()) {
    guard.set_release(true);
    return -1;
  }
  TASKLANE_CHECK(_current_count > 0);
  --_current_count;
  notify_taken();
  return 0;
}

int Sized_Container::remove_if(Count_Predicate &pred, bool keep_locked, bool do_timeout,
                               const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  int result = 0;
  if (is_poll(do_timeout, tv)) {
    result = (_current_count > 0 && pred()) ? 0 : -1;
  } else {
    result = wait_for(_changed, [&] { return _current_count != 0 && pred(); }, do_timeout, tv);
    TASKLANE_CHECK((_current_count != 0) || (result != 0));
  }
  if (result != 0) {
    guard.set_release(true);
    return -1;
  }
  TASKLANE_CHECK(_current_count > 0);
  --_current_count;
  notify_taken();
  return 0;
}

int Sized_Container::add(bool keep_locked, int number_resources, bool do_timeout,
                         const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  auto holds = [&] {
    return _max_count == 0 || (_max_count - _current_count) >= number_resources;
  };
  if (!is_poll(do_timeout, tv)) wait_for(_not_full, holds, do_timeout, tv);
  TASKLANE_CHECK(((_max_count - _current_count) >= number_resources) || do_timeout ||
                 _max_count == 0);
  if (do_timeout && !holds()) {
    guard.set_release(true);
    return -1;
  }
  _current_count += number_resources;
  _pending |= NOTIFY_NOT_EMPTY | NOTIFY_CHANGED;
  return 0;
}

int Sized_Container::wait_empty(bool keep_locked, bool do_timeout, const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  auto holds = [this] { return _current_count == 0; };
  if (!is_poll(do_timeout, tv)) {
    const int result = wait_for(_empty, holds, do_timeout, tv);
    TASKLANE_CHECK((_current_count == 0) || (result != 0));
  }
  if (do_timeout && !holds()) {
    guard.set_release(true);
    return -1;
  }
  TASKLANE_CHECK(_current_count == 0);
  return 0;
}

int Sized_Container::wait_not_empty(bool keep_locked, bool do_timeout,
                                    const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  auto holds = [this] { return _current_count != 0; };
  if (!is_poll(do_timeout, tv)) wait_for(_not_empty, holds, do_timeout, tv);
  if (do_timeout && !holds()) {
    guard.set_release(true);
    return -1;
  }
  TASKLANE_CHECK(_current_count != 0);
  return 0;
}

int Sized_Container::wait_if(Count_Predicate &pred, bool keep_locked, bool do_timeout,
                             const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  int result = 0;
  if (is_poll(do_timeout, tv)) {
    result = (_current_count > 0 && pred()) ? 0 : -1;
  } else {
    result = wait_for(_changed, [&] { return _current_count != 0 && pred(); }, do_timeout, tv);
  }
  if (result != 0) {
    guard.set_release(true);
    return -1;
  }
  TASKLANE_CHECK(_current_count != 0);
  return 0;
}

int Sized_Container::unlock() { return release_and_notify(); }

}  // namespace tasklane
