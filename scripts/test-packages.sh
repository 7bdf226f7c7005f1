#!/usr/bin/env bash
# The Debian packages as a user meets them: builds libkosched2, libkosched-dev,
# kosched and python3-kosched with dpkg-buildpackage from a copy of the tree (their tests left
# out, DEB_BUILD_OPTIONS=nocheck: the other parts run them), checks them with
# lintian (no errors; warnings are shown), installs them into this machine with
# apt-get, and uses the installed library: the consumers of tests/tools/consumer
# in C through pkg-config and in C++ through find_package(KoSched), Python's
# ctypes loading /usr/lib/<multiarch>/libkosched.so.2 with no preload, the
# installed Python module kosched (the tour of docs/python.md, mypy --strict
# over a program that uses it, the package's pytest tests), the installed
# kosched with its manual pages (section 3 too) and bash completion, the
# documentation in /usr/share/doc/kosched, and an example package that
# registers an application for the machine in its postinst, run by the system
# agent and listed by a second user. Then removes the packages again. Ends with CTest's summary
# line, so that scripts/test.sh counts the checks.
#
#   KOSCHED_BUILD_PACKAGES  work directory (default build/packages)
# Needs root or sudo (apt-get install and purge).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${KOSCHED_BUILD_PACKAGES:-$root/build/packages}")
jobs=$(nproc)
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
packages=(libkosched2 libkosched-dev kosched python3-kosched)

passed=0
failed=0
summary() {
    local total=$((passed + failed)) percent=0
    [[ $total -gt 0 ]] && percent=$((100 * passed / total))
    echo
    echo "$percent% tests passed, $failed tests failed out of $total"
    [[ $failed -eq 0 ]]
    exit
}
# check NAME COMMAND...: runs the command, its output kept in a log and shown
# when it fails.
check() {
    local name=$1 log
    shift
    log=$(mktemp)
    if "$@" >"$log" 2>&1; then
        echo "ok: $name"
        passed=$((passed + 1))
        rm -f "$log"
        return 0
    fi
    echo "FAILED: $name"
    tail -n 40 "$log" | sed 's/^/    /'
    failed=$((failed + 1))
    rm -f "$log"
    return 1
}

for tool in dpkg-buildpackage dh lintian apt-get pkg-config cmake cc /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAILED: missing $tool (scripts/install-deps.sh installs it)"
        failed=$((failed + 1))
        summary
    fi
done

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
libdir=/usr/lib/$multiarch
src=$work/kosched-$version

# --- build ---------------------------------------------------------------------
copy_tree() {
    rm -rf "$work"
    mkdir -p "$src"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$root" ls-files -z --cached --others --exclude-standard |
            (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$src"
    else
        tar -C "$root" --exclude=./build -cf - . | tar -xf - -C "$src"
    fi
}
build_packages() {
    cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b
}
check "copy of the tree in $src" copy_tree || summary
echo "-- dpkg-buildpackage -us -uc -b in $src (log: $work/build.log)"
if ! (build_packages >"$work/build.log" 2>&1); then
    echo "FAILED: dpkg-buildpackage"
    tail -n 40 "$work/build.log" | sed 's/^/    /'
    failed=$((failed + 1))
    summary
fi
debs=()
for p in "${packages[@]}"; do
    p_arch=$arch
    [[ $p == python3-* ]] && p_arch=all
    debs+=("$work/${p}_${version}_$p_arch.deb")
done
check "dpkg-buildpackage made ${packages[*]}" ls "${debs[@]}" || summary

# lintian: errors fail, every tag is shown.
lintian_log=$work/lintian.log
lintian --fail-on error "$work/kosched_${version}_$arch.changes" >"$lintian_log" 2>&1
lintian_status=$?
grep -E '^[EWIXP]: ' "$lintian_log" | sed 's/^/    lintian: /'
check "lintian: no errors" test "$lintian_status" -eq 0
# Every program has its manual page, and the pages read without warnings.
lintian_manpages() {
    ! grep -E '^[EW]: kosched.*: (no-manual-page|manpage-)' "$lintian_log"
}
check "lintian: no missing manual page, no manual page warning" lintian_manpages

# --- installed into the machine -------------------------------------------------
# One run at a time on a machine: the packages are the system's.
lock=/run/lock/kosched-packages.lock
[[ -w ${lock%/*} ]] || lock=/tmp/kosched-packages.lock
exec 9>"$lock"
flock 9
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=300 "$@"; }
remove_packages() { apt_get purge "${packages[@]}" >"$work/remove.log" 2>&1; }
installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${packages[@]}"; do
    if installed "$p"; then
        echo "-- $p is installed already (an interrupted run?): removing it first"
        remove_packages
        break
    fi
done
trap 'remove_packages' EXIT
check "apt-get install ${packages[*]}" apt_get install --no-install-recommends "${debs[@]}" || summary

store=$work/store
rm -rf "$store"
mkdir -p "$store"
export KOSCHED_REGISTRY=$store/registry.db
export KOSCHED_RUNTIME_DIR=$store/run
unset PKG_CONFIG_PATH LD_LIBRARY_PATH LD_PRELOAD CMAKE_PREFIX_PATH
consumer=$root/tests/tools/consumer

installed_layout() {
    local f
    for f in "$libdir/libkosched.so.2" "$libdir/libkosched.so" "$libdir/pkgconfig/kosched.pc" \
             "$libdir/cmake/KoSched/KoSchedConfig.cmake" /usr/include/kosched/KoSched.h /usr/bin/kosched; do
        [[ -e $f ]] || { echo "missing: $f"; return 1; }
    done
    for p in "${packages[@]}"; do
        grep -q '^Copyright: 2026 The KoSched developers$' "/usr/share/doc/$p/copyright" &&
            grep -q '^License: Expat$' "/usr/share/doc/$p/copyright" ||
            { echo "no licence in /usr/share/doc/$p/copyright"; return 1; }
    done
}
check "installed files in $libdir, /usr/include/kosched, /usr/bin; the licence in every package" installed_layout

# A program uses the system's library, not one from a build tree.
uses_installed_library() {
    local resolved
    resolved=$(ldd "$1" | awk '$1 == "libkosched.so.2" { print $3 }')
    [[ -n $resolved && $(realpath "$resolved") == $(realpath "$libdir/libkosched.so.2") ]] ||
        { ldd "$1"; echo "$1 does not load $libdir/libkosched.so.2"; return 1; }
}
expect_output() {
    local expected=$1 out
    shift
    out=$("$@") || { echo "$out"; return 1; }
    echo "$out"
    [[ $out == "$expected" ]] || { echo "expected: $expected"; return 1; }
}

pkgconfig_consumers() {
    [[ $(pkg-config --modversion kosched) == "${version%%-*}" ]] || { pkg-config --modversion kosched; return 1; }
    # shellcheck disable=SC2046
    cc -Wall -Wextra -Werror -o "$work/consumer-c" "$consumer/main.c" $(pkg-config --cflags --libs kosched) &&
        cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-x11" "$consumer/x11.c" $(pkg-config --cflags --libs kosched) &&
        uses_installed_library "$work/consumer-c" &&
        expect_output "consumer: Consumer App 1 (store $KOSCHED_REGISTRY)" "$work/consumer-c" &&
        expect_output "x11 consumer: X11 App (BOOL is X11's)" "$work/consumer-x11"
}
check "C through pkg-config: consumer and X11 consumer" pkgconfig_consumers

cmake_consumers() {
    rm -rf "${store:?}"/*
    cmake -S "$consumer" -B "$work/consumer-cmake" >"$work/consumer-cmake.log" &&
        cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" &&
        grep -q "KoSched_DIR:PATH=$libdir/cmake/KoSched" "$work/consumer-cmake/CMakeCache.txt" &&
        uses_installed_library "$work/consumer-cmake/consumer_cxx" &&
        expect_output "consumer++: Nightly backup 1" "$work/consumer-cmake/consumer_cxx"
}
check "C++ through find_package(KoSched)" cmake_consumers

python_ctypes() {
    /usr/bin/python3 - "$libdir/libkosched.so.2" <<'PYTHON'
import ctypes, os, sys
path = sys.argv[1]
assert "LD_PRELOAD" not in os.environ, "LD_PRELOAD is set"
lib = ctypes.CDLL(path)
lib.KsRegistryPath.restype = ctypes.c_char_p
lib.KoSchedDeleteApp.argtypes = [ctypes.c_char_p]
lib.KoSchedDeleteApp.restype = ctypes.c_uint32
Proc = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t)
lib.KoSchedEnumApps.argtypes = [Proc, ctypes.c_size_t]
lib.KoSchedEnumApps.restype = ctypes.c_uint32
names = []
def each(name, params, context):
    names.append(name.decode())
    return 0
status = lib.KoSchedEnumApps(Proc(each), 0)
store = lib.KsRegistryPath().decode()
missing = lib.KoSchedDeleteApp(b"NoSuchApp")
with open("/proc/self/maps") as maps:
    loaded = sorted({line.split()[-1] for line in maps if "libkosched" in line})
print(f"ctypes: {loaded}, store {store}, KoSchedEnumApps {status} {names}, KoSchedDeleteApp(NoSuchApp) {missing}")
assert loaded == [os.path.realpath(path)], loaded
assert store == os.environ["KOSCHED_REGISTRY"], store
assert status == 0 and "ConsumerCxx" in names, (status, names)
assert missing == 2, missing
PYTHON
}
check "Python ctypes loads $libdir/libkosched.so.2 (no preload) and calls it" python_ctypes

# The installed module, as `import kosched` finds it with no PYTHONPATH and no
# user site (python3 -I): its files, the library it loads, the tour of
# docs/python.md, and a typed program that uses it under mypy --strict.
python_module() {
    local dist=/usr/lib/python3/dist-packages/kosched
    [[ -e $dist/__init__.py && -e $dist/py.typed ]] || { echo "missing: $dist"; return 1; }
    [[ $(dpkg -S "$dist/__init__.py") == "python3-kosched: $dist/__init__.py" ]] || { dpkg -S "$dist/__init__.py"; return 1; }
    expect_output "$dist/__init__.py $(realpath "$libdir/libkosched.so.2") $KOSCHED_REGISTRY" /usr/bin/python3 -I -c \
        'import kosched; print(kosched.__file__, kosched.library_path(), kosched.registry_path())' &&
        /usr/bin/python3 -I -c 'import kosched; print(kosched.apps())' &&
        (cd "$work" && TMPDIR=$store /usr/bin/python3 -I "$root/tests/python/tour.py" "$root/docs/python.md") &&
        cat >"$work/typed_user.py" <<'PYTHON' &&
import kosched
from kosched import App, Schedule, ScheduleType, ScheduleUnits


def names() -> list[str]:
    return [name for name, app in kosched.apps() if isinstance(app, App)]


every_hour: Schedule = Schedule(ScheduleType.Interval, ScheduleUnits.Hours, 1)
print(names(), kosched.next_fire_time(every_hour) is not None)
PYTHON
        (cd "$work" && /usr/bin/python3 -I -m mypy --strict --cache-dir "$work/mypy-cache" typed_user.py) &&
        /usr/bin/python3 -I "$work/typed_user.py"
}
check "the installed Python module kosched: the tour of docs/python.md, mypy --strict over a user" python_module

# The package's pytest tests against the installed module and library: no
# PYTHONPATH, no KOSCHED_LIBRARY, the installed kosched as the command line.
python_tests() {
    (cd "$work" && KOSCHED_CLI=/usr/bin/kosched PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1 \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider --rootdir "$root/tests/python" "$root/tests/python" \
        -W error::pytest.PytestUnhandledThreadExceptionWarning)
}
check "pytest tests/python against the installed module" python_tests

installed_kosched() {
    expect_output "kosched ${version%%-*}" /usr/bin/kosched --version &&
        uses_installed_library /usr/bin/kosched &&
        /usr/bin/kosched app list | tee /dev/stderr | grep -q '^ConsumerCxx '
}
check "the installed kosched: --version, app list" installed_kosched

# The manual pages and the shells' completions, where man and the shells look.
installed_help() {
    local page f completed
    for page in kosched kosched-app kosched-event kosched-menu kosched-schedule kosched-host; do
        [[ $(man -w "$page") == /usr/share/man/man1/$page.1.gz ]] || { echo "man -w $page: $(man -w "$page")"; return 1; }
        [[ -z $(MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null) ]] || { man --warnings "$page" >/dev/null; return 1; }
    done
    for f in /usr/share/bash-completion/completions/kosched /usr/share/zsh/vendor-completions/_kosched \
             /usr/share/fish/vendor_completions.d/kosched.fish; do
        [[ -e $f ]] || { echo "missing: $f"; return 1; }
        [[ $(dpkg -S "$f") == "kosched: $f" ]] || { dpkg -S "$f"; return 1; }
    done
    # The library's functions, section 3, in libkosched-dev.
    for page in KoSchedCreateApp KoSchedGetEvent KoSchedRefreshTessary; do
        f=$(man -w 3 "$page") || { echo "man -w 3 $page: none"; return 1; }
        [[ $f == /usr/share/man/man3/$page.3.gz && $(dpkg -S "$f") == "libkosched-dev:$arch: $f" ]] ||
            { echo "man -w 3 $page: $f ($(dpkg -S "$f"))"; return 1; }
        [[ -z $(MANWIDTH=80 man --warnings 3 "$page" 2>&1 >/dev/null) ]] || { man --warnings 3 "$page" >/dev/null; return 1; }
    done
    [[ $(ls /usr/share/man/man3/KoSched*.3.gz | wc -l) -eq 18 ]] || { ls /usr/share/man/man3/KoSched*; return 1; }
    completed=$(bash -c 'source /usr/share/bash-completion/completions/kosched
COMP_WORDS=(kosched app show Con); COMP_CWORD=3; _kosched; printf "%s\n" "${COMPREPLY[@]}"')
    echo "bash: kosched app show Con -> $completed"
    [[ $completed == ConsumerCxx ]]
}
check "the installed manual pages (man kosched, kosched-app, ...) and bash, zsh, fish completions" installed_help

# The documentation of docs/, in the command's package (dh_compress may have
# compressed the larger pages).
installed_docs() {
    local name f
    for name in $(cd "$root/docs" && ls *.md | sed 's/\.md$//'); do
        f=/usr/share/doc/kosched/$name.md
        [[ -e $f ]] || f=$f.gz
        [[ -e $f && $(dpkg -S "$f") == "kosched: $f" ]] || { echo "missing: /usr/share/doc/kosched/$name.md"; return 1; }
    done
    # Read whole (grep -q would end the pipe early, and pipefail count it).
    [[ $(zcat -f /usr/share/doc/kosched/cli.md* | head -1) == "# kosched: the command line" ]]
}
check "docs/*.md in /usr/share/doc/kosched" installed_docs

# --- an application registered for the machine by a package ----------------------
# kosched makes the machine store's directory and enables the system agent's
# unit. A small package registers an application with an event and a menu item
# in its postinst (as root: the machine store) and removes it in its prerm; the
# system agent, started as root as its unit starts it (there is no systemd as
# process 1 here), runs the event; a second user lists it; purged, it is gone.
example=$work/example
machine_env=(env -u KOSCHED_REGISTRY -u KOSCHED_RUNTIME_DIR -u KOSCHED_SCOPE)
system_agent=""
example_user=kstestpkg$$
machine_cleanup() {
    [[ -n $system_agent ]] && kill "$system_agent" 2>/dev/null && wait "$system_agent" 2>/dev/null
    system_agent=""
    installed kosched-example && "${machine_env[@]}" DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y purge \
        kosched-example >/dev/null 2>&1
    $sudo userdel "$example_user" >/dev/null 2>&1
    true
}
trap 'machine_cleanup; remove_packages' EXIT

machine_store_made() {
    [[ -d /var/lib/kosched && $(stat -c %a:%U /var/lib/kosched) == 755:root ]] || { ls -ld /var/lib/kosched; return 1; }
    [[ -e /lib/systemd/system/kosched-host.service && -e /usr/lib/systemd/user/kosched-host.service ]] &&
        grep -qx 'ExecStart=/usr/bin/kosched --system host --no-tray' /lib/systemd/system/kosched-host.service &&
        [[ -L /etc/systemd/system/multi-user.target.wants/kosched-host.service ]] ||
        { ls -l /etc/systemd/system/multi-user.target.wants/ /lib/systemd/system/kosched-host.service; return 1; }
}
check "kosched made /var/lib/kosched (0755, root's), ships the system unit beside the user unit and enables it" \
    machine_store_made

build_example() {
    rm -rf "$example"
    mkdir -p "$example/pkg/DEBIAN"
    cat >"$example/pkg/DEBIAN/control" <<CONTROL
Package: kosched-example
Version: 1.0
Architecture: all
Maintainer: The KoSched developers <kosched-devel@example.org>
Depends: kosched
Description: an application registered with the KoSched system agent
 Registers an application with an event and a menu item for the machine.
CONTROL
    cat >"$example/pkg/DEBIAN/postinst" <<POSTINST
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
    # An upgrade replaces the registration; the run history stays.
    kosched app delete ExampleApp >/dev/null 2>&1 || true
    kosched app create ExampleApp --app-name "Example" --display 1
    kosched event create ExampleApp Hello --every 1d --execute 'id -u >> $example/ran'
    kosched menu create ExampleApp Open --cmd 'echo open'
fi
POSTINST
    cat >"$example/pkg/DEBIAN/prerm" <<PRERM
#!/bin/sh
set -e
if [ "\$1" = remove ] || [ "\$1" = purge ]; then
    kosched app delete ExampleApp || true
fi
PRERM
    chmod 755 "$example/pkg/DEBIAN/postinst" "$example/pkg/DEBIAN/prerm"
    dpkg-deb --root-owner-group --build "$example/pkg" "$example/kosched-example.deb"
}
check "an example package whose postinst registers an application (kosched-example)" build_example

start_system_agent() {
    # What the unit gives it: /run/kosched (0755) and root's environment.
    $sudo install -d -m 0755 /run/kosched
    "${machine_env[@]}" $sudo /usr/bin/kosched --system host --no-tray >"$example/agent.log" 2>&1 &
    system_agent=$!
    for _ in $(seq 100); do
        grep -q 'waiting for refreshes' "$example/agent.log" && return 0
        sleep 0.1
    done
    cat "$example/agent.log"
    return 1
}
check "the system agent runs as root on the machine store, in /run/kosched" start_system_agent

example_installed() {
    "${machine_env[@]}" DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y -o DPkg::Lock::Timeout=300 install \
        "$example/kosched-example.deb" || return 1
    for _ in $(seq 100); do
        [[ $(cat "$example/ran" 2>/dev/null) == 0 ]] && return 0
        sleep 0.1
    done
    cat "$example/agent.log"
    return 1
}
check "installed, kosched-example's event runs in the system agent, as root" example_installed

as_second_user() {
    (cd / && $sudo runuser -u "$example_user" -- "${machine_env[@]}" HOME=/nonexistent /usr/bin/kosched "$@")
}
second_user_lists() {
    $sudo useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$example_user" ||
        return 1
    as_second_user --system event list | tee /dev/stderr | grep -q '^ExampleApp  *Hello ' &&
        as_second_user --system menu list ExampleApp | grep -q 'echo open' &&
        as_second_user --system host status --json | grep -q '/var/lib/kosched/registry.db' &&
        ! as_second_user --system app delete ExampleApp
}
check "a second user lists the machine store's event and menu item, reads the agent's status, cannot delete" \
    second_user_lists

example_purged() {
    "${machine_env[@]}" DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y purge kosched-example || return 1
    ! as_second_user --system app list | grep -q ExampleApp &&
        grep -q 'refresh' "$example/agent.log"
}
check "purged, kosched-example's application is gone, and the system agent heard of it" example_purged
machine_cleanup

# --- removed again ----------------------------------------------------------------
trap - EXIT
removed() {
    remove_packages || { cat "$work/remove.log"; return 1; }
    ! installed "${packages[@]}" && [[ ! -e $libdir/libkosched.so.2 && ! -e /usr/bin/kosched &&
        ! -e /usr/lib/python3/dist-packages/kosched && ! -e /var/lib/kosched ]]
}
check "apt-get purge ${packages[*]}: nothing left, the machine store neither" removed
$sudo rm -rf /run/kosched
rm -rf "$store"
summary
