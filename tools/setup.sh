#!/usr/bin/env bash
# Installs, by Debian package name, what one purpose needs. It asks apt only when something is
# missing, so a second run costs a few dpkg queries.
#
# usage: tools/setup.sh [PURPOSE]
#   demo     what tools/demo needs: the compiler, CMake and Ninja, pcsc-lite, pcscd and vpcd
#   test     everything (the default): what tools/run-tests and tools/benchmark use
#   windows  what tools/windows-folder needs: CMake, Ninja and mingw-w64
set -euo pipefail

packages=(
    g++ clang libclang-rt-14-dev cmake ninja-build pkg-config clang-format
    googletest libgtest-dev libgmock-dev
    libpcsclite-dev pcscd vsmartcard-vpcd
    # JSON output, header-only, so the Windows cross build uses the same headers.
    nlohmann-json3-dev
    iproute2 util-linux procps strace
    debhelper dpkg-dev lintian mandoc
    # The station's unit checked by systemd-analyze; the CSV read back by Python's csv module;
    # the many-stations rig's MQTT broker and clients.
    systemd python3 mosquitto mosquitto-clients
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 debootstrap tmux
    # The Windows release test: a linker of the MSVC kind, LLVM's archiver (CMake's clang for the
    # MSVC ABI makes its compiler checks as static libraries), and an XML reader for the manifest.
    lld llvm libxml2-utils zip
    # Typing into the focused window: an X server of the tests' own, its layouts (setxkbmap),
    # and the headers that the tests hold the X11 keyboard's declarations against (the program
    # loads libX11 and libXtst at run time and is built without them).
    xvfb x11-xkb-utils libx11-dev libxtst-dev
)

# The program, the virtual card and the waiter, built without the tests, and the private PC/SC
# stack that tools/pcsc-rig starts (ip, unshare and pgrep come from the last three).
demo_packages=(
    g++ cmake ninja-build pkg-config libpcsclite-dev nlohmann-json3-dev
    pcscd vsmartcard-vpcd iproute2 util-linux procps
)

# The cross-build without the tests, its release folder and zip.
windows_packages=(
    cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nlohmann-json3-dev zip
)

usage() {
    sed -n '5,8p' "$0" | sed 's/^# //' >&2
    exit 2
}

[ $# -le 1 ] || usage
case ${1:-test} in
    demo) packages=("${demo_packages[@]}") ;;
    test) ;;
    windows) packages=("${windows_packages[@]}") ;;
    *) usage ;;
esac

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    if [ "$status" != "install ok installed" ]; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
