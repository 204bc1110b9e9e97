#include "tasklane/src/Sized_Container.h"

#include <thread>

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
      _waiters{0, 0, 0, 0},
      _pending(0),
      _notifying(0),
      _mutex(),
      _not_empty(_mutex),
      _not_full(_mutex),
      _empty(_mutex),
      _changed(_mutex) {}

Sized_Container::~Sized_Container() {
  // The destroying thread's own last operation took the mutex after every
  // release whose broadcasts may still be under way, so it sees their
  // counts; the broadcasts take moments.
  while (_notifying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

Sized_Container::Condition &Sized_Container::condition(Slot slot) {
  switch (slot) {
    case NOT_EMPTY: return _not_empty;
    case NOT_FULL: return _not_full;
    case EMPTY: return _empty;
    default: return _changed;
  }
}

template <class Holds>
int Sized_Container::wait_for(Slot slot, Holds holds, bool do_timeout,
                              const ACE_Time_Value &tv) {
  Condition &cv = condition(slot);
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
      ++_waiters[slot];
      result = cv.wait(&deadline);
      --_waiters[slot];
    } else {
      ++_waiters[slot];
      result = cv.wait();
      --_waiters[slot];
    }
  }
  return result;
}

void Sized_Container::notify(Slot slot) {
  if (_waiters[slot] > 1) {
    condition(slot).broadcast();
  } else if (_waiters[slot] == 1) {
    _pending |= 1u << slot;
  }
}

void Sized_Container::notify_taken() {
  notify(NOT_FULL);
  notify(CHANGED);
  if (_current_count == 0) notify(EMPTY);
}

std::atomic<void (*)()> Sized_Container::after_release_hook_for_test{nullptr};

int Sized_Container::release_and_notify() {
  const unsigned pending = _pending;
  _pending = 0;
  if (pending != 0) _notifying.fetch_add(1, std::memory_order_relaxed);
  const int result = _mutex.release();
  void (*hook)() = after_release_hook_for_test.load(std::memory_order_relaxed);
  if (hook != nullptr) hook();
  if (pending == 0) return result;
  // A waiter tests its condition under the mutex before it waits, and the
  // change was made before the release, so waking it after the release
  // loses nothing; a thread that began to wait since is woken as well and
  // tests again.
  for (int slot = 0; slot < SLOTS; ++slot) {
    if (pending & (1u << slot)) condition(static_cast<Slot>(slot)).broadcast();
  }
  _notifying.fetch_sub(1, std::memory_order_release);
  return result;
}

int Sized_Container::remove(bool keep_locked, bool do_timeout, const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  auto holds = [this] { return _current_count != 0; };
  if (!is_poll(do_timeout, tv)) {
    const int result = wait_for(NOT_EMPTY, holds, do_timeout, tv);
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
    result = wait_for(CHANGED, [&] { return _current_count != 0 && pred(); }, do_timeout, tv);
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
  if (!is_poll(do_timeout, tv)) wait_for(NOT_FULL, holds, do_timeout, tv);
  TASKLANE_CHECK(((_max_count - _current_count) >= number_resources) || do_timeout ||
                 _max_count == 0);
  if (do_timeout && !holds()) {
    guard.set_release(true);
    return -1;
  }
  _current_count += number_resources;
  notify(NOT_EMPTY);
  notify(CHANGED);
  return 0;
}

int Sized_Container::wait_empty(bool keep_locked, bool do_timeout, const ACE_Time_Value &tv) {
  Guard guard(*this, keep_locked);
  if (!guard.locked()) return -1;

  auto holds = [this] { return _current_count == 0; };
  if (!is_poll(do_timeout, tv)) {
    const int result = wait_for(EMPTY, holds, do_timeout, tv);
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
  if (!is_poll(do_timeout, tv)) wait_for(NOT_EMPTY, holds, do_timeout, tv);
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
    result = wait_for(CHANGED, [&] { return _current_count != 0 && pred(); }, do_timeout, tv);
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
