#!/usr/bin/env bash
# The Windows DLL: cross-builds KoSched.dll and its tests with mingw-w64 i686
# (the presets "windows"), then runs, in a fresh Wine prefix with the null
# graphics driver (no display needed), one CTest entry per test case: the API
# and core tests against the test build, the API tests that need no seam
# against KoSched.dll (dll.*), the Windows platform tests, the client program
# that loads KoSched.dll, and the check of the DLL's export and import tables.
# Builds into $KOSCHED_BUILD_WIN (default build/windows); exits non-zero when
# anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${KOSCHED_BUILD_WIN:-$root/build/windows}")
jobs=$(nproc)

for tool in i686-w64-mingw32-g++-posix wine wineserver; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh installs it)"; exit 1; }
done

cd "$root"
cmake --preset windows -B "$build" -DKOSCHED_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

# A prefix of its own, made afresh for every run: its registry is the tests'
# HKEY_LOCAL_MACHINE, written as the prefix's own user.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# One locale whatever the machine's: Wine takes the ANSI code page (1252) from it.
export LC_ALL=C.UTF-8
# No Mono or Gecko installer prompts; no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
stop_wine
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
echo "-- creating the Wine prefix $WINEPREFIX"
timeout 300 wineboot -i >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
wineserver -w
touch "$WINEPREFIX/.kosched-ready"
# One wineserver for the whole run, so that each test case's wine does not
# start and stop its own (about 2 s a case), and the prefix's services started
# once here, with their output going nowhere: a service that a test case's wine
# started would keep that test's output pipe, and CTest would wait for it.
wineserver -p </dev/null >/dev/null 2>&1
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true

log=$build/ctest.log
status=0
# Every test's output in the log; here CTest's summary, its time per label and
# the failed tests.
ctest --preset windows --test-dir "$build" -V 2>&1 | tr -d '\r' >"$log" || true
grep -q '^100% tests passed' "$log" || status=1
sed -n '/tests passed\|tests failed/,$p' "$log"
if [[ $status -ne 0 ]]; then
    echo "-- failed test cases (full log: $log):"
    grep -E '^[0-9]+: \[  FAILED  \] [^ ]+$|^[0-9]+: FAILED' "$log" | sort -u || true
fi
exit $status
