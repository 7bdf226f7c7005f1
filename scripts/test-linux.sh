#!/usr/bin/env bash
# The Linux build and its whole test suite (CTest): the presets "linux", in
# $KOSCHED_BUILD (default build/linux), warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD:-$root/build/linux}
jobs=$(nproc)
cd "$root"
cmake --preset linux -B "$build" -DKOSCHED_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
ctest --preset linux --test-dir "$build" -j"$jobs"
