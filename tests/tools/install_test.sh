#!/usr/bin/env bash
# Installs the build into a temporary prefix with cmake --install, then builds
# and runs a small consumer against the installed copy twice: once found with
# find_package(KoSched), once with pkg-config. Also runs the installed kosched.
# Arguments: the build directory, the consumer's source directory, and ON when
# the build uses the sanitizers (the consumer then needs them too).
set -euo pipefail
build=$1
consumer=$2
sanitize=${3:-OFF}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kosched-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export KOSCHED_REGISTRY=$tmp/registry.db
export KOSCHED_RUNTIME_DIR=$tmp/run
flags=""
if [[ $sanitize == ON ]]; then
    flags="-fsanitize=address,undefined"
fi

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
for f in include/kosched/KoSched.h include/kosched/kosched_types.h include/kosched/kosched_registry.h \
         include/kosched/kosched_window.h lib/pkgconfig/kosched.pc lib/cmake/KoSched/KoSchedConfig.cmake \
         lib/cmake/KoSched/KoSchedConfigVersion.cmake lib/cmake/KoSched/KoSchedTargets.cmake bin/kosched \
         include/kosched/kosched_schedule.h lib/systemd/user/kosched-host.service; do
    [[ -e $tmp/prefix/$f ]] || { echo "not installed: $f"; exit 1; }
done
ls "$tmp"/prefix/lib/libkosched.so* >/dev/null
# The unit starts the installed agent.
grep -qx "ExecStart=$tmp/prefix/bin/kosched host" "$tmp/prefix/lib/systemd/user/kosched-host.service"
grep -qx "Type=notify" "$tmp/prefix/lib/systemd/user/kosched-host.service"

# find_package(KoSched)
cmake -S "$consumer" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$tmp/configure.log"
cmake --build "$tmp/build" >"$tmp/build.log"
out=$("$tmp/build/consumer")
echo "$out"
[[ $out == "consumer: Consumer App 1 (store $KOSCHED_REGISTRY)" ]]

# pkg-config
rm -f "$KOSCHED_REGISTRY"
export PKG_CONFIG_PATH=$tmp/prefix/lib/pkgconfig
[[ $(pkg-config --modversion kosched) == 2.* ]]
# shellcheck disable=SC2046
cc $flags -o "$tmp/consumer-pc" "$consumer/main.c" $(pkg-config --cflags --libs kosched) \
   -Wl,-rpath,"$(pkg-config --variable=libdir kosched)"
out=$("$tmp/consumer-pc")
echo "$out"
[[ $out == "consumer: Consumer App 1 (store $KOSCHED_REGISTRY)" ]]

# The installed command line finds the installed library and the same store.
"$tmp/prefix/bin/kosched" app list | grep -q '^Consumer '
echo "install test passed"
