#include "qel/src/globals.h"

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

namespace qel {

namespace {

// Holds the version text in a union, so that its destructor never runs:
// threads that still trace or shake hands while the process exits (ACE's
// object manager stops the remaining connections after the ordinary static
// destructors) keep reading a live string.
union Version_Storage {
  Version_Storage() : text("v02-25-01") {}
  ~Version_Storage() {}
  std::string text;
};

// Built before every ordinary (unprioritised) static initialiser of the
// program or module that links the library, so those may read the version.
__attribute__((init_priority(101))) Version_Storage version_storage;

// The program identity and its lock. Innermost: nothing else is taken while
// it is held.
struct Identity {
  ACE_Thread_Mutex lock;
  std::string name{"unknown"};     // guarded by lock
  std::string version{"unknown"};  // guarded by lock
  std::string exe{"unknown"};      // guarded by lock
};

// Built on first use (thread-safe) and never destroyed, so static
// initialisers of any translation unit and threads at exit may use it.
Identity &identity() {
  static Identity *const id = new Identity;
  return *id;
}

}  // namespace

// Bound at compile time to storage with a fixed address (constant
// initialisation), so the reference itself is never seen unbound.
const std::string &library_version = version_storage.text;

void set_program_info(const std::string &name, const std::string &version, const std::string &exe) {
  Identity &id = identity();
  ACE_Guard<ACE_Thread_Mutex> guard(id.lock);
  id.name = name;
  id.version = version;
  id.exe = exe;
}

Program_Info program_info() {
  Identity &id = identity();
  ACE_Guard<ACE_Thread_Mutex> guard(id.lock);
  return Program_Info{id.name, id.version, id.exe};
}

std::string program_name() {
  Identity &id = identity();
  ACE_Guard<ACE_Thread_Mutex> guard(id.lock);
  return id.name;
}

std::string program_version() {
  Identity &id = identity();
  ACE_Guard<ACE_Thread_Mutex> guard(id.lock);
  return id.version;
}

std::string program_exe() {
  Identity &id = identity();
  ACE_Guard<ACE_Thread_Mutex> guard(id.lock);
  return id.exe;
}

void identity_fork_prepare() { identity().lock.acquire(); }

void identity_fork_release() { identity().lock.release(); }

}  // namespace qel
