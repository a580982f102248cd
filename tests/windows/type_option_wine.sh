#!/usr/bin/env bash
# type_option_wine.sh REPO LINUX_BUILD PROGRAM.exe RECORDER.exe
# --type of the Windows program under Wine 10 (tools/wine-chroot-run) on the real PC/SC stack
# (tools/pcsc-rig): the recorder's window (nuvar-char-recorder.exe) takes the foreground and
# records WM_CHAR while the program, started by it, reads the card and types the template into
# it through SendInput. Wine's display is an X server of each case's own (Xvfb), started inside
# the rig, whose network namespace holds the abstract socket that the chroot reaches. Wine runs
# under C.UTF-8, whose ANSI code page (1252) has no Cyrillic letters: a Cyrillic template comes
# through only from the wide command line. Each case compares the characters received, the exit
# code and the result lines.
set -euo pipefail

# Inside the rig: WORK EXE RECORDER ARGS... runs the recorder and the program in WORK.
if [ "${1:-}" = --inside ]; then
    repo=$2 work=$3
    shift 3
    command -v Xvfb >/dev/null || { echo "Xvfb is not installed (package xvfb)" >&2; exit 1; }
    mkfifo "$work/display"
    # It says its display's number on the pipe once it listens.
    Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 640x480x24 3>"$work/display" \
        2>"$work/xvfb.log" &
    xvfb=$!
    trap 'kill "$xvfb" 2>/dev/null || true' EXIT
    read -r -t 30 number <"$work/display" || {
        echo "Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    }
    cd "$work"
    code=0
    NUVAR_WINE_DISPLAY=:$number LANG=C.UTF-8 timeout 120 "$repo/tools/wine-chroot-run" \
        "$work/nuvar-char-recorder.exe" received nuvar-read-num.exe "$@" >out 2>err || code=$?
    echo $code >code
    exit 0
fi

repo=$1 linux_build=$2 exe=$3 recorder=$4
rig=$repo/tools/pcsc-rig
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
for needed in "$vcard" "$waiter"; do
    [ -x "$needed" ] || { echo "missing $needed: build the Linux tree first" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/nuvar-wine-type.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
reader0="Virtual PCD 00 00"

status=0
# check NAME SED_SCRIPT EXPECTED_CODE EXPECTED_TYPED EXPECTED_OUT ARGS...: EXPECTED_TYPED in
# printf's escapes; EXPECTED_OUT a line that standard output must hold.
check() {
    local name=$1 script=$2 expected_code=$3 expected_typed=$4 expected_out=$5
    shift 5
    local work=$scratch/$name
    mkdir -p "$work"
    cp "$exe" "$work/nuvar-read-num.exe"
    cp "$recorder" "$work/nuvar-char-recorder.exe"
    sed "$script" "$repo/tools/demo-card.conf" >"$work/card.conf"
    echo "log $work/card.wire" >>"$work/card.conf"
    local rig_code=0
    "$rig" --vcard "$vcard" --waiter "$waiter" --card "$work/card.conf" --timeout 150 -- \
        "$0" --inside "$repo" "$work" "$@" >"$work/rig.out" 2>&1 || rig_code=$?
    if [ $rig_code -ne 0 ] || [ ! -e "$work/code" ]; then
        echo "FAIL: $name: the rig ended with $rig_code"
        cat "$work/rig.out" "$work/err" 2>/dev/null
        status=1
        return
    fi
    local failed=0
    if [ "$(cat "$work/code")" != "$expected_code" ]; then
        echo "FAIL: $name: exit code $(cat "$work/code"), expected $expected_code"
        cat "$work/err"
        failed=1
    fi
    printf "$expected_typed" >"$work/expected"
    if ! cmp -s "$work/expected" "$work/received"; then
        echo "FAIL: $name: received other characters"
        od -c "$work/received" | head -10
        echo "expected:"
        od -c "$work/expected" | head -10
        failed=1
    fi
    if ! tr -d '\r' <"$work/out" | grep -qxF -- "$expected_out"; then
        echo "FAIL: $name: standard output lacks '$expected_out':"
        cat "$work/out"
        failed=1
    fi
    if [ $failed = 0 ]; then
        echo "ok: $name"
    else
        status=1
    fi
}

# Record 08 with the text "НВ-Привет" in Windows-1251.
cyrillic='s/^answer 00 B2 08 00 00 = .*/answer 00 B2 08 00 00 = 08 09 CD C2 2D CF F0 E8 E2 E5 F2 90 00 via61/'
check cyrillic_text_and_template "$cyrillic" 0 \
    'Номер 0471220935: НВ-Привет\t04A13C5E77108B\r' 'Serial Number: 0471220935' \
    "-a$reader0" '--type=Номер {serial_number}: {text}{tab}{chip_serial}{enter}'

# Two cards one after another, each leaving after its read: each typed as it is read.
cycled='$a serial 80 FE 06 00 = 0 7\nserial 00 B2 07 00 00 = 2 5\nleave-after 00 B2 07 00\ncycle 2\npause 0'
check watch_cycled_with_delay "$cycled" 0 '0471220935\r0471220936\r' 'Serial Number: 0471220936' \
    "-a$reader0" --watch --count 2 --type --type-delay 10

# A card whose application is missing: the read fails, and nothing is typed.
wrong='s/^answer 00 A4 04 0C .*/answer 00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65 = 6A 82/'
check failed_read_not_typed "$wrong" 2 '' 'Error! Wrong card inserted!' "-a$reader0" --type
exit $status
