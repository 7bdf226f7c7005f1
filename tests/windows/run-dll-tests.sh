#!/usr/bin/env bash
# run-dll-tests.sh EMULATOR PROGRAM SEAM_TESTS - runs the behaviour tests built
# against KoSched.dll, leaving out the tests listed in SEAM_TESTS (those that
# planned something through a seam in the test build's run, which the shipped
# DLL cannot do).
set -euo pipefail
emulator=$1
program=$2
list=$3
[[ -f $list ]] || { echo "missing $list: the test build's run makes it"; exit 1; }
filter=$(paste -sd: "$list")
echo "left out: the tests that planned something through a seam in the test build's run ($(grep -c . "$list" || true) listed)"
exec "$emulator" "$program" ${filter:+"--gtest_filter=-$filter"}
