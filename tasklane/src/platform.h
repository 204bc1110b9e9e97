// The platform layer: the few operating-system services whose form differs
// between the system this library was first written for and Linux. Everything
// else reaches the operating system through ACE. Each function says what it
// promises; callers never test the platform themselves.
//
// Thread-safety: every function here may be called from any thread.
#ifndef TASKLANE_SRC_PLATFORM_H_
#define TASKLANE_SRC_PLATFORM_H_

#include <cstdint>

namespace platform {

// Milliseconds of elapsed (wall) time on a monotonic clock, from an arbitrary
// origin. Used where a stopwatch must count real time, not CPU time.
int64_t monotonic_msec();

// Sleeps at least `msec` milliseconds (0 only yields the processor). Resumes
// after signal interruptions, so the whole pause is always taken.
void sleep_msec(unsigned msec);

// The character that separates the directories of a path ('/' here; a
// backslash is an ordinary file-name character). File-name helpers join an
// environment variable's value to the rest of a name with it.
constexpr char kPathSeparator = '/';

// ---- Wake-up descriptors --------------------------------------------------
// A descriptor that readiness waits poll beside a socket, so that another
// thread can end them at once. Once signalled it stays readable until it is
// closed (nothing ever drains it). It is close-on-exec; a forked child shares
// it with its parent, so only the process that opened it may signal it.

// A new wake-up descriptor, or -1 when the process has none to spare.
int wake_descriptor_open();
// Makes `fd` readable for good; a second signal changes nothing.
void wake_descriptor_signal(int fd);
// Closes `fd`; -1 is ignored.
void wake_descriptor_close(int fd);

// ---- Fork ------------------------------------------------------------------

// Registers handlers that run around every fork() of the process, whoever
// calls it: `prepare` in the forking thread just before the fork, `parent` in
// that thread just after, `child` in the child's only thread just after. Any
// of them may be null. Handlers registered later prepare first and finish
// last. False when the system has no room for another set.
bool at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// ---- Sockets -------------------------------------------------------------
// Error numbers are those of ACE_OS::last_error() after a failed socket call.

// The three places where a socket transfer looks at an error number.
enum class Transfer {
  send,   // a failed send of message bytes
  recv,   // a failed receive of message bytes
  probe,  // the zero-byte send made after a complete send
};

// What a transfer does with an error number.
enum class Socket_Error_Class {
  wait,     // wait for readiness within the deadline, then try again
  broken,   // the connection is broken: result -2
  other,    // -2 when bytes already moved in this call, else -1
  ignored,  // (probe only) no effect
  warning,  // (probe only) print a warning, keep the result
};

// Classifies `err` for a transfer of `kind`: permission and pipe errors
// break a send but count as "other" for a receive; a bad handle, a reset,
// an abort, a lost or shut-down connection break both; interrupted,
// would-block, out-of-memory, out-of-buffers and time-outs wait; anything
// else is "other". The probe ignores the waiting class, warns on time-outs
// and unknown numbers, and otherwise follows the send column.
Socket_Error_Class socket_error_class(int err, Transfer kind);

// True for the error of a connection reset by the peer (ECONNRESET), which
// a receive reports as an end of stream.
bool socket_error_is_reset(int err);

// True for the errors with which a readiness wait or a timed accept reports
// that its time ran out (ETIME from ACE's waits, ETIMEDOUT from the system).
bool socket_error_is_timeout(int err);

// True for the errors of a readiness wait that are retried a few times
// (interrupted, would-block, out of memory).
bool socket_error_is_transient(int err);

// True for the errors that an accept gets once its listening socket has
// been shut down or closed by a stop (EBADF, EINVAL).
bool socket_error_is_closed_listener(int err);

// The error number that a send moving zero of a non-zero number of bytes
// counts as: out of buffer space (ENOBUFS).
int socket_error_no_buffers();

// Flags for every send on a connected socket: a peer that has gone must come
// back as an error (EPIPE), never as a signal that ends the process
// (MSG_NOSIGNAL).
int socket_send_flags();

}  // namespace platform

#endif  // TASKLANE_SRC_PLATFORM_H_
