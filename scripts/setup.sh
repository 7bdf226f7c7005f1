#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for KoSched, builds it, and runs the main job:
# a host agent and a sample registration on the embedded store.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${KOSCHED_BUILD:-$root/build/linux}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOSCHED_WERROR=ON
cmake --build "$build" -j"$(nproc)"
KOSCHED_BUILD=$build "$root/scripts/demo.sh"
