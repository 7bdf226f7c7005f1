#!/usr/bin/env bash
# Builds and runs every test: the Linux suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows DLL's suite under
# Wine, and the fuzz targets for a bounded time. Each part is a script of its
# own beside this one; set KOSCHED_SKIP="asan wine fuzz" to leave parts out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip=" ${KOSCHED_SKIP:-} "
failed=0
run_part() {
    local name=$1 script=$here/$2
    [[ $skip == *" $name "* ]] && { echo "== $name: skipped"; return; }
    [[ -x $script ]] || return 0
    echo "== $name"
    if ! "$script"; then
        echo "== $name: FAILED"
        failed=1
    fi
}
run_part linux test-linux.sh
run_part asan test-asan.sh
run_part wine test-windows.sh
run_part fuzz fuzz.sh
exit $failed
