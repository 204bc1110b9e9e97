// py_qel: the Python extension module through which a Python program acts as
// a text client of a server that speaks the library's protocol. Its five
// methods parse their arguments, call one small function of the module that
// drives a QelClient, and build their result. Python holds client ids, never
// objects: an id names a live client in the module's client table.
//
// Threads: every method runs on the calling Python thread and keeps the
// interpreter lock for the whole call (also while it sleeps), so calls are
// serialised and the client table needs no lock of its own; the library's
// threads never call into Python. An exception is raised only for wrong
// Python arguments, and by get_reply when a signal handler raised during its
// wait (KeyboardInterrupt on Ctrl-C): no C++ exception crosses into the
// interpreter, each method catches at its boundary and returns its failure
// result.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "py_qel/client_table.h"
#include "py_qel/qel_client.h"
#include "qel/src/globals.h"
#include "tasklane/src/platform.h"

namespace {

using py_qel::Client_Table;
using py_qel::QelClient;

const char kModuleVersion[] = "V0.2";
const char kReplyTimeout[] = "reply timeout";
// Room for a reply of 999 characters and its NUL.
constexpr int kReplyBufferSize = 1000;

// At most 10 characters of the library version, NUL-terminated.
char version_buffer[11];

const char *library_version_text() {
  std::snprintf(version_buffer, sizeof version_buffer, "%.10s", qel::library_version.c_str());
  return version_buffer;
}

// A new client for `port` and `host` (null: "localhost"); null when it
// cannot be created: no memory, or a port outside 1..65535, which no server
// listens on.
QelClient *client_new(int port, const char *host) {
  if (port < 1 || port > 65535) return nullptr;
  try {
    return new QelClient(port, host);
  } catch (...) {
    return nullptr;
  }
}

// Clears the stored reply, then sends `text`: 0 sent, 1 not.
int client_send(QelClient *client, const char *text) {
  client->clear_reply();
  return client->send(text);
}

// What client_get_reply returns when a Python signal handler raised during
// the wait; the handler's exception is set.
constexpr int kInterrupted = -1;

// Polls the client's stored reply: timeout x 10 + 1 polls, each empty one
// followed by 100 ms; a negative timeout polls nothing. 0 with at most
// size - 1 characters of the reply in `buffer`, or 1 with "reply timeout".
// After each pause it runs the Python handlers of the signals that arrived
// meanwhile (the interpreter lock is held), so Ctrl-C ends a long wait
// within about 0.1 s: kInterrupted when a handler raised.
// Requires: size >= sizeof "reply timeout"; the caller holds the
// interpreter lock.
int client_get_reply(QelClient *client, char *buffer, int size, int timeout) {
  // In 64 bits: timeout x 10 does not fit an int for large timeouts.
  const int64_t n = static_cast<int64_t>(timeout) * 10;
  std::string reply;
  bool found = false;
  for (int64_t i = 0; i <= n; ++i) {
    if (client->get_reply(reply) == 0) {
      found = true;
      break;
    }
    platform::sleep_msec(100);
    if (PyErr_CheckSignals() != 0) return kInterrupted;
  }
  if (!found) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s", kReplyTimeout);
    return 1;
  }
  const size_t kept = reply.size() < static_cast<size_t>(size - 1) ? reply.size() : static_cast<size_t>(size - 1);
  std::memcpy(buffer, reply.data(), kept);
  buffer[kept] = '\0';
  return 0;
}

// Destroys the client; null is ignored.
void client_delete(QelClient *client) { delete client; }

// Run by the interpreter once it has finished: the clients that Python never
// deleted are stopped together and deleted after one shared pause, before
// any static of the module goes and before ACE's object manager stops the
// connections. In a forked child the parent's clients are left alone.
void delete_remaining_clients() {
  try {
    Client_Table::instance().delete_all();
  } catch (...) {
  }
}

// Python 3's parser leaves the method's name out of several of its argument
// errors ("'str' object cannot be interpreted as an integer", "signed
// integer is greater than maximum", "embedded null character", the UTF-8
// encoding error of a str with a lone surrogate), where Python 2's named the
// method in its type errors. Puts "<method>(): " in front of the text of a
// TypeError, OverflowError or ValueError that does not name the method, and
// in front of the reason of a UnicodeEncodeError, whose text is made from
// its fields and which keeps its encoding, object and position. Other errors
// stay as they are.
void name_method_in_error(const char *method) {
  PyObject *type = nullptr;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (type == PyExc_UnicodeEncodeError) {
    PyObject *reason = PyUnicodeEncodeError_GetReason(value);
    const char *utf8 = reason == nullptr ? nullptr : PyUnicode_AsUTF8(reason);
    if (utf8 != nullptr && std::strstr(utf8, method) == nullptr) {
      const std::string named = std::string(method) + "(): " + utf8;
      PyUnicodeEncodeError_SetReason(value, named.c_str());
    }
    Py_XDECREF(reason);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return;
  }
  const bool plain = type == PyExc_TypeError || type == PyExc_OverflowError || type == PyExc_ValueError;
  PyObject *text = plain && value != nullptr ? PyObject_Str(value) : nullptr;
  const char *utf8 = text == nullptr ? nullptr : PyUnicode_AsUTF8(text);
  if (utf8 == nullptr || std::strstr(utf8, method) != nullptr) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  } else {
    PyErr_Format(type, "%s(): %s", method, utf8);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  Py_XDECREF(text);
}

// PyArg_ParseTuple, with the method named in every argument error.
template <typename... Out>
bool parse_arguments(PyObject *args, const char *format, const char *method, Out... out) {
  if (PyArg_ParseTuple(args, format, out...)) return true;
  name_method_in_error(method);
  return false;
}

PyObject *py_version(PyObject *, PyObject *) {
  // Any arguments are accepted and ignored.
  char text[52];
  std::snprintf(text, sizeof text, "py_qel %s with QEL %s", kModuleVersion, library_version_text());
  return Py_BuildValue("s", text);
}

PyObject *py_new_client(PyObject *, PyObject *args) {
  int port = py_qel::kDefaultClientPort;
  const char *host = nullptr;
  if (!parse_arguments(args, "|is:new_client", "new_client", &port, &host)) return nullptr;
  long id = 0;
  QelClient *client = client_new(port, host);
  if (client != nullptr) {
    try {
      id = Client_Table::instance().insert(client);
    } catch (...) {
      id = 0;
    }
    if (id == 0) client_delete(client);
  }
  return Py_BuildValue("l", id);
}

PyObject *py_send_message(PyObject *, PyObject *args) {
  int id = 0;
  const char *text = nullptr;
  if (!parse_arguments(args, "is:send_message", "send_message", &id, &text)) return nullptr;
  long result = 1;
  try {
    QelClient *client = Client_Table::instance().find(id);
    if (client != nullptr) result = client_send(client, text);
  } catch (...) {
    result = 1;
  }
  return Py_BuildValue("l", result);
}

PyObject *py_get_reply(PyObject *, PyObject *args) {
  int id = 0;
  int timeout = 1;
  if (!parse_arguments(args, "i|i:get_reply", "get_reply", &id, &timeout)) return nullptr;
  char buffer[kReplyBufferSize];
  long status = 1;
  try {
    QelClient *client = Client_Table::instance().find(id);
    if (client != nullptr) status = client_get_reply(client, buffer, kReplyBufferSize, timeout);
  } catch (...) {
    status = 1;
  }
  // A signal handler's exception (KeyboardInterrupt for Ctrl-C) ends the call.
  if (status == kInterrupted) return nullptr;
  if (status != 0) std::snprintf(buffer, sizeof buffer, "%s", kReplyTimeout);
  // Any bytes the server sent come back, undecodable ones as surrogates that
  // text.encode("utf-8", "surrogateescape") turns into the same bytes again.
  PyObject *text = PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(std::strlen(buffer)), "surrogateescape");
  if (text == nullptr) return nullptr;
  return Py_BuildValue("(lN)", status, text);
}

PyObject *py_del_client(PyObject *, PyObject *args) {
  int id = 0;
  if (!parse_arguments(args, "i:del_client", "del_client", &id)) return nullptr;
  QelClient *client = Client_Table::instance().remove(id);
  client_delete(client);
  return Py_BuildValue("l", 0L);
}

PyDoc_STRVAR(version_doc, "version() doc string");
PyDoc_STRVAR(new_client_doc, "new_client() doc string");
PyDoc_STRVAR(send_message_doc, "send_message() doc string");
PyDoc_STRVAR(get_reply_doc, "get_reply() doc string");
PyDoc_STRVAR(del_client_doc, "del_client() doc string");

PyMethodDef py_qel_methods[] = {
    {"version", py_version, METH_VARARGS, version_doc},
    {"new_client", py_new_client, METH_VARARGS, new_client_doc},
    {"send_message", py_send_message, METH_VARARGS, send_message_doc},
    {"get_reply", py_get_reply, METH_VARARGS, get_reply_doc},
    {"del_client", py_del_client, METH_VARARGS, del_client_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef py_qel_module = {
    PyModuleDef_HEAD_INIT,
    "py_qel",        // name
    nullptr,         // no module documentation
    -1,              // module state lives in C++ statics
    py_qel_methods,  // methods
    nullptr,         // slots
    nullptr,         // traverse
    nullptr,         // clear
    nullptr,         // free
};

bool exit_hook_registered = false;

}  // namespace

PyMODINIT_FUNC PyInit_py_qel(void) {
  PyObject *module = PyModule_Create(&py_qel_module);
  if (module != nullptr && !exit_hook_registered) {
    // The interpreter refuses only when its table of exit hooks is full;
    // the clients' own exit guard then still keeps the exit safe.
    exit_hook_registered = Py_AtExit(delete_remaining_clients) == 0;
  }
  return module;
}
