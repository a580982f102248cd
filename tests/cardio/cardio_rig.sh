#!/usr/bin/env bash
# The card I/O library on the real PC/SC stack, through tools/pcsc-rig.
# usage: cardio_rig.sh CASE RUNNER VCARD WAITER RIG_PROGRAM [INSTALL_ARGS...]
#   CASE: two_cards | pulled | no_readers | no_service
#         | installed (INSTALL_ARGS: BUILD_DIR C_COMPILER C_SOURCE)
#         | python_example | python_example_no_service (BUILD_DIR): doc/examples/cardio_ctypes.py
set -uo pipefail

case_name=$1 runner=$2 vcard=$3 waiter=$4 program=$5
shift 5

# 77 (skipped) when this machine cannot have the rig; the runner says why.
"$runner" --probe || exit $?

work=$(mktemp -d "${TMPDIR:-/tmp}/cardio-rig.XXXXXXXX")
trap 'rm -rf -- "$work"' EXIT

rig() {
    TMPDIR=$work "$runner" --vcard "$vcard" --waiter "$waiter" --timeout 60 "$@"
}

cat >"$work/t0.conf" <<CONF
atr 3B 02 14 50
answer 00 A4 00 0C 02 3F 00 = 90 00
answer 00 B2 07 00 00 = 01 05 12 34 56 78 9A 90 00 via61
answer 80 FE 06 00 = 11 22 33 44 55 66 77 90 00 via6C
log $work/t0.log
CONF
cat >"$work/t1.conf" <<CONF
atr 3B 80 80 01 01
answer 00 A4 04 0C 02 52 03 = 62 83
answer 00 B2 07 00 = 01 05 12 34 56 78 9A 90 00 via61
log $work/t1.log
CONF
export CARDIO_RIG_T0_LOG=$work/t0.log CARDIO_RIG_T1_LOG=$work/t1.log

case $case_name in
two_cards)
    rig --card "$work/t0.conf" --card "$work/t1.conf" -- "$program" --gtest_filter='RealStack.*'
    ;;
pulled)
    printf 'atr 3B 02 14 50\nanswer 00 A4 00 0C 02 3F 00 = 90 00\nclose-after 2\n' \
        >"$work/pulled.conf"
    rig --card "$work/pulled.conf" -- "$program" --gtest_filter='PulledCard.*'
    ;;
no_readers)
    rig --no-readers -- "$program" --gtest_filter='NoReaders.*'
    ;;
no_service)
    rig --no-pcscd -- "$program" --gtest_filter='NoService.*'
    ;;
python_example | python_example_no_service)
    # The Python example with the built library: a read, an unknown reader and an empty one,
    # each failure a code and a line, not an exception; without pcscd, the listing's.
    # Exported for the command inside the stack, under names that the rig does not use.
    export EXAMPLE=$(dirname "$0")/../../doc/examples/cardio_ctypes.py
    export EXAMPLE_LIBRARY=$1/cardio/libcardio.so.1 EXAMPLE_WORK=$work
    run_example() {
        python3 "$EXAMPLE" --library "$EXAMPLE_LIBRARY" "$@" >"$EXAMPLE_WORK/out" \
            2>"$EXAMPLE_WORK/err"
        echo "exit $?" >>"$EXAMPLE_WORK/out"
        cat "$EXAMPLE_WORK/out" "$EXAMPLE_WORK/err"
    }
    export -f run_example
    readers=$'reader: Virtual PCD 00 00\nreader: Virtual PCD 00 01\n'
    if [ "$case_name" = python_example ]; then
        out=$(rig --card "$work/t0.conf" -- bash -c '
            run_example "Virtual PCD 00 00" 00 B2 07 00
            run_example "No Such Reader"
            run_example "Virtual PCD 00 01"')
        expected="${readers}protocol: 1 atr: 3B 02 14 50
sw: 9000 answer: 01 05 12 34 56 78 9A
exit 0
${readers}exit 1
error: CIOOpenA(\"No Such Reader\"): 80100009: \u041e\u0448\u0438\u0431\u043a\u0430 SCardConnect: 80100009 Unknown reader specified.
${readers}exit 1
error: CIOOpenA(\"Virtual PCD 00 01\"): 8010000C: \u041e\u0448\u0438\u0431\u043a\u0430 SCardConnect: 8010000C No smart card inserted."
    else
        out=$(rig --no-pcscd -- bash -c 'run_example "Virtual PCD 00 00"')
        expected="exit 1
error: CIOOpenA(no reader): 8010001D: \u041e\u0448\u0438\u0431\u043a\u0430 SCardEstablishContext: 8010001D Service not available."
    fi
    expected=$(printf '%b' "$expected")
    if [ "$out" != "$expected" ]; then
        echo "FAIL: the example printed:"
        echo "$out"
        diff <(echo "$expected") <(echo "$out")
        exit 1
    fi
    echo "$case_name: ok"
    ;;
installed)
    # Another program's view: the installed library, header and pkg-config file only.
    build=$1 cc=$2 source=$3
    # Staged as a packager stages it: the configured prefix under a scratch root.
    DESTDIR=$work/root cmake --install "$build" --component cardio >/dev/null || exit 1
    pc_dir=$(dirname "$(find "$work/root" -name cardio.pc)")
    staged() { PKG_CONFIG_LIBDIR=$pc_dir PKG_CONFIG_SYSROOT_DIR=$work/root pkg-config "$@"; }
    flags=$(staged --cflags --libs cardio) || exit 1
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$source" $flags -o "$work/c-client" || exit 1
    libdir=$(staged --variable=libdir cardio)  # the sysroot put in front
    out=$(LD_LIBRARY_PATH=$libdir rig --card "$work/t0.conf" --card "$work/t1.conf" -- \
        "$work/c-client" "Virtual PCD 00 00" 00 B2 07 00 00 2>&1)
    rc=$?
    expected="reader: Virtual PCD 00 00
reader: Virtual PCD 00 01
protocol: 1 atr bytes: 4
sw: 6107 answer:"
    if [ "$rc" != 0 ] || [ "$out" != "$expected" ]; then
        echo "FAIL: exit $rc, output:"
        echo "$out"
        exit 1
    fi
    # ldd's whole output first: with pipefail, grep -q stopping early would fail the pipe.
    libraries=$(LD_LIBRARY_PATH=$libdir ldd "$work/c-client")
    if ! grep -q "$libdir/libcardio.so.1" <<<"$libraries"; then
        echo "FAIL: the program does not use the installed library"
        exit 1
    fi
    echo "installed: ok"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
