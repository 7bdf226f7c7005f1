#!/usr/bin/env bash
# Installs the build into a temporary prefix with cmake --install, checks the
# installed layout (the build's own library directory, lib/ or a multiarch one
# such as lib/x86_64-linux-gnu), that no installed binary carries an RPATH or
# the path of the source or build tree, then builds and runs the consumers of
# tests/tools/consumer against the installed copy: found with
# find_package(KoSched) (C, C++, and C with X11's names), and with pkg-config
# (C, and the X11 one as C and as C++).
# Also runs the installed kosched, and its bash completion.
# Arguments: the build directory, the consumer's source directory, ON when the
# build uses the sanitizers (the consumers then need them too), the build's
# CMAKE_INSTALL_LIBDIR, and the source directory.
set -euo pipefail
build=$1
consumer=$2
sanitize=${3:-OFF}
libdir=${4:-lib}
source=${5:-}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kosched-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
export KOSCHED_REGISTRY=$tmp/registry.db
export KOSCHED_RUNTIME_DIR=$tmp/run
flags=""
if [[ $sanitize == ON ]]; then
    flags="-fsanitize=address,undefined"
fi
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
for f in include/kosched/KoSched.h include/kosched/kosched_types.h include/kosched/kosched_registry.h \
         include/kosched/kosched_window.h include/kosched/kosched_names_push.h \
         include/kosched/kosched_names_pop.h "$libdir"/pkgconfig/kosched.pc \
         "$libdir"/cmake/KoSched/KoSchedConfig.cmake "$libdir"/cmake/KoSched/KoSchedConfigVersion.cmake \
         "$libdir"/cmake/KoSched/KoSchedTargets.cmake "$libdir"/libkosched.so "$libdir"/libkosched.so.2 \
         bin/kosched share/doc/kosched/LICENSE include/kosched/kosched_schedule.h \
         lib/systemd/user/kosched-host.service lib/systemd/system/kosched-host.service share/man/man1/kosched.1 share/man/man1/kosched-app.1 \
         share/man/man1/kosched-event.1 share/man/man1/kosched-menu.1 share/man/man1/kosched-host.1 \
         share/man/man1/kosched-schedule.1 share/man/man3/KoSchedCreateApp.3 share/man/man3/KoSchedRefreshTessary.3 \
         share/doc/kosched/cli.md share/doc/kosched/protocol.md share/doc/kosched/store.md share/doc/kosched/packaging.md \
         share/bash-completion/completions/kosched share/zsh/vendor-completions/_kosched \
         share/fish/vendor_completions.d/kosched.fish; do
    [[ -e $prefix/$f ]] || fail "not installed: $f (installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' '))"
done

# The unit starts the installed agent.
grep -qx "ExecStart=$prefix/bin/kosched host" "$prefix/lib/systemd/user/kosched-host.service" ||
    fail "the systemd unit does not start $prefix/bin/kosched host"
grep -qx "Type=notify" "$prefix/lib/systemd/user/kosched-host.service" || fail "the systemd unit is not Type=notify"
unit=$prefix/lib/systemd/user/kosched-host.service
for line in 'ExecReload=/bin/kill -HUP $MAINPID' 'ConditionUser=!@system' \
            'Documentation=man:kosched-host(1) man:kosched(1)'; do
    grep -qxF "$line" "$unit" || fail "the systemd unit has no line $line"
done
grep -qx "Environment=KOSCHED_SCOPE=user" "$prefix/lib/systemd/user/kosched-host.service" ||
    fail "the user unit does not serve the user's own store in root's session"
# The system unit starts the system agent, on the machine store, as root.
grep -qx "ExecStart=$prefix/bin/kosched --system host --no-tray" "$prefix/lib/systemd/system/kosched-host.service" ||
    fail "the system unit does not start $prefix/bin/kosched --system host --no-tray"
grep -qx "Type=notify" "$prefix/lib/systemd/system/kosched-host.service" || fail "the system unit is not Type=notify"
grep -qx "WantedBy=multi-user.target" "$prefix/lib/systemd/system/kosched-host.service" ||
    fail "the system unit is not wanted by multi-user.target"

# Nothing that depends on where the tree was built. (A sanitizer build's
# diagnostics name each source file by its full path: it is never shipped.)
for f in bin/kosched "$libdir"/libkosched.so.2; do
    if readelf -dW "$prefix/$f" | grep -E '\((RPATH|RUNPATH)\)'; then
        fail "$f carries an RPATH"
    fi
    for dir in "$source" "$(cd "$build" && pwd)"; do
        [[ -z $dir || $sanitize == ON ]] && continue
        if grep -qaF "$dir" "$prefix/$f"; then
            fail "$f contains the path $dir"
        fi
    done
done

# find_package(KoSched)
cmake -S "$consumer" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$tmp/configure.log"
cmake --build "$tmp/build" >"$tmp/build.log"
out=$("$tmp/build/consumer")
echo "$out"
[[ $out == "consumer: Consumer App 1 (store $KOSCHED_REGISTRY)" ]] || fail "consumer printed \"$out\""
out=$("$tmp/build/consumer_cxx")
echo "$out"
[[ $out == "consumer++: Nightly backup 2" ]] || fail "consumer_cxx printed \"$out\""
out=$("$tmp/build/x11_consumer")
echo "$out"
[[ $out == "x11 consumer: X11 App (BOOL is X11's)" ]] || fail "x11_consumer printed \"$out\""

# pkg-config
rm -f "$KOSCHED_REGISTRY" "$KOSCHED_REGISTRY"-wal "$KOSCHED_REGISTRY"-shm
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion kosched) == 2.* ]] || fail "pkg-config --modversion kosched: $(pkg-config --modversion kosched)"
[[ $(pkg-config --variable=libdir kosched) == "$prefix/$libdir" ]] ||
    fail "kosched.pc names libdir $(pkg-config --variable=libdir kosched), installed in $prefix/$libdir"
rpath=-Wl,-rpath,$(pkg-config --variable=libdir kosched)
# shellcheck disable=SC2046
cc $flags -o "$tmp/consumer-pc" "$consumer/main.c" $(pkg-config --cflags --libs kosched) "$rpath"
out=$("$tmp/consumer-pc")
echo "$out"
[[ $out == "consumer: Consumer App 1 (store $KOSCHED_REGISTRY)" ]] || fail "consumer (pkg-config) printed \"$out\""
# shellcheck disable=SC2046
cc $flags -std=c99 -Wall -Wextra -Werror -o "$tmp/x11-c" "$consumer/x11.c" $(pkg-config --cflags --libs kosched) "$rpath"
# shellcheck disable=SC2046
c++ $flags -x c++ -std=c++17 -Wall -Wextra -Werror -o "$tmp/x11-cxx" "$consumer/x11.c" -x none \
    $(pkg-config --cflags --libs kosched) "$rpath"
for program in x11-c x11-cxx; do
    out=$("$tmp/$program")
    [[ $out == "x11 consumer: X11 App (BOOL is X11's)" ]] || fail "$program printed \"$out\""
done
echo "x11 consumer: built and run as C and as C++"

# The installed command line, on the installed library (no RPATH: found
# through the library path, as for any prefix outside the system's).
export LD_LIBRARY_PATH=$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
version=$("$prefix/bin/kosched" --version)
[[ $version == "kosched $(pkg-config --modversion kosched)" ]] || fail "kosched --version printed \"$version\""
"$prefix/bin/kosched" app list | grep -q '^Consumer ' || fail "the installed kosched does not list Consumer"
echo "$version: lists the consumers' applications"
# The installed bash completion runs the installed kosched.
completed=$(PATH=$prefix/bin:$PATH bash -c 'source "$1"; COMP_WORDS=(kosched app show Con); COMP_CWORD=3
_kosched; printf "%s\n" "${COMPREPLY[@]}"' - "$prefix/share/bash-completion/completions/kosched")
[[ $completed == *Consumer* ]] || fail "the installed bash completion gave \"$completed\" for kosched app show Con"
echo "bash completion: kosched app show Con -> $(echo $completed)"
echo "install test passed"
