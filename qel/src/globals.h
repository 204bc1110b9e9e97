// The library's identity: its version text and the program name, version and
// executable that every handshake announces.
//
// Thread-safety: `library_version` never changes. The program identity is
// guarded by an innermost lock of its own; readers get copies made under it.
#ifndef QEL_SRC_GLOBALS_H_
#define QEL_SRC_GLOBALS_H_

#include <string>

namespace qel {

// "v02-25-01". A reference to storage that is built before any ordinary
// static initialiser and never destroyed, so other translation units'
// initialisers and threads still running at exit may read it.
extern const std::string &library_version;

// A copy of the program identity, each field "unknown" until set.
struct Program_Info {
  std::string name;
  std::string version;
  std::string exe;
};

// Assigns the program name, version and executable, in that order.
void set_program_info(const std::string &name, const std::string &version, const std::string &exe);

// Copies of the identity strings, each taken under the identity lock. Usable
// from static initialisers and at exit: the identity is built on first use
// and never destroyed.
Program_Info program_info();
std::string program_name();
std::string program_version();
std::string program_exe();

// For the fork handlers only (fork_locks.h): take the identity lock before a
// fork and give it back after it, in the parent and in the child alike.
void identity_fork_prepare();
void identity_fork_release();

}  // namespace qel

#endif  // QEL_SRC_GLOBALS_H_
