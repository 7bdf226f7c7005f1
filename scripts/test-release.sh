#!/usr/bin/env bash
# The Linux build in the Release configuration (-O3, no assertions), warnings
# as errors, and its whole test suite (CTest): what a packager or a user who
# builds with -DCMAKE_BUILD_TYPE=Release gets. Like a distribution's build it
# installs into a multiarch library directory (lib/x86_64-linux-gnu), which the
# install test then finds. The presets "release", in $KOSCHED_BUILD_RELEASE
# (default build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOSCHED_BUILD_RELEASE:-$root/build/release}
jobs=$(nproc)
multiarch=$(gcc -print-multiarch)
cd "$root"
cmake --preset release -B "$build" -DKOSCHED_WERROR=ON \
    -DCMAKE_INSTALL_LIBDIR="lib${multiarch:+/$multiarch}" >/dev/null
cmake --build "$build" -j"$jobs"
ctest --preset release --test-dir "$build" -j"$jobs"
