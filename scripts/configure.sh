#!/usr/bin/env bash
# Configures one CMake preset into its build directory (or the one given) for
# the Python interpreter that `python3` on PATH runs. When the build directory
# was configured for another interpreter (the one on PATH changed: a virtual
# environment, pyenv), it says so in one line and reconfigures for this one,
# so that the module is built for the interpreter that will import it.
#   scripts/configure.sh preset [build dir]   (build dir default: build/<preset>)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"
build_dir="${2:-build/$preset}"
args=(--preset "$preset" -B "$build_dir")

# The interpreter itself, not a launcher in front of it (pyenv's shims).
python="$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)"
cache="$build_dir/CMakeCache.txt"
if [ -n "$python" ] && [ -f "$cache" ]; then
  cached="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$cache")"
  if [ -n "$cached" ] && [ "$cached" != "$python" ]; then
    echo "Reconfiguring $build_dir for the Python interpreter $python (it was configured for $cached)"
    # FindPython3 keeps what it found for the old interpreter (headers,
    # extension suffix) in the cache: clear it all before naming the new one.
    args+=(-U 'Python3_*' -U '_Python3_*' -U 'FIND_PACKAGE_MESSAGE_DETAILS_Python3'
           "-DPython3_EXECUTABLE:FILEPATH=$python")
  fi
fi
cmake "${args[@]}" >/dev/null
