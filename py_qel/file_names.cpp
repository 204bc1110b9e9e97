/*
 * Expands, resolves, parses and versions file names, keeping no state between calls. find_file
 * runs its input through expand_env_file_name before asking the file system; the other two entry
 * points work on the name as given. Names are measured against the 255-character limit before
 * being copied, except in make_unique_file_name, which takes a std::string. Failures are reported
 * through print_error, which takes console_mutex and may take log_file_mutex, so callers must hold
 * neither.
 */
#include "py_qel/file_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "py_qel/output.h"
#include "py_qel/string_utils.h"
#include "tasklane/src/platform.h"

namespace py_qel {

namespace {

constexpr std::size_t kMaxNameLength = kFileNameBufferSize - 1;

// Copies `text` (at most 255 characters) into the 256-byte `out`.
void store_name(const std::string &text, char *out) {
  const std::size_t n = text.size() < kMaxNameLength ? text.size() : kMaxNameLength;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// True, after the error line, when `name` has more than 255 characters. The
// name is looked at only up to that limit.
bool refuse_long_name(const char *name) {
  // strnlen stops at 256, so a result of 256 means no terminator was found within the buffer size;
  // 255 still passes.
  if (::strnlen(name, kFileNameBufferSize) <= kMaxNameLength) return false;
  print_error(("File Name longer than 255 Characters <" + std::string(name) + ">").c_str());
  return true;
}

}  // namespace

int expand_env_file_name(const char *in, char *out) {
  if (refuse_long_name(in)) {
    out[0] = '\0';
    return 1;
  }
  const std::string name(in);
  // Stored before any check, so each later error return leaves the unexpanded name in `out`, which
  // find_file then looks up.
  store_name(name, out);

  const auto illegal = [&name]() {
    print_error(("Illegal Syntax for Environment Variable in <" + name + ">").c_str());
    return 1;
  };

  if (name.empty() || name[0] != '%') {
    return name.find('%') == std::string::npos ? 0 : illegal();
  }
  const std::string::size_type close = name.find('%', 1);
  // A `close` of 1 means "%%", an empty variable name; past this test `variable` has at least one
  // character.
  if (close == std::string::npos || close == 1) return illegal();
  const std::string rest = name.substr(close + 1);
  if (rest.find('%') != std::string::npos) return illegal();

  std::string variable = name.substr(1, close - 1);
  to_upper(&variable[0]);
  const char *value = std::getenv(variable.c_str());
  if (value == nullptr) {
    print_error(("Undefined Environment Variable <" + variable + "> Used in <" + name + ">").c_str());
    return 1;
  }

  // Only the rest's first character decides whether a separator goes between.
  std::string expanded(value);
  // With '/' as separator and DATA set to "/srv", "%DATA%x.txt" and "%DATA%/x.txt" both give
  // "/srv/x.txt", while "%DATA%" alone stays "/srv".
  if (!rest.empty() && rest[0] != platform::kPathSeparator) expanded += platform::kPathSeparator;
  expanded += rest;
  if (expanded.size() > kMaxNameLength) {
    print_error(("Expanded File Name longer than 255 Characters <" + name + ">").c_str());
    return 1;
  }
  store_name(expanded, out);
  return 0;
}

int find_file(const char *name, char *out) {
  char expanded[kFileNameBufferSize];
  const int result = expand_env_file_name(name, expanded) != 0 ? 1 : 0;

  // The name alone is tried: if it exists, its absolute path is the answer.
  out[0] = '\0';
  // Given a null buffer, realpath allocates the result, which must be freed here even when it is
  // too long to copy.
  char *full = ::realpath(expanded, nullptr);
  if (full != nullptr) {
    const std::size_t n = std::strlen(full);
    if (n < kFullPathBufferSize) std::memcpy(out, full, n + 1);
    std::free(full);
  }
  return result;
}

int parse_file_name_numbers(const char *name, unsigned char *first, unsigned char *second) {
  if (refuse_long_name(name)) return 1;
  const std::string whole(name);

  const std::string::size_type dot = whole.rfind('.');
  if (dot == std::string::npos) {
    print_error(("Failed locating dot in file name <" + whole + ">").c_str());
    return 1;
  }
  const std::string stem = whole.substr(0, dot);
  const std::string::size_type last = stem.rfind('_');
  if (last == std::string::npos) {
    print_error(("Failed locating last underscore in file name <" + whole + ">").c_str());
    return 1;
  }
  // With `last` at 0, `last - 1` would wrap to npos and the search would find the same underscore
  // again. For "run_12_300.dat" the positions are 3, 6 and 10, giving the texts "12" and "300"; a
  // value of 300 is stored as 44.
  const std::string::size_type next_to_last = last == 0 ? std::string::npos : stem.rfind('_', last - 1);
  if (next_to_last == std::string::npos) {
    print_error(("Failed locating next to last underscore in file name <" + whole + ">").c_str());
    return 1;
  }

  *first = static_cast<unsigned char>(
      string_to_number(stem.substr(next_to_last + 1, last - next_to_last - 1)) & 0xFFu);
  *second = static_cast<unsigned char>(string_to_number(whole.substr(last + 1, dot - last - 1)) & 0xFFu);
  return 0;
}

void make_unique_file_name(std::string &name) {
  std::string candidate;
  for (int n = 1; n <= 9999; ++n) {
    // Built from the unchanged `name` each time, so ";1" is followed by ";2", not ";1;2".
    candidate = name + ";" + number_to_string(n, 1, 10, ' ', -1);
    std::FILE *f = std::fopen(candidate.c_str(), "r");
    if (f == nullptr) break;
    std::fclose(f);
  }
  name = candidate;
}

}  // namespace py_qel
