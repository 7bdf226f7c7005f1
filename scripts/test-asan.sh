#!/usr/bin/env bash
# The Linux test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, leak checking on: the presets "asan", in
# $KOSCHED_BUILD_ASAN (default build/asan), warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD_ASAN:-$root/build/asan}
jobs=$(nproc)
cd "$root"
cmake --preset asan -B "$build" -DKOSCHED_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
# The test preset sets ASAN_OPTIONS and UBSAN_OPTIONS; values of the caller's win.
ctest --preset asan --test-dir "$build" -j"$jobs"
