#!/usr/bin/env bash
# Installs, by Debian package name, everything the build and the tests need. It asks apt only
# when something is missing, so a second run costs a few dpkg queries.
set -euo pipefail

packages=(
    g++ clang libclang-rt-14-dev cmake ninja-build pkg-config clang-format
    googletest libgtest-dev libgmock-dev
    libpcsclite-dev pcscd vsmartcard-vpcd
    iproute2 util-linux procps strace
    debhelper dpkg-dev lintian mandoc
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 debootstrap tmux
    # The Windows release test: a linker of the MSVC kind, and an XML reader for the manifest.
    lld libxml2-utils
)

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
