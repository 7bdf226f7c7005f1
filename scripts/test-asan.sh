#!/usr/bin/env bash
# The Linux test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, leak checking on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD_ASAN:-$root/build/asan}
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_segv=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKOSCHED_SANITIZE=ON -DKOSCHED_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
