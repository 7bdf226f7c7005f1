#!/usr/bin/env bash
# The libFuzzer targets (fuzz/fuzz_*.cpp), built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, run side by side, each for a
# bounded time on a copy of its committed seed corpus (fuzz/corpus/<target>), so
# that the run adds nothing to the tree. A crash leaves its input in
# build/fuzz/artifacts; copy it into fuzz/corpus/<target>/ as crash-<what> once
# fixed, and every later run replays it first.
#
#   KOSCHED_FUZZ_SECONDS  seconds per target (default 50)
#   KOSCHED_BUILD_FUZZ    build directory (default build/fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD_FUZZ:-$root/build/fuzz}
seconds=${KOSCHED_FUZZ_SECONDS:-50}
jobs=$(nproc)

# The presets "fuzz": clang, -DKOSCHED_FUZZ=ON -DKOSCHED_SANITIZE=ON, no tests.
(cd "$root" && cmake --preset fuzz -B "$build" -DKOSCHED_WERROR=ON >/dev/null)
if ! cmake --build "$build" -j"$jobs" --target kosched_fuzz >"$build/build.log" 2>&1; then
    tail -40 "$build/build.log"
    exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets' stores live in a temporary directory; memory is fastest.
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=${TMPDIR:-/dev/shm}

mkdir -p "$build/artifacts" "$build/work"

# One target: its committed inputs replayed, then the bounded run. Writes what
# it has to say to $build/$name.result and exits non-zero on a failure.
run_target() {
    local name=$1 binary=$build/$1 seeds=$root/fuzz/corpus/$1 work=$build/work/$1
    [[ -x $binary ]] || { echo "fuzz: $name was not built"; return 1; }
    mkdir -p "$seeds"
    rm -rf "$work"
    mkdir -p "$work"
    # Every committed input first, one by one: the regressions must still pass.
    if [[ -n $(ls -A "$seeds") ]] && ! "$binary" -runs=0 "$seeds"/* >"$build/$name.replay.log" 2>&1; then
        echo "== fuzz $name: a committed input fails"
        tail -40 "$build/$name.replay.log"
        return 1
    fi
    if ! "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
        "$work" "$seeds" >"$build/$name.log" 2>&1; then
        echo "== fuzz $name: FAILED (input in $build/artifacts)"
        tail -60 "$build/$name.log"
        return 1
    fi
    echo "== fuzz $name: ${seconds}s"
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/$name.log" | tr '\n' ' '
    echo
}

# The targets run side by side, each for its own bounded time, so the part
# takes about one target's time however many there are.
names=()
pids=()
for source in "$root"/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    names+=("$name")
    run_target "$name" >"$build/$name.result" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!names[@]}"; do
    wait "${pids[$i]}" || failed=1
    cat "$build/${names[$i]}.result"
done
exit $failed
