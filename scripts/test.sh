#!/usr/bin/env bash
# Builds the project (installing what is missing) and runs the test suite.
#   scripts/test.sh [preset]       (default: "default"; also asan, tsan, fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh "$preset"
ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)"
