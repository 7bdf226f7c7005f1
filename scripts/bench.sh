#!/usr/bin/env bash
# The figures of the product, measured in one run on this machine: the Linux
# benchmarks (bench/, Google Benchmark, the embedded SQLite store) and the same
# calls on KoSched.dll under Wine (bench/windows), then every ratio:
#   - enumeration scaling: KoSchedEnumEvents over 8,000 events against 1,000
#     (linear: at most 9 times as long);
#   - per call, Wine's registry against the embedded store (KoSchedGetEvent and
#     KoSchedSetEvent: at least 20 times faster on the embedded store).
#
#   KOSCHED_BENCH_QUICK=1   short runs (0.1 s per figure, one repetition)
#   KOSCHED_BENCH_STRICT=1  exit 1 when a figure falls short of its target
#   KOSCHED_SKIP_WINE=1     Linux figures only
#   KOSCHED_BUILD_BENCH / KOSCHED_BUILD_BENCH_WIN   build directories
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD_BENCH:-$root/build/bench}
buildwin=${KOSCHED_BUILD_BENCH_WIN:-$root/build/bench-windows}
jobs=$(nproc)
if [[ ${KOSCHED_BENCH_QUICK:-0} == 1 ]]; then
    min_time=0.1 repetitions=1
else
    min_time=0.5 repetitions=3
fi
out=$build/figures
mkdir -p "$build"
: >"$out.linux"
: >"$out.wine"

echo "== Linux: build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOSCHED_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kosched_bench >/dev/null
echo "== Linux: $build/bench/kosched_bench --benchmark_min_time=$min_time --benchmark_repetitions=$repetitions"
"$build/bench/kosched_bench" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_color=false | tee "$build/bench.log"
grep -o 'figure .*' "$build/bench.log" >"$out.linux"

if [[ ${KOSCHED_SKIP_WINE:-0} != 1 ]]; then
    echo "== Windows: build KoSched.dll and kosched_bench.exe"
    cmake -S "$root" -B "$buildwin" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$buildwin" -j"$jobs" --target kosched_bench >/dev/null
    export WINEPREFIX=$buildwin/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
    trap stop_wine EXIT
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        echo "-- creating the Wine prefix $WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        timeout 300 wineboot -i >"$buildwin/wineboot.log" 2>&1 || { cat "$buildwin/wineboot.log"; exit 1; }
        wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
        wineserver -w
    fi
    echo "== Wine: wine $buildwin/bin/kosched_bench.exe --min-time $min_time --repetitions $repetitions"
    wine "$buildwin/bin/kosched_bench.exe" --min-time "$min_time" --repetitions "$repetitions" |
        tr -d '\r' | tee "$buildwin/bench.log"
    grep -o 'figure .*' "$buildwin/bench.log" >"$out.wine"
    stop_wine
fi

echo
echo "== Figures ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs, $(uname -sr))"
awk -v strict="${KOSCHED_BENCH_STRICT:-0}" '
    FNR == 1 { file++ }
    file == 1 { linux[$2] = $3; order[++n] = $2 }
    file == 2 { wine[$2] = $3 }
    function show(ns) {
        if (ns == "") return "-"
        if (ns >= 1e6) return sprintf("%.2f ms", ns / 1e6)
        if (ns >= 1e3) return sprintf("%.1f us", ns / 1e3)
        return sprintf("%.0f ns", ns)
    }
    END {
        short = 0
        printf "%-30s %14s %14s %10s\n", "call", "Linux store", "Wine registry", "Wine/Linux"
        for (i = 1; i <= n; i++) {
            k = order[i]
            w = (k in wine) ? wine[k] : ""
            r = (w != "" && linux[k] > 0) ? sprintf("%.1fx", w / linux[k]) : "-"
            printf "%-30s %14s %14s %10s\n", k, show(linux[k]), show(w), r
        }
        print ""
        if (("KoSchedEnumEvents_1000" in linux) && ("KoSchedEnumEvents_8000" in linux)) {
            e = linux["KoSchedEnumEvents_8000"] / linux["KoSchedEnumEvents_1000"]
            ok = e <= 9
            short += !ok
            printf "ratio enumeration 8000/1000, Linux store: %.2f (target <= 9: %s)\n", e, ok ? "met" : "SHORT"
            if (("KoSchedEnumEvents_1000" in wine) && ("KoSchedEnumEvents_8000" in wine))
                printf "ratio enumeration 8000/1000, Wine registry: %.2f (for comparison)\n",
                    wine["KoSchedEnumEvents_8000"] / wine["KoSchedEnumEvents_1000"]
        }
        split("KoSchedGetEvent KoSchedSetEvent", held, " ")
        for (i = 1; i <= 2; i++) {
            k = held[i]
            if (!(k in linux) || !(k in wine) || linux[k] <= 0) {
                printf "ratio %s Wine/Linux: a figure is missing\n", k
                short++
                continue
            }
            r = wine[k] / linux[k]
            ok = r >= 20
            short += !ok
            printf "ratio %s Wine/Linux: %.1fx (target >= 20x: %s)\n", k, r, ok ? "met" : "SHORT"
        }
        exit (strict == 1 && short > 0) ? 1 : 0
    }' "$out.linux" "$out.wine"
