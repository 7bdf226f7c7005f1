#!/usr/bin/env bash
# The host agent's tray as a person sees it: under Xvfb, a desktop tray from
# Debian's packages (gtk-sni-tray-standalone, with its own StatusNotifierWatcher)
# on a private session bus, and `kosched host` beside it. Screenshots of the
# screen (xwd) are searched for the agent's icon, an orange face: none before
# the agent starts, the icon while it runs, none after it stopped; between them
# the mouse (xdotool) opens the menu from the icon and clicks a menu item, whose
# command must run, and opens an event's submenu before and while it runs:
# "Run now" is drawn enabled, then disabled. The run, aborted, failed: the tray
# draws the attention icon, a red face, until the menu is opened. The
# screenshots with the menu open are kept as $build/tray-screenshot.png and
# $build/tray-running.png, the attention icon as $build/tray-failed.png.
# Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD:-$root/build/linux}
face=e65c00      # the colour of the icon's face
attention=d01010 # and of its face when a run failed
passed=0
failed=0
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }
finish() {
    echo "$passed passed, $failed failed"
    [[ $failed -eq 0 ]]
    exit
}

for tool in Xvfb xwd xdotool gtk-sni-tray-standalone dbus-daemon python3; do
    if ! command -v "$tool" >/dev/null; then
        fail "$tool is not installed (scripts/install-deps.sh installs it)"
        finish
    fi
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$build" -j"$(nproc)" --target kosched_cli >/dev/null || { fail "building kosched"; finish; }
kosched=$build/tools/kosched

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for a file to hold a line matching a pattern.
wait_for() {
    local file=$1 pattern=$2 i
    for ((i = 0; i < 300; i++)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# The number of pixels of the icon's face on the screen now.
face_pixels() {
    xwd -root -silent -display "$DISPLAY" >"$work/shot.xwd" &&
        python3 "$root/scripts/xwd-pixels.py" "$work/shot.xwd" "${colour:-$face}" ${1:+"$1"}
}

Xvfb -displayfd 3 -screen 0 640x200x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
dbus-daemon --session --nofork --print-address=3 3>"$work/address" >"$work/dbus.log" 2>&1 &
pids+=($!)
if ! wait_for "$work/display" . || ! wait_for "$work/address" unix; then
    fail "Xvfb and dbus-daemon start"
    finish
fi
export DISPLAY=:$(head -1 "$work/display")
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/address")
export KOSCHED_REGISTRY=$work/registry.db KOSCHED_RUNTIME_DIR=$work/run
unset XDG_RUNTIME_DIR
mkdir -m 700 "$work/run"

gtk-sni-tray-standalone --watcher --top --beginning --size 48 >"$work/tray.log" 2>&1 &
pids+=($!)
# The tray is up once it owns the watcher's name.
for ((i = 0; i < 300; i++)); do
    busctl --address="$DBUS_SESSION_BUS_ADDRESS" status org.kde.StatusNotifierWatcher >/dev/null 2>&1 && break
    sleep 0.1
done
sleep 1
before=$(face_pixels)
if [[ ${before:-x} == 0 ]]; then pass "the tray shows no icon of ours before the agent starts"; else
    fail "before the agent starts: $before pixels of the icon's colour"; fi

"$kosched" app create Demo --app-name "KoSched demo" --display 1 --base-path "$work" >/dev/null
"$kosched" menu create Demo Open --cmd "touch clicked" >/dev/null
"$kosched" app create Work --display 2 >/dev/null
"$kosched" event create Work Long --at 2031-01-01T00:00 --every 1d --execute "sleep 60" >/dev/null
"$kosched" host >"$work/host.log" 2>&1 &
host=$!
pids+=($host)
if wait_for "$work/host.log" "registered with the StatusNotifierWatcher"; then
    pass "the agent's item registers with the tray's watcher"
else
    fail "the agent's item registers with the tray's watcher"; cat "$work/host.log"
fi
shown=0
for ((i = 0; i < 60; i++)); do
    shown=$(face_pixels "$work/shot.png")
    [[ ${shown:-0} -ge 200 ]] && break
    sleep 0.5
done
if [[ ${shown:-0} -ge 200 ]]; then
    pass "the agent's icon is on the screen ($shown pixels)"
else
    fail "the agent's icon is on the screen (${shown:-no} pixels of its colour)"; cat "$work/tray.log"
fi

# The menus are white boxes below the bar (48 pixels high): the first one
# holds the application, the second, right of it, its menu item.
menu_box() {
    xwd -root -silent -display "$DISPLAY" >"$work/menu.xwd" &&
        python3 "$root/scripts/xwd-pixels.py" "$work/menu.xwd" ffffff --box "$1" 48
}
xdotool mousemove 24 24 click 1
box=
for ((i = 0; i < 20 && ${#box} == 0; i++)); do sleep 0.5; box=$(menu_box 0); done
if [[ -n $box ]]; then
    pass "a click on the icon opens the menu ($box)"
    read -r x0 y0 x1 _ <<<"$box"
    xdotool mousemove $(((x0 + x1) / 2)) $((y0 + 14)) click 1
    sub=
    for ((i = 0; i < 20 && ${#sub} == 0; i++)); do sleep 0.5; sub=$(menu_box $((x1 + 1))); done
    python3 "$root/scripts/xwd-pixels.py" "$work/menu.xwd" "$face" "$build/tray-screenshot.png" >/dev/null
    if [[ -n $sub ]]; then
        read -r sx0 sy0 sx1 sy1 <<<"$sub"
        xdotool mousemove $(((sx0 + sx1) / 2)) $(((sy0 + sy1) / 2)) click 1
    fi
    for ((i = 0; i < 100; i++)); do [[ -e $work/clicked ]] && break; sleep 0.1; done
    if [[ -e $work/clicked ]]; then
        pass "a click on the application's menu item runs its command ($build/tray-screenshot.png)"
    else
        fail "a click on the application's menu item runs its command (submenu: ${sub:-none})"; cat "$work/host.log"
    fi
else
    fail "a click on the icon opens the menu"; cat "$work/tray.log"
fi

# The rows of text of the menu right of X, "Y0 Y1 DARKEST" each, top to
# bottom, into $rows; the menu's box into bx0 by0 bx1 by1.
menu_rows() {
    local b
    rows=
    b=$(menu_box "$1")
    [[ -n $b ]] || return
    read -r bx0 by0 bx1 by1 <<<"$b"
    rows=$(python3 "$root/scripts/xwd-pixels.py" "$work/menu.xwd" ffffff --rows $((bx0 + 1)) $((by0 + 1)) \
        $((bx1 - 1)) $((by1 - 1)))
}
# Waits for the menu right of X to show, as menu_rows.
wait_rows() {
    local i
    for ((i = 0; i < 20; i++)); do
        sleep 0.5
        menu_rows "$1"
        [[ -n $rows ]] && return
    done
}
# Opens the menu, Work's submenu and its event's submenu; leaves the rows of
# the event's submenu in $rows.
event_rows() {
    local -a r
    xdotool mousemove 24 24 click 1
    wait_rows 0
    r=($(sed -n 2p <<<"$rows")) # Work, below KoSched demo
    [[ ${#r[@]} -eq 3 ]] || { rows=; return; }
    xdotool mousemove $((bx0 + 20)) $(((r[0] + r[1]) / 2)) click 1
    wait_rows $((bx1 + 1))
    r=($(sed -n 1p <<<"$rows")) # Long
    [[ ${#r[@]} -eq 3 ]] || { rows=; return; }
    xdotool mousemove $((bx0 + 20)) $(((r[0] + r[1]) / 2)) click 1
    wait_rows $((bx1 + 1))
}
close_menus() {
    local i
    for ((i = 0; i < 3; i++)); do xdotool key Escape; sleep 0.2; done
}
# "Next: ..." and "Run now" before the run; "Next: ...", "Running", "Run now",
# "Abort" while it runs. The rows' darkest pixels tell text drawn enabled
# (dark) from text drawn disabled (light, as "Next: ..." always is).
event_rows
idle=$rows
close_menus
"$kosched" event run Work Long >/dev/null
wait_for "$work/host.log" 'started execute of Work\\Long'
sleep 0.5
event_rows
busy=$rows
python3 "$root/scripts/xwd-pixels.py" "$work/menu.xwd" "$face" "$build/tray-running.png" >/dev/null
close_menus
"$kosched" event abort Work Long >/dev/null
read -r _ _ next_dark <<<"$(sed -n 1p <<<"$idle")"
read -r _ _ idle_dark <<<"$(sed -n 2p <<<"$idle")"
read -r _ _ busy_dark <<<"$(sed -n 3p <<<"$busy")"
if [[ $(wc -l <<<"$idle") -eq 2 && $(wc -l <<<"$busy") -eq 4 && ${idle_dark:-255} -lt $((${next_dark:-0} - 40)) ]]; then
    pass "before the run the event's submenu draws \"Run now\" enabled (darkest $idle_dark, \"Next\" $next_dark)"
else
    fail "before the run the event's submenu draws \"Run now\" enabled (rows: $(tr '\n' ',' <<<"$idle"))"
fi
if [[ $(wc -l <<<"$busy") -eq 4 && ${busy_dark:-0} -gt $((${idle_dark:-255} + 40)) ]]; then
    pass "while the event runs the tray draws \"Run now\" disabled (darkest $busy_dark; $build/tray-running.png)"
else
    fail "while the event runs the tray draws \"Run now\" disabled (rows: $(tr '\n' ',' <<<"$busy"))"
    cat "$work/host.log"
fi

# The aborted run ended by a signal: a failed run, which the item's status
# shows (NeedsAttention, the attention icon) until the menu is opened.
wait_for "$work/host.log" 'finished execute of Work\\Long: signal'
red=0
for ((i = 0; i < 60; i++)); do
    red=$(colour=$attention face_pixels "$build/tray-failed.png")
    [[ ${red:-0} -ge 200 ]] && break
    sleep 0.5
done
if [[ ${red:-0} -ge 200 ]]; then
    pass "after a failed run the tray draws the attention icon ($red pixels; $build/tray-failed.png)"
else
    fail "after a failed run the tray draws the attention icon (${red:-no} pixels of its colour)"
    cat "$work/host.log"
fi
xdotool mousemove 24 24 click 1
back=0
for ((i = 0; i < 60; i++)); do
    back=$(face_pixels)
    [[ ${back:-0} -ge 200 ]] && break
    sleep 0.5
done
close_menus
if [[ ${back:-0} -ge 200 ]]; then pass "opening the menu brings the usual icon back ($back pixels)"; else
    fail "opening the menu brings the usual icon back (${back:-no} pixels of its colour)"; fi

kill "$host"
wait "$host" 2>/dev/null
gone=1
for ((i = 0; i < 60; i++)); do
    gone=$(($(face_pixels) + $(colour=$attention face_pixels)))
    [[ ${gone:-1} -eq 0 ]] && break
    sleep 0.5
done
if [[ ${gone:-1} -eq 0 ]]; then pass "the icon goes when the agent stops"; else
    fail "the icon goes when the agent stops ($gone pixels left)"; fi
finish
