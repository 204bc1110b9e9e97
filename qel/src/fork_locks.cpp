#include "qel/src/fork_locks.h"

#include <mutex>

#include "qel/src/buffer.h"
#include "qel/src/connection_table.h"
#include "qel/src/globals.h"
#include "qel/src/message.h"
#include "qel/src/trace.h"
#include "tasklane/src/Thread.h"
#include "tasklane/src/platform.h"

namespace qel {

namespace {

// The connection table's lock is taken before a connection's and may be held
// while a line is printed; the thread manager's is taken under connection
// locks; the trace lock is held only around ACE's log; the block store, the
// error texts and the identity are innermost.
void prepare() {
  Connection_Table::fork_prepare();
  tasklane::Thread::lock_manager();
  trace_fork_prepare();
  global_buffer().fork_prepare();
  identity_fork_prepare();
}

// Gives the locks back in the reverse order. In the child the recursive ones
// are made afresh and the thread manager forgets the parent's threads.
void release(bool child) {
  identity_fork_release();
  if (child) {
    global_buffer().fork_child();
  } else {
    global_buffer().fork_parent();
  }
  trace_fork_release();
  if (child) {
    tasklane::Thread::manager_in_child();
    Connection_Table::fork_child();
  } else {
    tasklane::Thread::unlock_manager();
    Connection_Table::fork_parent();
  }
}

void in_parent() { release(false); }

void in_child() { release(true); }

}  // namespace

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { platform::at_fork(&prepare, &in_parent, &in_child); });
}

}  // namespace qel
