#include "tasklane/src/Thread.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include <ace/OS_NS_string.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Signal.h>
#include <ace/Thread_Manager.h>

#include "tasklane/src/check.h"
#include "tasklane/src/platform.h"

namespace tasklane {

namespace {

// The process-wide thread-local slot that lets any code find the Thread of
// the thread it runs on; null on a thread that no Thread started. A plain
// thread-local pointer: it needs no set-up, so no two first uses can race,
// and it is never destroyed, so threads that still run while the process
// exits (joined by exit-time clean-up) can read it.
thread_local Thread *current_thread_slot = nullptr;

// Reaches the thread manager's own lock and thread lists, which ACE keeps
// protected.
class Manager_Access : public ACE_Thread_Manager {
 public:
  static ACE_Thread_Mutex &of(ACE_Thread_Manager *manager) { return manager->*(&Manager_Access::lock_); }
  // Empties the lists of threads; their descriptors are left as they are
  // (a forked child's copies of its parent's descriptors).
  // Requires: the lock is held, in a child that has no other thread.
  static void forget_threads(ACE_Thread_Manager *manager) {
    while ((manager->*(&Manager_Access::thr_list_)).delete_head() != nullptr) {
    }
    while ((manager->*(&Manager_Access::terminated_thr_list_)).delete_head() != nullptr) {
    }
    ACE_Thread_Descriptor *removed = nullptr;
    while ((manager->*(&Manager_Access::thr_to_be_removed_)).dequeue_head(removed) == 0) {
    }
  }
};

}  // namespace

Thread::Thread()
    : _state(state_is_inited),
      _thread_id(0),
      _group_id(-1),
      _owner_pid(ACE_OS::getpid()),
      _started(0),
      _stop(false),
      _active_time(0),
      _timer_start(0) {}

Thread::~Thread() = default;

int Thread::start() {
  TASKLANE_CHECK(_state == state_is_inited);
  _state = state_is_starting;
  _owner_pid = ACE_OS::getpid();
  _timer_start = platform::monotonic_msec();

  const int result = ACE_Thread_Manager::instance()->spawn(
      thread_entry, this, 0 /* flags: joinable */, nullptr, nullptr,
      ACE_DEFAULT_THREAD_PRIORITY, -1 /* a new group */, nullptr, 0);
  if (result == -1) {
    // Running out of threads or memory is not an invariant violation: the
    // caller gets -1 and a Thread that is finished and joins at once.
    const int error = errno;
    std::fprintf(stderr, "Thread::start: cannot create thread: %s\n", ACE_OS::strerror(error));
    _state = state_is_finished;
    _started.signal();
    return -1;
  }
  _group_id = result;
  return result;
}

ACE_THR_FUNC_RETURN Thread::thread_entry(void *object_name) {
  // Interrupts go to the process's other threads, never to library threads.
  ACE_Sig_Set interrupt;
  interrupt.sig_add(SIGINT);
  ACE_OS::thr_sigsetmask(SIG_BLOCK, interrupt, nullptr);

  TASKLANE_CHECK(object_name != 0);
  Thread *self = static_cast<Thread *>(object_name);
  self->_thread_id = ACE_Thread_Manager::instance()->thr_self();
  self->_state = state_is_running;
  current_thread_slot = self;
  self->_started.signal();

  if (self->_stop) {
    self->_state = state_is_finished;
    return 0;
  }
  const int result = self->run();
  // Last touch of the object: its owner may delete it once it sees this.
  self->_state = state_is_finished;
  return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<intptr_t>(result));
}

int Thread::wait() {
  if (_state == state_is_inited || inherited()) return 0;
  // Joining only after the thread has begun keeps the join from running
  // before the thread exists in its group.
  _started.wait();
  if (_group_id != -1) ACE_Thread_Manager::instance()->wait_grp(_group_id);
  return 0;
}

void Thread::wait_started() {
  if (_state == state_is_inited) return;
  _started.wait();
}

void Thread::stop() {
  _stop = true;
  if (_state == state_is_running && !inherited()) ACE_Thread_Manager::instance()->cancel(_thread_id);
}

bool Thread::stop_requested() {
  Thread *self = current();
  if (self == nullptr) return false;
  return self->_stop || ACE_Thread_Manager::instance()->testcancel(self->_thread_id) != 0;
}

bool Thread::inherited() const { return ACE_OS::getpid() != _owner_pid; }

void Thread::lock_manager() { Manager_Access::of(ACE_Thread_Manager::instance()).acquire(); }

void Thread::unlock_manager() { Manager_Access::of(ACE_Thread_Manager::instance()).release(); }

void Thread::manager_in_child() {
  ACE_Thread_Manager *manager = ACE_Thread_Manager::instance();
  Manager_Access::forget_threads(manager);
  Manager_Access::of(manager).release();
}

Thread *Thread::current() {
  return current_thread_slot;
}

void Thread::yield() { platform::sleep_msec(0); }

long Thread::active_time() {
  Thread *self = current();
  if (self == nullptr) return 0;
  return static_cast<long>(platform::monotonic_msec() - self->_timer_start) + self->_active_time;
}

void Thread::pause_timer() {
  Thread *self = current();
  if (self == nullptr) return;
  self->_active_time += static_cast<long>(platform::monotonic_msec() - self->_timer_start);
}

void Thread::resume_timer() {
  Thread *self = current();
  if (self == nullptr) return;
  self->_timer_start = platform::monotonic_msec();
}

}  // namespace tasklane
