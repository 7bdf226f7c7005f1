#!/usr/bin/env bash
# The project's style: every C and C++ file as clang-format (.clang-format)
# writes it, and clang-tidy's bug, performance and concurrency checks
# (.clang-tidy) clean over src/ and tools/, on a compile database made with
# clang in build/tidy ($KOSCHED_BUILD_TIDY). Prints "N passed, N failed" for
# the two checks.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD_TIDY:-$root/build/tidy}
cd "$root"
passed=0
failed=0

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^fuzz/corpus/')
if clang-format --dry-run --Werror "${sources[@]}"; then
    echo "ok: clang-format: ${#sources[@]} files as .clang-format writes them"
    passed=$((passed + 1))
else
    echo "FAILED: clang-format: the files above differ (clang-format -i FILE writes them)"
    failed=$((failed + 1))
fi

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DKOSCHED_TESTS=OFF -DKOSCHED_BENCH=OFF >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
mapfile -t units < <(git ls-files 'src/*.cpp' 'tools/*.cpp' | grep -v '/win32/')
log=$(mktemp)
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet >"$log" 2>/dev/null
if grep -q 'error:' "$log"; then
    grep -E 'error:' -A3 "$log"
    echo "FAILED: clang-tidy over ${#units[@]} files"
    failed=$((failed + 1))
else
    echo "ok: clang-tidy: ${#units[@]} files clean"
    passed=$((passed + 1))
fi
rm -f "$log"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
