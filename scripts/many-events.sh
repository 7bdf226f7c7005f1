#!/usr/bin/env bash
# many-events.sh STORE [N] - makes a store of N events (default 100,000) in ten
# applications, for measuring listings: one event is created with kosched, its
# exported keys are copied under N names into one .reg file, and that file is
# imported in one transaction. KOSCHED (default build/linux/tools/kosched)
# names the binary; with KOSCHED_IMPORT_TIME=FILE the import runs under
# /usr/bin/time, which writes its seconds and peak memory (KB) to FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kosched=${KOSCHED:-$root/build/linux/tools/kosched}
store=$1
count=${2:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KOSCHED_REGISTRY=$work/seed.db KOSCHED_RUNTIME_DIR=$work/run
"$kosched" app create Demo --app-name "Demo App" >/dev/null
"$kosched" event create Demo E --every 2h --display-name "Nightly backup" --execute "backup --all" \
    --description "a backup of everything" --event-type Public >/dev/null
"$kosched" export "$work/seed.reg" >/dev/null
# The export's blocks (one key each, separated by a blank line): header, root,
# application, Events, the event, its default schedule.
awk -v count="$count" '
    # s with the first "from" replaced by "to" (plain text, no patterns).
    function put(s, from, to,    at) {
        at = index(s, from)
        return substr(s, 1, at - 1) to substr(s, at + length(from))
    }
    BEGIN { RS = "\r\n\r\n"; ORS = "\r\n\r\n" }
    { block[NR] = $0 }
    END {
        print block[1]; print block[2]
        per = int(count / 10)
        for (a = 0; a < 10; a++) {
            app = sprintf("App%02d", a)
            print put(block[3], "\\Demo]", "\\" app "]")
            print put(block[4], "\\Demo\\", "\\" app "\\")
            for (i = 0; i < per; i++) {
                name = sprintf("\\%s\\Events\\Event%06d", app, i)
                print put(block[5], "\\Demo\\Events\\E]", name "]")
                print put(block[6], "\\Demo\\Events\\E\\", name "\\")
            }
        }
    }' "$work/seed.reg" >"$work/many.reg"
if [[ -n ${KOSCHED_IMPORT_TIME:-} ]]; then
    echo "$(stat -c %s "$work/many.reg") bytes: /usr/bin/time -f '%e %M' $kosched import --no-refresh many.reg"
    KOSCHED_REGISTRY=$store /usr/bin/time -f '%e %M' -o "$KOSCHED_IMPORT_TIME" \
        "$kosched" import --no-refresh "$work/many.reg"
else
    KOSCHED_REGISTRY=$store "$kosched" import --no-refresh "$work/many.reg"
fi
