#!/usr/bin/env bash
# The Debian packages as a user gets them: built from a copy of the tree, checked by lintian,
# unpacked in a scratch root, the library used by a C program through pkg-config and through
# find_package(cardio CONFIG), and the installed program run against the virtual card.
# usage: package_test.sh SOURCE_DIR RUNNER VCARD WAITER
# Exit 77 (skipped) when the machine lacks the packaging tools; with CI=true that fails instead.
set -euo pipefail

source_dir=$1 runner=$2 vcard=$3 waiter=$4
consumer_source=$source_dir/tests/cardio/c_header_test.c
readonly skipped=77

work=$(mktemp -d "${TMPDIR:-/tmp}/nuvar-package.XXXXXXXX")
trap 'rm -rf -- "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The rig cannot run on this machine: what it said, which holds the reason, then the skip.
skip_with() {
    echo "$1"
    exit $skipped
}

for tool in dpkg-buildpackage dh lintian cmake pkg-config cc; do
    if ! command -v "$tool" >/dev/null; then
        if [ "${CI:-}" = true ]; then
            fail "$tool is not installed (tools/setup.sh installs it)"
        fi
        echo "skipped: $tool is not installed (tools/setup.sh installs it)"
        exit $skipped
    fi
done

for tool in systemd-analyze; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (tools/setup.sh installs it)"
done

# The tree as a fresh clone would have it, with what is not committed yet: no build
# directories, nothing that git ignores.
mkdir "$work/src"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && xargs -0 cp --parents -t "$work/src" 2>/dev/null || true)
else
    tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi
[ -f "$work/src/debian/control" ] || fail "the copy of the tree has no debian/control"

# The tests ran in the build that runs this one; the package build leaves them out.
if ! (cd "$work/src" &&
    DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log" >&2
    fail "dpkg-buildpackage failed"
fi
if grep -n 'warning:' "$work/build.log" >&2; then
    fail "the build with the distribution's flags is not warning-free"
fi

version=$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
debs=()
for package in nuvar-read-num libcardio1 libcardio-dev; do
    deb=$work/${package}_${version}_$arch.deb
    [ -f "$deb" ] || fail "no package $package"
    debs+=("$deb")
done

# Errors and warnings fail; information tags may stay.
if ! lintian --fail-on error,warning "${debs[@]}" >"$work/lintian.txt" 2>&1; then
    cat "$work/lintian.txt" >&2
    fail "lintian reports errors or warnings"
fi

# What each package holds.
expect_files() {
    local deb=$1 listing path
    shift
    listing=$(dpkg-deb -c "$deb")
    for path in "$@"; do
        grep -qF " ./$path" <<<"$listing" || fail "$(basename "$deb") lacks /$path"
    done
}
expect_files "${debs[0]}" usr/bin/nuvar-read-num usr/share/man/man1/nuvar-read-num.1.gz \
    lib/systemd/system/nuvar-read-num.service etc/default/nuvar-read-num
expect_files "${debs[1]}" "usr/lib/$multiarch/libcardio.so.1"
expect_files "${debs[2]}" usr/include/cardio/cardio.h "usr/lib/$multiarch/libcardio.so" \
    "usr/lib/$multiarch/pkgconfig/cardio.pc" "usr/lib/$multiarch/cmake/cardio/cardioConfig.cmake" \
    "usr/lib/$multiarch/cmake/cardio/cardioConfigVersion.cmake"
# The symbols file: every exported name with the version that brought it, from the one list.
symbols=$(dpkg-deb -I "${debs[1]}" symbols)
expected_symbols=$(sed -n 's|^ *\(CIO[A-Za-z0-9]*\); */\* *\([0-9.]*\) *\*/$| \1@Base \2|p' \
    "$source_dir/cardio/exports.dynamic" | LC_ALL=C sort)
[ "$(grep '@Base' <<<"$symbols" | LC_ALL=C sort)" = "$expected_symbols" ] ||
    fail "libcardio1's symbols file is not the export list:"$'\n'"$symbols"
recommends=$(dpkg-deb -f "${debs[0]}" Recommends)
[ "$recommends" = pcscd ] || fail "nuvar-read-num recommends '$recommends', not pcscd"
# --type loads libX11 and libXtst at run time: suggested, never a dependency.
suggests=$(dpkg-deb -f "${debs[0]}" Suggests)
[ "$suggests" = libxtst6 ] || fail "nuvar-read-num suggests '$suggests', not libxtst6"

root=$work/root
for deb in "${debs[@]}"; do
    dpkg -x "$deb" "$root"
done

# The station's unit: installed disabled, neither enabled nor started by the package; its
# options file a configuration file of the administrator's. systemd-analyze checks the unit as
# installed beside the system's own units (pcscd.socket among them) and says nothing.
dpkg-deb -e "${debs[0]}" "$work/control"
grep -qx /etc/default/nuvar-read-num "$work/control/conffiles" ||
    fail "/etc/default/nuvar-read-num is not a configuration file"
grep -q 'deb-systemd-helper debian-installed' "$work/control/postinst" ||
    fail "the package's postinst enables the unit"
if grep -q 'deb-systemd-invoke' "$work/control/postinst"; then
    fail "the package's postinst starts the unit"
fi
# (-n: the unit stays the package's, whatever the host has installed)
cp -a -n /lib/systemd/system/. "$root/lib/systemd/system/"
[ -f "$root/lib/systemd/system/pcscd.socket" ] || fail "pcscd.socket is not installed (pcscd)"
verified=$(systemd-analyze verify --man=no --root="$root" \
    /lib/systemd/system/nuvar-read-num.service 2>&1) || fail "systemd-analyze: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify says:"$'\n'"$verified"
libdir=$root/usr/lib/$multiarch
pc_dir=$libdir/pkgconfig

# Installed in /usr, the module's paths are the system's own: nothing but the library.
flags=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags --libs cardio)
[ "$(echo $flags)" = -lcardio ] || fail "pkg-config gives '$flags', not plain -lcardio"

# A C program through pkg-config, with the scratch root standing in for /.
staged_flags=$(PKG_CONFIG_LIBDIR=$pc_dir PKG_CONFIG_SYSROOT_DIR=$root \
    pkg-config --cflags --libs cardio)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -pedantic "$consumer_source" $staged_flags \
    -o "$work/pkg-config-client" || fail "the C program does not build through pkg-config"

# The same program through the CMake package.
if ! { cmake -S "$source_dir/tests/package/consumer" -B "$work/consumer" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCONSUMER_SOURCE="$consumer_source" &&
    cmake --build "$work/consumer"; } >"$work/consumer.log" 2>&1; then
    cat "$work/consumer.log" >&2
    fail "the C program does not build through find_package(cardio CONFIG)"
fi

cat >"$work/t0.conf" <<CONF
atr 3B 02 14 50
answer 00 B2 07 00 00 = 01 05 12 34 56 78 9A 90 00 via61
CONF
rig() {
    TMPDIR=$work "$runner" --vcard "$vcard" --waiter "$waiter" --timeout 60 "$@"
}
expected="reader: Virtual PCD 00 00
reader: Virtual PCD 00 01
protocol: 1 atr bytes: 4
sw: 6107 answer:"
for client in "$work/pkg-config-client" "$work/consumer/consumer"; do
    libraries=$(LD_LIBRARY_PATH=$libdir ldd "$client")
    grep -q "$libdir/libcardio.so.1" <<<"$libraries" ||
        fail "$(basename "$client") does not use the unpacked library"
    status=0
    out=$(LD_LIBRARY_PATH=$libdir rig --card "$work/t0.conf" -- \
        "$client" "Virtual PCD 00 00" 00 B2 07 00 00 2>&1) || status=$?
    [ $status -ne $skipped ] || skip_with "$out"
    [ $status -eq 0 ] && [ "$out" = "$expected" ] ||
        fail "$(basename "$client"): exit $status, output:"$'\n'"$out"
done

# The program's version is the package's.
program_version=$("$root/usr/bin/nuvar-read-num" --version)
[ "$program_version" = "nuvar-read-num $version" ] ||
    fail "the program says '$program_version', the package is $version"

# The installed program reads the demo card.
status=0
out=$(cd "$work" && rig --card "$source_dir/tools/demo-card.conf" -- \
    "$root/usr/bin/nuvar-read-num" "-aVirtual PCD 00 00" 2>&1) || status=$?
[ $status -ne $skipped ] || skip_with "$out"
[ $status -eq 0 ] && [ "$out" = $'\nSerial Number: 0471220935\nNUVAR: NV-DEMO.04A13C5E77108B' ] ||
    fail "installed program: exit $status, output:"$'\n'"$out"

# The station's unit runs as it says: the installed program takes the options of its ExecStart
# (the spool in a scratch folder in place of /var/lib), reads a card, and tells its events
# among the records on standard output, the journal's; the spool holds the record alone.
exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/nuvar-read-num.service")
read -r -a unit_command <<<"$exec_start"
[ "${unit_command[0]}" = /usr/bin/nuvar-read-num ] ||
    fail "the unit starts ${unit_command[0]}, not /usr/bin/nuvar-read-num"
unit_args=()
for arg in "${unit_command[@]:1}"; do
    case $arg in
    '$NUVAR_OPTIONS') continue ;;
    /var/lib/nuvar-read-num/*) arg=$work/station/reads.jsonl ;;
    esac
    unit_args+=("$arg")
done
mkdir -p "$work/station"
status=0
out=$(cd "$work/station" && rig --card "$source_dir/tools/demo-card.conf" -- \
    "$root/usr/bin/nuvar-read-num" "${unit_args[@]}" "-aVirtual PCD 00 00" --count 1 \
    2>"$work/station/stderr") || status=$?
[ $status -ne $skipped ] || skip_with "$out"
events=$(sed -n 's/.*"event":"\([a-z_]*\)".*/\1/p; /"event"/!s/.*"serial_number":"\([0-9A-F]*\)".*/record \1/p' \
    <<<"$out" | tr '\n' ' ')
[ $status -eq 0 ] && [ "$events" = "ready card_inserted record 0471220935 stopping " ] &&
    [ ! -s "$work/station/stderr" ] ||
    fail "the unit's command: exit $status, lines: $events"$'\n'"$out"$'\n'"$(cat "$work/station/stderr")"
[ "$(grep -c . "$work/station/reads.jsonl")" = 1 ] &&
    ! grep -q '"event"' "$work/station/reads.jsonl" ||
    fail "the unit's spool:"$'\n'"$(cat "$work/station/reads.jsonl")"

echo "packages: built, lintian clean, unit verified and run, library found by pkg-config and CMake, program runs"
