// Shared by the fuzz targets: silences the library's output and checks an
// invariant by ending the run, so that libFuzzer (or the replay driver)
// reports the input that broke it.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "qel/src/trace.h"

namespace fuzz_support {

inline void ignore_line(const char *, va_list) {}

// Trace level 0, and INFO and level-0 lines into a no-op callback: rejected
// headers print a line each, which would flood the output. Returns true so
// that it can initialise a function-local static once.
inline bool quiet_library() {
  qel::set_trace_level(0);
  qel::set_info_callback(ignore_line);
  qel::set_level0_callback(ignore_line);
  return true;
}

}  // namespace fuzz_support

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

#endif  // FUZZ_FUZZ_SUPPORT_H_
