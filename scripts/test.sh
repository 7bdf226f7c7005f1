#!/usr/bin/env bash
# Builds and runs every test: the style checks (clang-format, clang-tidy), the
# Linux suite, the same suite built Release, the Debian packages built,
# installed and used, the Linux suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows DLL's suite
# under Wine, the host agent's tray on a desktop under Xvfb, and the fuzz
# targets for a bounded time. Each part is a script of its own beside this one;
# set KOSCHED_SKIP="style release packages asan wine tray fuzz" to leave parts out.
# Ends with the tests passed and failed over all parts that print CTest's
# summary line or end with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip=" ${KOSCHED_SKIP:-} "
failed_parts=()
passed=0
failed=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_part() {
    local name=$1 script=$here/$2 log=$logs/$1.log
    [[ $skip == *" $name "* ]] && { echo "== $name: skipped"; return; }
    [[ -x $script ]] || return 0
    echo "== $name"
    local start=$SECONDS
    if ! "$script" 2>&1 | tee "$log"; then
        echo "== $name: FAILED"
        failed_parts+=("$name")
    fi
    echo "== $name: $((SECONDS - start)) s"
    # CTest's summary: "NN% tests passed, F tests failed out of N".
    local line total bad
    while read -r line; do
        bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
        passed=$((passed + total - bad))
        failed=$((failed + bad))
    done < <(grep -E 'tests? passed, [0-9]+ tests? failed out of [0-9]+' "$log" || true)
    # A script's own summary: "N passed, N failed".
    while read -r line; do
        passed=$((passed + $(sed -E 's/^([0-9]+) passed, ([0-9]+) failed$/\1/' <<<"$line")))
        failed=$((failed + $(sed -E 's/^([0-9]+) passed, ([0-9]+) failed$/\2/' <<<"$line")))
    done < <(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" || true)
}
run_part style check-style.sh
run_part linux test-linux.sh
run_part release test-release.sh
run_part packages test-packages.sh
run_part asan test-asan.sh
run_part wine test-windows.sh
run_part tray test-tray.sh
run_part fuzz fuzz.sh
if [[ ${#failed_parts[@]} -gt 0 ]]; then
    echo "== failed parts: ${failed_parts[*]}"
    [[ $failed -gt 0 ]] || failed=1
fi
echo "Total: $passed passed, $failed failed"
[[ ${#failed_parts[@]} -eq 0 ]]
