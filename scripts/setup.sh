#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for KoSched, builds it, and runs the main job:
# a host agent and a sample registration on the embedded store. Then lists the
# demo's applications from Python, with the package of python/ over the build
# (PYTHONPATH=python, as the README says).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${KOSCHED_BUILD:-$root/build/linux}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOSCHED_WERROR=ON
cmake --build "$build" -j"$(nproc)"
demo=${KOSCHED_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kosched-demo-XXXXXX")}
KOSCHED_DEMO_DIR=$demo KOSCHED_BUILD=$build "$root/scripts/demo.sh"
echo
echo "== Python: PYTHONPATH=$root/python python3 -c \"import kosched; print(kosched.apps())\" (the demo's store)"
KOSCHED_REGISTRY=$demo/registry.db KOSCHED_RUNTIME_DIR=$demo/run KOSCHED_LIBRARY=$build/libkosched.so.2 \
    PYTHONPATH=$root/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c "import kosched; print(kosched.apps())"
echo "(export PYTHONPATH=$root/python to import kosched from the tree; docs/python.md has the tour)"
