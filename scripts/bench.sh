#!/usr/bin/env bash
# The figures of the product, measured in one run on this machine: the Linux
# benchmarks (bench/, Google Benchmark, the embedded SQLite store) and the same
# calls on KoSched.dll under Wine (bench/windows), then every figure with its
# target and whether it is met:
#   - KoSchedGetEvent: at least 200 times faster than Wine;
#   - KoSchedSetEvent with the host running (on Linux the real `kosched host`
#     in another process over 1,000 events, none of them ever due; under Wine
#     a host window of bench/windows/host in a second Wine process): at least
#     30 times faster than Wine; the same while the agent fires 1,000 events;
#     both ratios are taken in turns, five rounds (Linux, then Wine, each
#     figure in a program run of its own), the median printed with all five;
#   - KoSchedEnumEvents: at most 5 us per event over 8,000 events, and 8,000
#     events at most 9 times as long as 1,000;
#   - `kosched event list` over 100,000 events in under 0.5 s (its peak
#     memory printed too);
#   - the slowest of 10,000 KoSchedSetEvent calls with the agent running (also
#     across its checkpoints) at most 5 times the median (p50, p99 and max;
#     three runs of 10,000, the run of the median max/p50 counts); beside it
#     the same without an agent, from a log just started over, and the same
#     measure of plain arithmetic, the machine's noise.
#   - the host agent under 1,000 events due every second (bench/bench_firing.cpp):
#     the share of due firings that ran, the due-to-start delay, its CPU per
#     firing, and how fast `host status` and a refresh are answered meanwhile;
#   - the host agent over 100,000 events (bench/bench_host_scale.cpp, the real
#     `kosched host --no-tray` on a store of its own, nothing due): its first
#     load (which creates every "CurrentSchedule") in under 1 s, a reload in
#     under 0.5 s, its RSS after them under 64 MB;
#   - `kosched import` of a .reg file of 100,000 events (scripts/many-events.sh,
#     95 MB) into a fresh store in under 2 s and under 64 MB peak memory;
#   - the Python package's get_event (bench/python_get_event.py) within 3 times
#     the C call's time (KoSchedGetEvent above) plus the interpreter's call
#     overhead (two ctypes calls of a function that does nothing).
# For every figure taken with the agent the bench prints what the agent did
# meanwhile: its reloads, its firings, the starts of the store's log over.
#
#   KOSCHED_BENCH_QUICK=1   short runs (0.1 s per figure, one repetition, two rounds)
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
    min_time=0.1 repetitions=1 rounds=2
else
    min_time=0.5 repetitions=3 rounds=5
fi
out=$build/figures
mkdir -p "$build"
: >"$out.linux"
: >"$out.wine"
: >"$out.pairs"

echo "== Linux: build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOSCHED_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kosched kosched_bench kosched_cli kosched_firing_bench \
    kosched_host_scale_bench >/dev/null
kosched=$build/tools/kosched
echo "== Linux: KOSCHED_BENCH_HOST=$kosched $build/bench/kosched_bench --benchmark_min_time=$min_time --benchmark_repetitions=$repetitions"
KOSCHED_BENCH_HOST=$kosched "$build/bench/kosched_bench" --benchmark_min_time="$min_time" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true --benchmark_color=false |
    tee "$build/bench.log"
grep -o 'figure .*' "$build/bench.log" >"$out.linux"
grep '^agent ' "$build/bench.log" >>"$out.linux" || true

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

# The import of 100,000 events into a fresh store.
import_dir=$build/import-store
rm -rf "$import_dir"
mkdir -p "$import_dir"
echo "== Linux: KOSCHED=$kosched KOSCHED_IMPORT_TIME=... scripts/many-events.sh STORE $list_events"
KOSCHED=$kosched KOSCHED_IMPORT_TIME=$import_dir/time \
    "$root/scripts/many-events.sh" "$import_dir/registry.db" "$list_events"
read -r import_seconds import_kb <"$import_dir/time"
echo "imported $list_events events in $import_seconds s, peak memory $import_kb KB (/usr/bin/time)"
echo "figure kosched_import_$list_events $(awk -v s="$import_seconds" 'BEGIN { printf "%.1f", s * 1e9 }')" >>"$out.linux"
echo "figure kosched_import_${list_events}_kb $import_kb" >>"$out.linux"
rm -rf "$import_dir"

# The host agent over 100,000 events.
echo "== Linux: $build/bench/kosched_host_scale_bench $list_events"
"$build/bench/kosched_host_scale_bench" "$list_events" | tee "$build/host_scale.log"
grep -E '^(figure|agent) ' "$build/host_scale.log" >>"$out.linux"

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
    grep -o 'figure .*' "$buildwin/bench.log" >"$out.wine"

    # The ratios in turns: each figure of each side in a program run of its
    # own, Linux then Wine, round after round (the host window keeps running).
    echo "== In turns: $rounds rounds of KoSchedGetEvent and KoSchedSetEvent_host, Linux then Wine"
    linux_pair() { # FIGURE [host]
        local filter="^BM_$1\$" host=
        [[ $1 == *_host ]] && { filter="^BM_$1/"; host=$kosched; }
        KOSCHED_BENCH_HOST=$host KOSCHED_BENCH_LATENCIES=0 KOSCHED_BENCH_FIRING=0 "$build/bench/kosched_bench" \
            --benchmark_filter="$filter" --benchmark_min_time="$min_time" --benchmark_repetitions=1 \
            --benchmark_color=false >"$build/pair.log" 2>&1 || { cat "$build/pair.log"; exit 1; }
        grep '^agent ' "$build/pair.log" | sed "s/^agent /agent_round /" >>"$out.linux" || true
        awk -v f="$1" '$1 == "figure" && $2 == f { print $3 }' "$build/pair.log"
    }
    wine_pair() { # FIGURE
        local extra=()
        [[ $1 == *_host ]] && extra=(--with-host)
        wine "$buildwin/bin/kosched_bench.exe" --min-time "$min_time" --repetitions 1 --only "$1" "${extra[@]}" |
            tr -d '\r' | awk -v f="$1" '$1 == "figure" && $2 == f { print $3 }'
    }
    for ((round = 1; round <= rounds; round++)); do
        for figure in KoSchedGetEvent KoSchedSetEvent_host; do
            l=$(linux_pair "$figure") || l=
            w=$(wine_pair "$figure") || w=
            echo "round $round: $figure Linux ${l:-?} ns, Wine ${w:-?} ns"
            echo "pair $figure $round ${l:-0} ${w:-0}" >>"$out.pairs"
        done
    done
    kill "$host_pid" 2>/dev/null || true
    stop_wine
fi

echo
echo "== Figures ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg))"
grep -E ': (met|SHORT)\)$' "$build/firing.log" || true
awk -v strict="${KOSCHED_BENCH_STRICT:-0}" '
    FNR == 1 { file++ }
    file == 1 && $1 == "figure" { linux[$2] = $3; order[++n] = $2 }
    file == 1 && $1 == "agent" { agent[$2] = sprintf("%d reloads, %d firings, %s", $3, $4, starts($5)) }
    file == 1 && $1 == "agent_round" {
        rounds_reloads[$2] += $3; rounds_firings[$2] += $4
        if ($5 < 0 || rounds_restarts[$2] < 0) rounds_restarts[$2] = -1; else rounds_restarts[$2] += $5
    }
    file == 2 && $1 == "figure" { wine[$2] = $3 }
    file == 3 && $1 == "pair" { pairs[$2] = pairs[$2] " " $3; pl[$2, $3] = $4; pw[$2, $3] = $5; count[$2]++ }
    # A count of -1: the -wal file was cut to nothing meanwhile, so its
    # starts cannot be told from its header.
    function starts(n) {
        return n < 0 ? "the log cut to nothing meanwhile (its starts not counted)" : sprintf("the log started over %d times", n)
    }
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
    function sort_numbers(a, k,    i, j, t) {
        for (i = 2; i <= k; i++)
            for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    # The ratios of pair k in turns (Wine over Linux, or Wine over the Linux
    # figure other when given): the median of the rounds, all rounds listed.
    function in_turns(k, lo, label, other,    r, i, list, med, ratios, wines, ok) {
        if (!(k in count)) {
            if (other != "" && (other in linux) && (k in wine) && linux[other] > 0) {
                r = wine[k] / linux[other]
                verdict(r >= lo, sprintf("%s: Wine %s / Linux %s = %.1fx, one run each (target >= %dx", label,
                                         show(wine[k]), show(linux[other]), r, lo))
                return
            }
            printf "%s: a figure is missing\n", label; short++; return
        }
        list = ""
        for (i = 1; i <= count[k]; i++) {
            wines[i] = pw[k, i]
            if (other == "")
                ratios[i] = pl[k, i] > 0 ? pw[k, i] / pl[k, i] : 0
            else
                ratios[i] = (other in linux) && linux[other] > 0 ? pw[k, i] / linux[other] : 0
            list = list sprintf("%s%.1fx", i > 1 ? ", " : "", ratios[i])
        }
        sort_numbers(ratios, count[k])
        med = ratios[int((count[k] + 1) / 2)]
        verdict(med >= lo, sprintf("%s: median %.1fx of %d rounds in turns (%s) (target >= %dx", label, med,
                                   count[k], list, lo))
    }
    END {
        short = 0
        printf "%-36s %14s %14s %10s\n", "call (one run)", "Linux store", "Wine registry", "Wine/Linux"
        for (i = 1; i <= n; i++) {
            k = order[i]
            if (k ~ /_kb$/ || k ~ /_ratio$/)
                continue
            w = (k in wine) ? wine[k] : ""
            r = (w != "" && linux[k] > 0) ? sprintf("%.1fx", w / linux[k]) : "-"
            printf "%-36s %14s %14s %10s\n", k, show(linux[k]), show(w), r
        }
        for (k in count) {
            printf "in turns, %s:", k
            for (i = 1; i <= count[k]; i++)
                printf " round %d Linux %s Wine %s;", i, show(pl[k, i]), show(pw[k, i])
            printf "\n"
        }
        print ""
        in_turns("KoSchedGetEvent", 200, "KoSchedGetEvent Wine/Linux", "")
        in_turns("KoSchedSetEvent_host", 30, "KoSchedSetEvent_host Wine/Linux (the agent running, nothing due)", "")
        if ("KoSchedSetEvent_host" in rounds_firings)
            printf "  the agent during those rounds: %d reloads, %d firings, %s\n",
                rounds_reloads["KoSchedSetEvent_host"], rounds_firings["KoSchedSetEvent_host"],
                starts(rounds_restarts["KoSchedSetEvent_host"])
        if ("KoSchedSetEvent_host" in agent)
            printf "  the agent during the one run of KoSchedSetEvent_host above: %s\n", agent["KoSchedSetEvent_host"]
        in_turns("KoSchedSetEvent_host", 30, "KoSchedSetEvent while the agent fires 1,000 events, Wine (with its host)/Linux",
                 "KoSchedSetEvent_host_firing")
        if ("KoSchedSetEvent_host_firing" in agent)
            printf "  the agent meanwhile: %s\n", agent["KoSchedSetEvent_host_firing"]
        if (("KoSchedSetEvent" in linux) && ("KoSchedSetEvent" in wine))
            printf "KoSchedSetEvent Wine/Linux (no host, for comparison, one run): %.1fx\n", wine["KoSchedSetEvent"] / linux["KoSchedSetEvent"]
        if (("KoSchedScheduleDeleteEvent_host" in linux) && ("KoSchedScheduleDeleteEvent_host" in wine))
            printf "KoSchedScheduleDeleteEvent_host Wine/Linux (with the host, for comparison, one run): %.1fx\n",
                wine["KoSchedScheduleDeleteEvent_host"] / linux["KoSchedScheduleDeleteEvent_host"]
        for (i = 1; i <= 2; i++) {
            size = i == 1 ? 1000 : 8000
            k = "KoSchedEnumEvents_" size
            if (!(k in linux)) { printf "%s: a figure is missing\n", k; short++; continue }
            per = linux[k] / size / 1e3
            if (size == 8000)
                verdict(per <= 5, sprintf("KoSchedEnumEvents over %d events: %.2f us per event (target <= 5 us", size, per))
            else
                printf "KoSchedEnumEvents over %d events: %.2f us per event\n", size, per
        }
        if (("KoSchedEnumEvents_1000" in linux) && ("KoSchedEnumEvents_8000" in linux)) {
            e = linux["KoSchedEnumEvents_8000"] / linux["KoSchedEnumEvents_1000"]
            extra = ""
            if (("KoSchedEnumEvents_1000" in wine) && ("KoSchedEnumEvents_8000" in wine))
                extra = sprintf("; Wine %.2f", wine["KoSchedEnumEvents_8000"] / wine["KoSchedEnumEvents_1000"])
            verdict(e <= 9, sprintf("KoSchedEnumEvents 8000/1000: %.2f%s (target <= 9", e, extra))
        }
        k = "kosched_event_list_100000"
        if (k in linux) {
            s = linux[k] / 1e9
            verdict(s < 0.5, sprintf("kosched event list, 100,000 events: %.2f s, peak %.0f MB (target < 0.5 s",
                                     s, linux[k "_kb"] / 1024))
        } else {
            print "kosched event list, 100,000 events: a figure is missing"; short++
        }
        noise = ""
        if ("Noise_max_over_p50_ratio" in linux)
            noise = sprintf("; the machine alone, the same measure of arithmetic as long: %.1f x", linux["Noise_max_over_p50_ratio"])
        if (("KoSchedSetEvent_host_p50" in linux) && ("KoSchedSetEvent_host_max" in linux)) {
            p50 = linux["KoSchedSetEvent_host_p50"]
            r = linux["KoSchedSetEvent_host_max"] / p50
            verdict(r <= 5, sprintf("slowest of 10,000 KoSchedSetEvent with the agent running (the median of 3 runs): p50 %s, p99 %s, max %s = %.1f x p50%s (target <= 5",
                                    show(p50), show(linux["KoSchedSetEvent_host_p99"]), show(linux["KoSchedSetEvent_host_max"]), r, noise))
            if ("KoSchedSetEvent_host_stalls" in agent)
                printf "  the agent during the 3 runs: %s\n", agent["KoSchedSetEvent_host_stalls"]
        } else {
            print "slowest of 10,000 KoSchedSetEvent with the agent running: a figure is missing"; short++
        }
        if (("KoSchedSetEvent_p50" in linux) && ("KoSchedSetEvent_max" in linux)) {
            p50 = linux["KoSchedSetEvent_p50"]
            printf "slowest of 10,000 KoSchedSetEvent without an agent, from a log just started over (for comparison): p50 %s, p99 %s, max %s = %.1f x p50%s\n",
                   show(p50), show(linux["KoSchedSetEvent_p99"]), show(linux["KoSchedSetEvent_max"]), linux["KoSchedSetEvent_max"] / p50, noise
        }
        if (("host_first_load_100000" in linux) && ("host_reload_100000" in linux) && ("host_rss_100000_kb" in linux)) {
            verdict(linux["host_first_load_100000"] < 1e9,
                    sprintf("the agent over 100,000 events: first load (creating every \"CurrentSchedule\") %.2f s (target < 1 s",
                            linux["host_first_load_100000"] / 1e9))
            verdict(linux["host_reload_100000"] < 5e8,
                    sprintf("the agent over 100,000 events: a reload %.2f s, the median of 5 (target < 0.5 s",
                            linux["host_reload_100000"] / 1e9))
            verdict(linux["host_rss_100000_kb"] < 64 * 1024,
                    sprintf("the agent over 100,000 events: RSS %.1f MB a second after the last reload, peak %.1f MB (target < 64 MB",
                            linux["host_rss_100000_kb"] / 1024, linux["host_hwm_100000_kb"] / 1024))
            if ("host_100000" in agent)
                printf "  the agent meanwhile: %s\n", agent["host_100000"]
        } else {
            print "the agent over 100,000 events: a figure is missing"; short += 3
        }
        k = "kosched_import_100000"
        if (k in linux) {
            s = linux[k] / 1e9
            mb = linux[k "_kb"] / 1024
            verdict(s < 2, sprintf("kosched import, 100,000 events (95 MB): %.2f s (target < 2 s", s))
            verdict(mb < 64, sprintf("kosched import, 100,000 events: peak %.1f MB (target < 64 MB", mb))
        } else {
            print "kosched import, 100,000 events: a figure is missing"; short += 2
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
    }' "$out.linux" "$out.wine" "$out.pairs"
exit "$firing_short"
