#!/usr/bin/env bash
# The main job: the host agent and a sample registration on the embedded store.
# Starts `kosched host` in the background, registers an application with three
# events and a menu item through `kosched`, watches the agent run them (one
# every 2 seconds), runs one by hand, shows the run history, the agent's status
# and log, exports the tree to a .reg file and prints it, and stops the host.
#
# It uses a store and a runtime directory of its own (a new directory under
# $TMPDIR, kept afterwards so that you can look around), so it neither touches
# your default store nor meets a host agent you already run. Set
# KOSCHED_DEMO_DIR to choose the directory. The build is taken from
# $KOSCHED_BUILD (default build/linux).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD:-$root/build/linux}
kosched=$build/tools/kosched
[[ -x $kosched ]] || { echo "demo: $kosched not found; build first (scripts/setup.sh)" >&2; exit 1; }

demo=${KOSCHED_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kosched-demo-XXXXXX")}
mkdir -p "$demo"
export KOSCHED_REGISTRY=$demo/registry.db
export KOSCHED_RUNTIME_DIR=$demo/run
rm -f "$KOSCHED_REGISTRY" "$KOSCHED_REGISTRY"-wal "$KOSCHED_REGISTRY"-shm

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ kosched'; printf ' %q' "$@"; printf '\n'; "$kosched" "$@"; }

step "store $KOSCHED_REGISTRY, host sockets in $KOSCHED_RUNTIME_DIR"

step "starting the host agent: kosched host"
"$kosched" host >"$demo/host.log" 2>&1 &
host=$!
trap 'kill "$host" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q 'waiting for refreshes' "$demo/host.log" 2>/dev/null && break
    kill -0 "$host" 2>/dev/null || { cat "$demo/host.log"; exit 1; }
    sleep 0.1
done
grep -q 'waiting for refreshes' "$demo/host.log" || { echo "demo: the host did not start" >&2; cat "$demo/host.log"; exit 1; }
cat "$demo/host.log"

step "registering an application, three events and a menu item"
mkdir -p "$demo/app"
show app create DemoApp --app-name "KoSched Demo" --base-path "$demo/app" \
    --menu-text "KoSched Demo" --tool-tip "A sample application" --main-icon demo.ico
show event create DemoApp Backup --display-name "Backup" --description "Copies the documents" \
    --execute 'tar czf backup.tgz -C .. registry.db && echo "backup.tgz: $(wc -c < backup.tgz) bytes"' \
    --event-type Public --every 2h --allow Interval,PresetTime --options TriggerIfMissed
show event create DemoApp Tick --display-name "Tick" --execute 'echo "tick from $KOSCHED_APP\\$KOSCHED_EVENT ($KOSCHED_TRIGGER) at $(date +%T)" | tee -a ticks.log' \
    --every 2s
tomorrow=$(date -d tomorrow +%Y-%m-%dT09:00)
show event create DemoApp Report --display-name "Morning report" \
    --execute 'echo "report for $(date +%F)" > report.txt; cat report.txt' --event-type Private --at "$tomorrow" --every 1d
show menu create DemoApp Open --cmd "xdg-open $demo/app" --icon open.ico

step "the agent runs them: Backup at once (it never ran), Tick every 2 seconds, Report tomorrow at 09:00"
sleep 5

step "what is registered"
show app list
show event list
show menu list DemoApp
show event show DemoApp Report

step "running Report now, by hand, through the agent"
show event run DemoApp Report
sleep 1

step "what ran: the run history (kept beside the store, in registry.history.db)"
show event history DemoApp
show event list
show host status
printf '\n$ cat %s\n' "$demo/app/ticks.log"
cat "$demo/app/ticks.log"

step "asking the host to reload once more"
show refresh
sleep 0.5

step "the host's log"
cat "$demo/host.log"

step "the settings tree as a .reg file"
show export "$demo/tree.reg"
cat "$demo/tree.reg"

step "stopping the host"
kill "$host"
wait "$host" || true
trap - EXIT
tail -n 2 "$demo/host.log"
printf '\nThe demo store stays in %s; look at it with\n  KOSCHED_REGISTRY=%s %s event list\n' \
    "$demo" "$KOSCHED_REGISTRY" "$kosched"
