#!/usr/bin/env bash
# wineprefix.sh PREFIX - makes the Wine prefix the Windows tests run in when it
# is not there yet: its registry is the tests' HKEY_LOCAL_MACHINE, the null
# graphics driver needs no display. scripts/test-windows.sh makes it afresh
# before every run; this lets `ctest --preset windows -R NAME` run on its own.
set -euo pipefail
export WINEPREFIX=$1
export WINEDEBUG=-all
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [[ -f $WINEPREFIX/system.reg && -f $WINEPREFIX/.kosched-ready ]]; then
    echo "ok: $WINEPREFIX is there"
    exit 0
fi
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
echo "-- creating the Wine prefix $WINEPREFIX"
timeout 300 wineboot -i >"$WINEPREFIX/../wineboot.log" 2>&1 || { cat "$WINEPREFIX/../wineboot.log"; exit 1; }
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
wineserver -w
touch "$WINEPREFIX/.kosched-ready"
echo "ok: made $WINEPREFIX"
