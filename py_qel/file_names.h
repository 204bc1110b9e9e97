// File-name helpers of the client/server layer: an environment variable at
// the start of a name ("%NAME%rest"), the absolute path of an existing file,
// two numbers carried between a name's last underscores, and a version
// suffix (";N") that makes a name new.
//
// Thread-safety: no state and no locks; any thread may call them. The
// environment and the file system are read as the runtime reads them.
#ifndef PY_QEL_FILE_NAMES_H_
#define PY_QEL_FILE_NAMES_H_

#include <climits>
#include <cstddef>
#include <string>

namespace py_qel {

// Size of a name buffer: at most 255 characters and the terminator.
constexpr std::size_t kFileNameBufferSize = 256;

// Size of find_file's result buffer: the platform's longest path.
constexpr std::size_t kFullPathBufferSize = PATH_MAX;

// Writes `in` to `out` with a leading "%NAME%" replaced by the value of the
// environment variable NAME (looked up upper-cased) and joined to the rest
// with the directory separator unless the rest already starts with one.
// 0 on success, also when there was nothing to expand. 1 after an error
// line for illegal syntax (a '%' anywhere else, no closing '%', an empty
// name), an undefined variable, or a name or expansion longer than 255
// characters; `out` then holds the unexpanded name (empty when the name
// itself is too long).
// Requires: `in` is NUL-terminated; `out` holds kFileNameBufferSize bytes.
int expand_env_file_name(const char *in, char *out);

// Expands `name`, then writes to `out` the absolute path of the file or
// directory it names (a relative name counts from the current directory),
// or an empty text when there is none. 1 when the expansion reported an
// error (the unexpanded name is then looked for), else 0.
// Requires: `name` is NUL-terminated; `out` holds kFullPathBufferSize bytes.
int find_file(const char *name, char *out);

// Reads "anything_FIRST_SECOND.ext": the texts between the last two
// underscores and between the last underscore and the last dot, each read
// by string_to_number and cut to its low 8 bits. 0 with both stored; 1
// after an error line, nothing stored.
// Requires: `name` is NUL-terminated; `first` and `second` are not null.
int parse_file_name_numbers(const char *name, unsigned char *first, unsigned char *second);

// Appends ";N" to `name`, N the first of 1..9999 whose file cannot be opened
// for reading, or 9999 when all of them can.
void make_unique_file_name(std::string &name);

}  // namespace py_qel

#endif  // PY_QEL_FILE_NAMES_H_
