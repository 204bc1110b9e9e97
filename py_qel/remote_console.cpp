#include "py_qel/remote_console.h"

#include <cstdlib>
#include <memory>

#include "ace/Guard_T.h"
#include "ace/Thread_Mutex.h"
#include "py_qel/output.h"
#include "py_qel/qel_server.h"

namespace py_qel {

namespace {

// The published console, or none. Read and written only with
// std::atomic_load / std::atomic_store, so a forward in another thread finds
// either the live console or none. Never destroyed: threads that still print
// while the process exits may read it after every static has gone.
std::shared_ptr<QelServer> &console_slot() {
  static std::shared_ptr<QelServer> *slot = new std::shared_ptr<QelServer>();
  return *slot;
}

// Serialises creation and deletion. Never destroyed, like the slot.
ACE_Thread_Mutex &lifecycle_mutex() {
  static ACE_Thread_Mutex *mutex = new ACE_Thread_Mutex();
  return *mutex;
}

// Guarded by lifecycle_mutex(): whether the exit hook is registered.
bool exit_hook_registered = false;

// Runs before the statics that were constructed before the first console
// (the output's mutexes among them) are destroyed, and before ACE's exit-time
// teardown: a console that is still there is shut down while everything it
// uses is alive.
void delete_console_at_exit() {
  if (std::atomic_load(&console_slot())) delete_remote_console();
}

// Shuts the published console down and unpublishes it.
// Requires: lifecycle_mutex() is held.
void remove_console() {
  std::shared_ptr<QelServer> console = std::atomic_load(&console_slot());
  if (!console) return;
  // Still published: its own deleting line is forwarded to the peer.
  console->shutdown();
  std::atomic_store(&console_slot(), std::shared_ptr<QelServer>());
  // The last reference goes here, or in a forward that still holds one
  // (which then finds a server without peer and returns 1).
  console.reset();
}

}  // namespace

int create_remote_console(int port) {
  ACE_Guard<ACE_Thread_Mutex> guard(lifecycle_mutex());
  if (std::atomic_load(&console_slot())) {
    print_message("Shutting down Remote Console  Server");
    remove_console();
  }
  if (!exit_hook_registered) {
    exit_hook_registered = std::atexit(delete_console_at_exit) == 0;
  }
  print_message("Creating Remote Console Server");
  std::shared_ptr<QelServer> console =
      std::make_shared<QelServer>(port, static_cast<text_callback>(nullptr));
  std::atomic_store(&console_slot(), console);
  console->start();
  return 0;
}

int remote_console_send(const char *line) {
  std::shared_ptr<QelServer> console = std::atomic_load(&console_slot());
  if (!console) return 0;
  return console->forward(line);
}

int delete_remote_console() {
  ACE_Guard<ACE_Thread_Mutex> guard(lifecycle_mutex());
  print_message("Shutting down Remote Console  Server");
  remove_console();
  return 0;
}

}  // namespace py_qel
