#!/usr/bin/env bash
# typing_wine.sh REPO RECORDER.exe DRIVER.exe
# The Windows keyboard under Wine 10 (the trixie chroot) on an X server of this test's own
# (Xvfb; Wine needs a display for a window): the recorder's window takes the foreground and
# records WM_CHAR, the driver types a template's expansion into it through SendInput. Each case
# compares the characters received with the record's fields and the template's own text.
set -euo pipefail
repo=$1 recorder=$2 driver=$3

command -v Xvfb >/dev/null || { echo "Xvfb is not installed (package xvfb)" >&2; exit 1; }
[ "$(dirname "$recorder")" = "$(dirname "$driver")" ] ||
    { echo "the recorder starts the driver from its own folder" >&2; exit 1; }

scratch=$(mktemp -d /tmp/nuvar-wine-typing.XXXXXX)
xvfb=
trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true; rm -rf "$scratch"' EXIT
# It says its display's number on the pipe once it listens; -noreset keeps its state between
# the runs.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 640x480x24 3>"$scratch/display" \
    2>"$scratch/xvfb.log" &
xvfb=$!
read -r -t 30 number <"$scratch/display" || {
    echo "Xvfb did not start:"
    cat "$scratch/xvfb.log"
    exit 1
}

record='{"schema_version":"1.0","reader":"Virtual PCD 00 00","serial_number":"0471220935",'\
'"text":"НВ-Привет ёЁ №","chip_serial":"04A13C5E77108B","exit_code":0}'
printf '%s' "$record" >"$scratch/record.json"

status=0
# check NAME TEMPLATE EXPECTED [DRIVER OPTIONS...]: EXPECTED in printf's escapes.
check() {
    local name=$1 template=$2 expected=$3
    shift 3
    rm -f "$scratch/received"
    printf '%s' "$template" >"$scratch/template"
    local code=0
    (cd "$scratch" && NUVAR_WINE_DISPLAY=:$number timeout 120 "$repo/tools/wine-chroot-run" \
        "$recorder" received "$(basename "$driver")" "$@" template record.json) \
        >"$scratch/out" 2>&1 || code=$?
    if [ $code -ne 0 ]; then
        echo "FAIL: $name: exit code $code"
        cat "$scratch/out"
        status=1
        return
    fi
    printf "$expected" >"$scratch/expected"
    if cmp -s "$scratch/expected" "$scratch/received"; then
        echo "ok: $name"
    else
        echo "FAIL: $name: received other characters"
        od -c "$scratch/received" | head -10
        echo "expected:"
        od -c "$scratch/expected" | head -10
        status=1
    fi
}

check default '{serial_number}{enter}' '0471220935\r'
check cyrillic_text_tab_enter '{text}{tab}{chip_serial}{enter}' \
    'НВ-Привет ёЁ №\t04A13C5E77108B\r'
check template_text_and_braces 'Номер {{{serial_number}}}: {reader}' \
    'Номер {0471220935}: Virtual PCD 00 00'
check beyond_the_basic_plane '😀{exit_code}' '😀0'
# The pause between keys: everything arrives, in order.
check delay '{text}{enter}' 'НВ-Привет ёЁ №\r' --delay 20
exit $status
