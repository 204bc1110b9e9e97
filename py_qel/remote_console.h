// The remote console: a text server without request handler (a QelServer)
// that sends every output line of the layer to its peer, the client that last
// sent it a text message. One console per process at most.
//
// Ownership: the console is held by a process-wide shared reference that is
// never destroyed; a forward in progress holds a reference of its own, so the
// console's memory goes only when the last forward using it has returned.
// Thread-safety: remote_console_send may be called from any thread, also while
// another thread creates or deletes the console; create_remote_console and
// delete_remote_console are meant for the embedding program's thread (they are
// serialised against each other).
#ifndef PY_QEL_REMOTE_CONSOLE_H_
#define PY_QEL_REMOTE_CONSOLE_H_

namespace py_qel {

// Prints "Creating Remote Console Server", creates the console on `port`,
// publishes it and starts it (the start's result is not looked at). A console
// that exists already is first shut down as by delete_remote_console.
// Returns 0.
int create_remote_console(int port);

// Forwards one output line (prefix and text, without the newline) to the
// console's peer through the peer connection's send queue. Without a console:
// 0, nothing happens. Otherwise 0 when the line was queued, 1 when there is no
// usable peer or no room came within 5 s.
// Requires: `line` is not null and is NUL-terminated.
int remote_console_send(const char *line);

// Prints "Shutting down Remote Console  Server"; when a console exists, runs
// its shutdown while it is still published (so its own deleting line reaches
// the peer), then publishes no console and drops the reference. Returns 0.
int delete_remote_console();

}  // namespace py_qel

#endif  // PY_QEL_REMOTE_CONSOLE_H_
