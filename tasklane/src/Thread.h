// Thread: the base class of every thread the system starts. A subclass
// supplies run(); start() creates the thread through ACE's thread manager in
// a thread group of its own; stop() asks for a cooperative stop that run()
// sees through stop_requested(); wait() joins. The destructor neither stops
// nor joins: a subclass owning a running thread stops and joins it first.
// In a forked child a Thread of the parent is inherited(): its thread runs
// only in the parent, so stop() there only sets the flag and wait() returns.
// Thread-safety: start, stop, wait and wait_started are called by the owner;
// the static operations act on the calling thread's own Thread; _state,
// _stop, _thread_id and _owner_pid are atomics read across threads without a
// lock.
#ifndef TASKLANE_SRC_THREAD_H_
#define TASKLANE_SRC_THREAD_H_

#include <atomic>
#include <cstdint>
#include <sys/types.h>

#include <ace/Manual_Event.h>
#include <ace/OS_NS_Thread.h>

namespace tasklane {

class Thread {
 public:
  enum {
    state_is_inited = 0,    // constructed
    state_is_starting = 1,  // start() called, the new thread has not begun
    state_is_running = 2,   // the new thread has begun
    state_is_finished = 3,  // run() returned, was skipped, or creation failed
  };

  Thread();
  virtual ~Thread();

  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  // The thread's work; loops while stop_requested() is false. Its result is
  // the thread's exit value.
  virtual int run() = 0;

  // Starts the thread; returns its thread-group id. A Thread starts once.
  // When the thread can't be created, reports it on stderr, leaves the
  // Thread finished (wait() returns at once) and returns -1.
  int start();
  // Waits until the thread has begun, then joins it; returns 0. Returns at
  // once for a Thread that was never started or could not be created.
  // Requires: not called on the thread itself.
  int wait();
  // Blocks until the new thread has begun (the state has left
  // state_is_starting); returns at once when never started. Use this rather
  // than polling is_running(), which stays false forever once the thread
  // has already finished.
  void wait_started();
  // Requests a stop; a running thread is also cancelled cooperatively.
  // Before the thread begins, keeps run() from being called.
  void stop();
  // True in a forked child for a Thread that its parent constructed or
  // started: start() records the process that starts it.
  bool inherited() const;

  bool is_started() const { return _state > state_is_inited; }
  bool is_running() const { return _state == state_is_running; }
  int state() const { return _state; }

  // For the calling thread's Thread: its stop flag or ACE's cooperative
  // cancel. False on a thread that has no Thread.
  static bool stop_requested();
  // The calling thread's Thread, or null on a thread not started by one.
  static Thread *current();
  // Gives up the rest of the calling thread's time slice.
  static void yield();

  // Stopwatch of the calling thread's Thread, in elapsed milliseconds:
  // active_time() is the time since the last resume (or since start) plus
  // the intervals recorded by pause_timer(). On a thread without a Thread:
  // 0, nothing, nothing.
  static long active_time();
  static void pause_timer();
  static void resume_timer();

  // For fork handlers only: lock_manager() takes the lock of ACE's thread
  // manager, which spawn, join and the cancel test take, so that a child
  // never finds it held by a thread it does not have; unlock_manager() gives
  // it back in the parent. manager_in_child() gives it back in the child
  // after making the manager forget the parent's threads, which the child
  // does not have: its exit would otherwise try to join them.
  static void lock_manager();
  static void unlock_manager();
  static void manager_in_child();

 private:
  static ACE_THR_FUNC_RETURN thread_entry(void *object_name);

  // Atomic, read by other threads without a lock.
  std::atomic<int> _state;
  std::atomic<ACE_thread_t> _thread_id;  // 0 until the new thread records it
  // Written by start() before the thread exists; read by the owner.
  int _group_id;
  // The process that constructed or started the Thread; written by the
  // constructor and start(), read by stop() and wait() in any thread.
  std::atomic<pid_t> _owner_pid;
  // Set once by the new thread when it has begun; waited for by wait().
  ACE_Manual_Event _started;
  // Atomic, written by stop() and read by the thread's loop without a lock.
  std::atomic<bool> _stop;
  // Touched only by the thread itself (start() sets _timer_start before the
  // thread exists).
  long _active_time;
  int64_t _timer_start;
};

}  // namespace tasklane

#endif  // TASKLANE_SRC_THREAD_H_
