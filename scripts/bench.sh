#!/usr/bin/env bash
# The figures of the product, measured in one run on this machine: the Linux
# benchmarks (bench/, Google Benchmark, the embedded SQLite store) and the same
# calls on KoSched.dll under Wine (bench/windows), then every figure with its
# target and whether it is met:
#   - KoSchedSetEvent with the host running (on Linux the real `kosched host`
#     in another process over 1,000 events; under Wine a host window of
#     bench/windows/host in a second Wine process): at least 20 times faster
#     than Wine (stretch 30);
#   - KoSchedGetEvent: at least 100 times faster than Wine (stretch 200);
#   - KoSchedEnumEvents: at most 8 us per event, and 8,000 events at most 9
#     times as long as 1,000;
#   - the slowest of 10,000 KoSchedSetEvent calls at most 5 times the median
#     (p50, p99 and max printed; three runs of 10,000 from a log the
#     checkpoint has started over, the run of the median max/p50 counts;
#     beside it the same measure of plain arithmetic, the machine's noise);
#   - `kosched event list` over 100,000 events in under 1 s (its peak memory
#     printed too);
#   - the host agent under 1,000 events due every second (bench/bench_firing.cpp):
#     the share of due firings that ran, the due-to-start delay, its CPU per
#     firing, and how fast `host status` and a refresh are answered meanwhile;
#   - the Python package's get_event (bench/python_get_event.py) within 3 times
#     the C call's time (KoSchedGetEvent above) plus the interpreter's call
#     overhead (two ctypes calls of a function that does nothing).
# Every write call is measured twice: with no host, and with the host.
#
#   KOSCHED_BENCH_QUICK=1   short runs (0.1 s per figure, one repetition)
#   KOSCHED_BENCH_STRICT=1  exit 1 when a figure falls short of its target
#   KOSCHED_SKIP_WINE=1     Linux figures only
#   KOSCHED_BENCH_FIRING_SECONDS=N  how long 1,000 events fire (20; 60 for the full minute)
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
cmake --build "$build" -j"$jobs" --target kosched kosched_bench kosched_cli kosched_firing_bench >/dev/null
kosched=$build/tools/kosched
echo "== Linux: KOSCHED_BENCH_HOST=$kosched $build/bench/kosched_bench --benchmark_min_time=$min_time --benchmark_repetitions=$repetitions"
KOSCHED_BENCH_HOST=$kosched "$build/bench/kosched_bench" --benchmark_min_time="$min_time" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true --benchmark_color=false |
    tee "$build/bench.log"
grep -o 'figure .*' "$build/bench.log" >"$out.linux"

# The listing of a store of 100,000 events, made afresh by the bench program.
list_dir=$build/list-store
list_events=100000
rm -rf "$list_dir"
mkdir -p "$list_dir"
echo "== Linux: $kosched event list over $list_events events"
"$build/bench/kosched_bench" --make-list-store "$list_dir/registry.db" "$list_events"
KOSCHED_REGISTRY=$list_dir/registry.db KOSCHED_RUNTIME_DIR=$list_dir/run \
    /usr/bin/time -f '%e %M' -o "$list_dir/time" "$kosched" event list >"$list_dir/listing"
read -r list_seconds list_kb <"$list_dir/time"
echo "listed $(grep -c . "$list_dir/listing") lines in $list_seconds s, peak memory $list_kb KB (/usr/bin/time)"
echo "figure kosched_event_list_$list_events $(awk -v s="$list_seconds" 'BEGIN { printf "%.1f", s * 1e9 }')" >>"$out.linux"
echo "figure kosched_event_list_${list_events}_kb $list_kb" >>"$out.linux"
rm -rf "$list_dir"

echo "== Linux: KOSCHED_LIBRARY=$build/libkosched.so.2 /usr/bin/python3 $root/bench/python_get_event.py"
KOSCHED_LIBRARY=$build/libkosched.so.2 PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$root/bench/python_get_event.py" |
    tee -a "$build/bench.log" | grep -o 'figure .*' >>"$out.linux"

# The host agent under many due events (its own figures, with their verdicts).
echo "== Linux: $build/bench/kosched_firing_bench (KOSCHED_BENCH_FIRING_SECONDS=${KOSCHED_BENCH_FIRING_SECONDS:-20})"
firing_short=0
"$build/bench/kosched_firing_bench" | tee "$build/firing.log" || firing_short=1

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
    # The write calls again, with a host window owned by a second Wine process.
    echo "== Wine: wine $buildwin/bin/kosched_bench_host.exe & wine $buildwin/bin/kosched_bench.exe --with-host"
    wine "$buildwin/bin/kosched_bench_host.exe" 3600 >"$buildwin/bench_host.log" 2>&1 &
    host_pid=$!
    wine "$buildwin/bin/kosched_bench.exe" --min-time "$min_time" --repetitions "$repetitions" --with-host |
        tr -d '\r' | tee -a "$buildwin/bench.log"
    kill "$host_pid" 2>/dev/null || true
    grep -o 'figure .*' "$buildwin/bench.log" >"$out.wine"
    stop_wine
fi

echo
echo "== Figures ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs, $(uname -sr))"
grep -E ': (met|SHORT)\)$' "$build/firing.log" || true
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
    function verdict(ok, text) {
        short += !ok
        printf "%s: %s)\n", text, ok ? "met" : "SHORT"
    }
    function faster(k, lo, hi, note) {
        if (!(k in linux) || !(k in wine) || linux[k] <= 0) {
            printf "%s Wine/Linux: a figure is missing\n", k
            if (lo > 0) short++
            return
        }
        r = wine[k] / linux[k]
        paren = ""
        if (note != "")
            paren = " (" note ")"
        digits = 1
        if (r < 1)
            digits = 3
        label = sprintf("%s Wine/Linux%s: %." digits "fx", k, paren, r)
        if (lo == 0) { print label; return }
        stretch = ""
        if (r >= hi)
            stretch = ": stretch met"
        verdict(r >= lo, sprintf("%s (target >= %dx, stretch %dx%s", label, lo, hi, stretch))
    }
    END {
        short = 0
        printf "%-30s %14s %14s %10s\n", "call", "Linux store", "Wine registry", "Wine/Linux"
        for (i = 1; i <= n; i++) {
            k = order[i]
            if (k ~ /_kb$/ || k ~ /_ratio$/)
                continue
            w = (k in wine) ? wine[k] : ""
            r = (w != "" && linux[k] > 0) ? sprintf("%.1fx", w / linux[k]) : "-"
            printf "%-30s %14s %14s %10s\n", k, show(linux[k]), show(w), r
        }
        print ""
        # Wine time over the embedded store time: at least lo (stretch hi).
        faster("KoSchedSetEvent_host", 20, 30, "with the host running")
        faster("KoSchedGetEvent", 100, 200, "")
        faster("KoSchedSetEvent", 0, 0, "no host, for comparison")
        faster("KoSchedScheduleDeleteEvent_host", 0, 0, "with the host, for comparison")
        for (i = 1; i <= 2; i++) {
            size = i == 1 ? 1000 : 8000
            k = "KoSchedEnumEvents_" size
            if (!(k in linux)) { printf "%s: a figure is missing\n", k; short++; continue }
            per = linux[k] / size / 1e3
            verdict(per <= 8, sprintf("KoSchedEnumEvents over %d events: %.1f us per event (target <= 8 us", size, per))
        }
        if (("KoSchedEnumEvents_1000" in linux) && ("KoSchedEnumEvents_8000" in linux)) {
            e = linux["KoSchedEnumEvents_8000"] / linux["KoSchedEnumEvents_1000"]
            extra = ""
            if (("KoSchedEnumEvents_1000" in wine) && ("KoSchedEnumEvents_8000" in wine))
                extra = sprintf("; Wine %.2f", wine["KoSchedEnumEvents_8000"] / wine["KoSchedEnumEvents_1000"])
            verdict(e <= 9, sprintf("KoSchedEnumEvents 8000/1000: %.2f%s (target <= 9", e, extra))
        }
        if (("KoSchedSetEvent_p50" in linux) && ("KoSchedSetEvent_max" in linux)) {
            p50 = linux["KoSchedSetEvent_p50"]
            r = linux["KoSchedSetEvent_max"] / p50
            noise = ""
            if ("Noise_max_over_p50_ratio" in linux)
                noise = sprintf("; the machine alone, the same measure of arithmetic as long: %.1f x", linux["Noise_max_over_p50_ratio"])
            verdict(r <= 5, sprintf("slowest of 10,000 KoSchedSetEvent (the median of 3 runs): p50 %s, p99 %s, max %s = %.1f x p50%s (target <= 5",
                                    show(p50), show(linux["KoSchedSetEvent_p99"]), show(linux["KoSchedSetEvent_max"]), r, noise))
        } else {
            print "slowest of 10,000 KoSchedSetEvent: a figure is missing"; short++
        }
        k = "kosched_event_list_100000"
        if (k in linux) {
            s = linux[k] / 1e9
            verdict(s < 1, sprintf("kosched event list, 100,000 events: %.2f s, peak %.0f MB (target < 1 s",
                                   s, linux[k "_kb"] / 1024))
        } else {
            print "kosched event list, 100,000 events: a figure is missing"; short++
        }
        if (("Python_get_event" in linux) && ("KoSchedGetEvent" in linux) && ("Python_call_overhead" in linux)) {
            c = linux["KoSchedGetEvent"]
            bound = 3 * c + linux["Python_call_overhead"]
            verdict(linux["Python_get_event"] <= bound,
                    sprintf("Python get_event: %s = %.2f x KoSchedGetEvent %s; bare ctypes %s, call overhead %s (target <= 3 x C + overhead = %s",
                            show(linux["Python_get_event"]), linux["Python_get_event"] / c, show(c),
                            show(linux["Python_ctypes_GetEvent"]), show(linux["Python_call_overhead"]), show(bound)))
        } else {
            print "Python get_event: a figure is missing"; short++
        }
        exit (strict == 1 && short > 0) ? 1 : 0
    }' "$out.linux" "$out.wine"
exit "$firing_short"
