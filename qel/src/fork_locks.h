// Fork_Locks: the fork handlers of the library. Before a fork they take
// every process-wide lock that a child's first message, connection, trace
// line or exit needs, in the library's lock order (the connection table
// first; the thread manager's, the trace, the block store, the error texts
// and the identity after it), so that no other thread holds one at the
// moment of the fork; after it they give them back in the parent and in the
// child. Locks of single objects (a connection's, a queue's) are not taken:
// a child leaves the objects it inherits alone.
//
// Thread-safety: install_fork_handlers() may be called from any thread; the
// handlers run in the thread that forks. Outside a fork they cost nothing.
#ifndef QEL_SRC_FORK_LOCKS_H_
#define QEL_SRC_FORK_LOCKS_H_

namespace qel {

// Registers the handlers once per process; later calls do nothing. Called
// when the block store is built, at the library's start-up.
void install_fork_handlers();

}  // namespace qel

#endif  // QEL_SRC_FORK_LOCKS_H_
