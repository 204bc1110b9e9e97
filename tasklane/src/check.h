// Consistency checks of the toolkit: a failed check prints
// "Assertion failed: <text>, file <file>, line <line>" to stderr and ends the
// process. Checks run in every build type (NDEBUG does not remove them), so
// an expression with side effects is evaluated exactly once, always.
// Thread-safety: any thread may fail a check; the report is one write.
#ifndef TASKLANE_SRC_CHECK_H_
#define TASKLANE_SRC_CHECK_H_

#include <cstdio>
#include <cstdlib>

namespace tasklane {

// Prints the report of a failed check and aborts the process.
[[noreturn]] inline void check_failed(const char *text, const char *file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tasklane

// Checks `expr`; the report names `text`, which lets the check keep the text
// of its invariant where the expression is spelled differently.
#define TASKLANE_CHECK_TEXT(expr, text) \
  ((expr) ? static_cast<void>(0) : ::tasklane::check_failed((text), __FILE__, __LINE__))

// Checks `expr`; the report names the expression as written.
#define TASKLANE_CHECK(expr) TASKLANE_CHECK_TEXT(expr, #expr)

#endif  // TASKLANE_SRC_CHECK_H_
