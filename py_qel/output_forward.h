// Where print_message hands each output line to the remote console. The
// console plugs in by giving forward_to_remote_console its body; until then
// the call does nothing.
//
// Thread-safety: called from every printing thread, outside console_mutex.
#ifndef PY_QEL_OUTPUT_FORWARD_H_
#define PY_QEL_OUTPUT_FORWARD_H_

namespace py_qel {

// Passes one output line (prefix and text, without the newline) to the
// remote console, which sends it to its peer when it exists. Any result of
// the console is ignored: printing never depends on it.
// Requires: `line` is not null and is NUL-terminated.
void forward_to_remote_console(const char *line);

}  // namespace py_qel

#endif  // PY_QEL_OUTPUT_FORWARD_H_
