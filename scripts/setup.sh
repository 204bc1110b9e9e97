#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for this project, then configures
# and builds one CMake preset: every target, or only the targets named. The
# Python module is built for the interpreter that `python3` on PATH runs; a
# build directory configured for another is reconfigured (scripts/configure.sh).
#   scripts/setup.sh [preset [target...]]   (preset default: "default"; also
#                                            asan, tsan, fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
targets=("${@:2}")

packages=(cmake g++ pkg-config libace-dev libgtest-dev libgmock-dev
          libbenchmark-dev python3-dev clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

jobs="$(nproc)"
scripts/configure.sh "$preset"
if ((${#targets[@]})); then
  cmake --build "build/$preset" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "build/$preset" -j "$jobs"
fi
