// Helpers of the tests that fork: a bounded wait for a child, which kills a
// child that hangs, so that the test fails instead of hanging; and no leak
// check in a child's exit, which leaves the parent's objects alone on
// purpose (their threads run only in the parent). Include it in one source
// file of a test executable only: it defines the leak checker's hook.
#ifndef TESTS_SUPPORT_FORKED_CHILD_H_
#define TESTS_SUPPORT_FORKED_CHILD_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace forked_child {

// The process that loaded the test executable.
inline const pid_t test_process = getpid();

// Waits up to `timeout_ms` for the child `pid`, then kills it if it is still
// running. True when it exited with status 0 in time.
inline bool exited_cleanly(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

}  // namespace forked_child

// Asked by the leak checker (in the sanitizer builds) before it looks:
// nonzero turns the check off, in forked children only.
extern "C" int __lsan_is_turned_off() { return getpid() != forked_child::test_process ? 1 : 0; }

#endif  // TESTS_SUPPORT_FORKED_CHILD_H_
