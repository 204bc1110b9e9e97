// The message queue of the library: a bounded, blocking priority queue of
// IPC_Message handles, highest priority first and arrival order within one
// priority. A Processor's queue and each connection's send queue are one.
// Ownership: the queue holds handles, which share the message bodies.
// Thread-safety: that of tasklane::Queue: any thread may enqueue and dequeue.
#ifndef QEL_SRC_MESSAGE_QUEUE_H_
#define QEL_SRC_MESSAGE_QUEUE_H_

#include "qel/src/ipc_message.h"
#include "tasklane/private/queue.h"

namespace qel {

typedef tasklane::Queue<IPC_Message, Priority_Less> Message_Queue;

}  // namespace qel

#endif  // QEL_SRC_MESSAGE_QUEUE_H_
