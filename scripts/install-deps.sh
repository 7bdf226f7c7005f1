#!/usr/bin/env bash
# Installs every Debian package that building and testing KoSched needs: the
# Linux toolchain and libraries, the X11 headers of the X11 consumer test, the
# Debian packaging tools and Python of the packages and ctypes tests (with
# dh-python for python3-kosched, pytest and mypy for the Python package's
# tests, and locales, whose locale sources the CP1252 test builds a locale
# from in its own directory), time and
# valgrind for scripts/bench.sh and profiling, groff and man-db to check the
# manual pages, bash-completion, zsh and fish to run the shell completions,
# sd-bus and a D-Bus daemon for the host agent and its tray, the time zone
# database for the zones of --at and their tests, a desktop tray under Xvfb for
# the tray's screenshot check (gtk-sni-tray-standalone, xwd, xdotool), clang for
# the fuzz targets and the style checks (clang-format, clang-tidy), the mingw-w64
# i686 cross toolchain and Wine for the Windows DLL. Runs as root, or through
# sudo.
set -euo pipefail
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
packages=(
    build-essential cmake pkg-config git
    libsqlite3-dev sqlite3 libgtest-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev
    libsystemd-dev dbus-daemon tzdata
    x11proto-dev libx11-dev
    dpkg-dev debhelper lintian python3 time valgrind
    dh-python python3-pytest mypy locales
    groff-base man-db bash-completion zsh fish
    xvfb x11-apps xdotool haskell-gtk-sni-tray-utils
    clang libclang-rt-14-dev clang-format clang-tidy
    g++-mingw-w64-i686 wine wine32:i386
)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}"
