#!/usr/bin/env bash
# Rig tests on the real PC/SC stack: pcscd + vpcd + nuvar-vcard, run through tools/pcsc-rig.
# usage: rig_test.sh CASE RUNNER VCARD WAITER CLIENT
set -uo pipefail

case_name=$1
runner=$2
vcard=$3
waiter=$4
client=$5

# 77 (skipped) when this machine cannot have the rig; the runner says why.
"$runner" --probe || exit $?

work=$(mktemp -d "${TMPDIR:-/tmp}/nuvar-rig-test.XXXXXXXX")
token=$(basename "$work")
trap 'rm -rf -- "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect NAME EXPECTED ACTUAL
expect() {
    if [ "$2" != "$3" ]; then
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' >&2
    fi
}

# The runner's private directory lands in the test's own, so that every process of a run
# (pcscd and the cards by their configuration paths, leftovers by name) carries the token.
rig() {
    TMPDIR=$work "$runner" --vcard "$vcard" --waiter "$waiter" "$@"
}

expect_nothing_left() {
    local left
    left=$(pgrep -af -- "$token" || true)
    expect "$1: no process left behind" "" "$left"
    left=$(find "$work" -maxdepth 1 -name 'nuvar-pcsc-rig.*')
    expect "$1: private directory removed" "" "$left"
}

# cards_done CONFIG..., inside a rig: waits until the virtual cards of these configurations
# have ended (a cycling card ends once its last card has left); 1 if one still runs after 10 s.
cards_done() {
    local tries=500 config
    for config in "$@"; do
        while pgrep -f -- "^[^ ]*nuvar-vcard --port [0-9]* $config\$" >/dev/null; do
            tries=$((tries - 1))
            [ $tries -gt 0 ] || return 1
            sleep 0.02
        done
    done
}
export -f cards_done

readonly r0="Virtual PCD 00 00" r1="Virtual PCD 00 01" r2="Virtual PCD 2 00 00" \
    r3="Virtual PCD 2 00 01"
readonly select_mf="00 A4 00 0C 02 3F 00"

# cycling_conf FILE LOG COUNT SERIAL CHIP [LINE...]: COUNT cards one after another that answer
# the program's six commands on T=0 (61xx and 6Cxx follow-ups), each leaving once its record 07
# has been read; card K's card serial (5 bytes) is SERIAL + K - 1 and its chip serial (7 bytes)
# CHIP + K - 1.
cycling_conf() {
    local file=$1 log=$2 count=$3 serial=$4 chip=$5
    shift 5
    {
        echo "atr 3B 02 14 50"
        echo "answer $select_mf = 90 00"
        echo "answer 00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65 = 90 00"
        echo "answer 80 FE 06 00 = $chip 00 90 00 via6C"
        echo "answer 00 A4 00 0C 02 52 03 = 90 00"
        echo "answer 00 B2 08 00 00 = 08 07 4E 56 2D 44 45 4D 4F 90 00 via61"
        echo "answer 00 B2 07 00 00 = 07 05 $serial 90 00 via61"
        echo "serial 80 FE 06 00 = 0 7"
        echo "serial 00 B2 07 00 00 = 2 5"
        echo "leave-after 00 B2 07 00"
        echo "cycle $count"
        echo "log $log"
        printf '%s\n' "$@"
    } >"$file"
}

# reads SERIAL CHIP FIRST LAST: what reading cards FIRST to LAST of such a cycle prints.
reads() {
    local k
    for ((k = $3; k <= $4; k++)); do
        printf '\nSerial Number: %010X\nNUVAR: NV-DEMO.%014X\n' $((0x$1 + k - 1)) $((0x$2 + k - 1))
    done
}

# served FIRST LAST: the log of cards FIRST to LAST, each read once as the program reads it.
served() {
    local k
    for ((k = $1; k <= $2; k++)); do
        printf '%s\n' "card $k in" "card $k: $select_mf" \
            "card $k: 00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65" \
            "card $k: 80 FE 06 00 00" "card $k: 80 FE 06 00 08" "card $k: 00 A4 00 0C 02 52 03" \
            "card $k: 00 B2 08 00 00" "card $k: 00 C0 00 00 09" "card $k: 00 B2 07 00 00" \
            "card $k: 00 C0 00 00 07" "card $k out"
    done
}

t0_conf=$work/t0.conf
t1_conf=$work/t1.conf
cat >"$t0_conf" <<EOF
# T=0 card: a plain answer, one fetched through 61xx, one re-issued after 6Cxx
atr 3B 02 14 50
answer 00 A4 00 0C 02 3F 00 = 90 00
answer 00 B2 07 00 00 = 01 05 12 34 56 78 9A 90 00 via61
answer 80FE0600 = 11 22 33 44 55 66 77 90 00 via6C
log $work/t0.log
EOF
cat >"$t1_conf" <<EOF
atr 3B 80 80 01 01   # TD1 names T=0, TD2 names T=1
answer 00 A4 04 0C 02 52 03 = 62 83
default 6A 82
delay 1
log $work/t1.log
EOF

case $case_name in
readers_and_exchanges)
    out=$(rig --card "$t0_conf" --card "$t1_conf" -- bash -c '
        "$1" list
        "$1" send "Virtual PCD 00 00" "00A4000C023F00" \
            "00 B2 07 00 00" "00 C0 00 00 07" \
            "00 B2 07 00 00" "00 C0 00 00 03" "00 C0 00 00 08" "00 C0 00 00 04" \
            "00 C0 00 00 01" \
            "80 FE 06 00 00" "80 FE 06 00 07" "80 FE 06 00 07"
        "$1" send "Virtual PCD 00 01" "00 A4 04 0C 02 52 03" "00 A4 04 0C 02 52 04"
        ' - "$client")
    rc=$?
    expect "runner exit code" 0 "$rc"
    expect "readers, protocols and answers" "Virtual PCD 00 00
Virtual PCD 00 01
protocol T0
< 90 00
< 61 07
< 01 05 12 34 56 78 9A 90 00
< 61 07
< 01 05 12 61 04
< 6C 04
< 34 56 78 9A 90 00
< 6F 00
< 6C 07
< 11 22 33 44 55 66 77 90 00
< 11 22 33 44 55 66 77 90 00
protocol T1
< 62 83
< 6A 82" "$out"
    expect "bytes on the wire, T=0 card" "00 A4 00 0C 02 3F 00
00 B2 07 00 00
00 C0 00 00 07
00 B2 07 00 00
00 C0 00 00 03
00 C0 00 00 08
00 C0 00 00 04
00 C0 00 00 01
80 FE 06 00 00
80 FE 06 00 07
80 FE 06 00 07" "$(cat "$work/t0.log")"
    expect "bytes on the wire, T=1 card" "00 A4 04 0C 02 52 03
00 A4 04 0C 02 52 04" "$(cat "$work/t1.log")"
    ;;

sixteen_readers)
    # As many readers as pcscd 1.9 takes; one wait takes sixteen states, not seventeen (sixteen
    # readers and the PnP reader, SCARD_E_INVALID_PARAMETER): the limit that a watch of every
    # reader keeps below.
    cards=()
    for i in $(seq 16); do
        cards+=(--card "$t0_conf")
    done
    out=$(rig "${cards[@]}" -- bash -c '"$1" list | wc -l; "$1" list | tail -n 1; "$1" states' \
        - "$client")
    expect "runner exit code" 0 "$?"
    expect "sixteen readers, sixteen states" "16
Virtual PCD 8 00 01
17 states: 0x80100004
16 states: 0x00000000" "$out"
    ;;

card_pulled)
    # The card goes away in the middle of the second command.
    cat >"$work/pulled.conf" <<EOF
atr 3B 02 14 50
answer 00 A4 00 0C 02 3F 00 = 90 00
close-after 2
log $work/pulled.log
EOF
    out=$(rig --card "$work/pulled.conf" -- \
        "$client" send "Virtual PCD 00 00" "00 A4 00 0C 02 3F 00" "00 A4 00 0C 02 3F 00")
    rc=$?
    expect "runner exit code" 0 "$rc"
    # vpcd turns the lost connection into a successful transmit without answer bytes.
    expect "answers around the pull" "protocol T0
< 90 00
< (none)" "$out"
    expect "the card received both commands" "00 A4 00 0C 02 3F 00
00 A4 00 0C 02 3F 00" "$(cat "$work/pulled.log")"
    ;;

runner_cleanup)
    # While COMMAND runs, the private namespace holds pcscd and both cards; COMMAND also leaves
    # a child of its own behind.
    inside=$(rig --card "$t0_conf" --card "$t1_conf" --keep-logs "$work/logs" -- bash -c '
        ps -eo comm= | grep -E "^(pcscd|nuvar-vcard)$" | sort
        (exec -a "$1-orphan" sleep 300) &
        exit 3' - "$token")
    rc=$?
    expect "exit code of a failing COMMAND" 3 "$rc"
    expect "processes inside the rig" "nuvar-vcard
nuvar-vcard
pcscd" "$inside"
    expect_nothing_left "after COMMAND failed"
    [ -f "$work/logs/pcscd.log" ] || fail "--keep-logs copies the pcscd log"

    # SIGTERM and SIGINT to the runner while COMMAND hangs.
    for signal in TERM INT; do
        rm -f "$work/ready"
        # env: a background job of this script would start with SIGINT ignored.
        TMPDIR=$work env --default-signal=INT "$runner" --vcard "$vcard" --waiter "$waiter" \
            --card "$t0_conf" -- bash -c 'touch "$1/ready"; exec -a "$2-hang" sleep 300' \
            - "$work" "$token" &
        pid=$!
        for _ in $(seq 300); do
            [ -e "$work/ready" ] && break
            sleep 0.05
        done
        [ -e "$work/ready" ] || fail "SIG$signal: COMMAND never started"
        kill -"$signal" "$pid"
        wait "$pid"
        rc=$?
        expect "SIG$signal: exit code" "$((128 + $(kill -l "$signal")))" "$rc"
        expect_nothing_left "after SIG$signal"
    done
    ;;

runner_exit_and_stdin)
    for code in 0 1 2 77; do
        rig --no-pcscd -- bash -c 'exit $1' - "$code"
        expect "exit code $code passed on" "$code" "$?"
    done
    rig --no-pcscd -- "$work/no-such-command" 2>/dev/null
    expect "COMMAND not found" 127 "$?"
    rig --no-pcscd -- bash -c 'kill -KILL $$'
    expect "COMMAND killed by a signal" 137 "$?"

    # stdin, cwd and environment reach COMMAND on the full stack.
    mkdir "$work/cwd"
    out=$(cd "$work/cwd" && printf 'line one\nline two\n' |
        NUVAR_RIG_TEST_VALUE=kept rig --card "$t0_conf" -- \
            bash -c 'cat; pwd; echo "$NUVAR_RIG_TEST_VALUE $NUVAR_RIG_PORT"; "$1" list' \
            - "$client")
    expect "stdin, cwd and environment" "line one
line two
$work/cwd
kept 35963
Virtual PCD 00 00
Virtual PCD 00 01" "$out"

    # A card configuration the card refuses stops the rig before it starts.
    printf 'atr 3B 02 14 50\nanswer 00 A4 = 9\n' >"$work/bad.conf"
    err=$(rig --card "$work/bad.conf" -- true 2>&1)
    expect "bad card configuration" 125 "$?"
    [[ $err == *"bad.conf:2:"* ]] || fail "the refusal names the line: $err"
    ;;

runner_timeout)
    rig --timeout 1 --card "$t0_conf" -- bash -c 'exec -a "$1-slow" sleep 300' - "$token" \
        2>"$work/err"
    expect "timeout exit code" 124 "$?"
    grep -q "still ran after 1 s" "$work/err" || fail "timeout message: $(cat "$work/err")"
    expect_nothing_left "after the timeout"
    ;;

runner_without_readers)
    out=$(rig --no-readers -- "$client" list)
    expect "--no-readers: pcscd lists no reader" "0 " "$? $out"
    out=$(rig --no-pcscd -- "$client" list)
    expect "--no-pcscd: no PC/SC service" "1 SCardEstablishContext: error 0x8010001D" "$? $out"
    out=$(rig --card none --card "$t1_conf" -- bash -c '
        "$1" send "Virtual PCD 00 00" "00 A4 04 0C 02 52 03"
        "$1" send "Virtual PCD 00 01" "00 A4 04 0C 02 52 03"' - "$client")
    expect "--card none leaves reader 00 00 empty" "SCardConnect: error 0x8010000C
protocol T1
< 62 83" "$out"
    ;;

runner_unavailable)
    # A machine without the rig: "skipped" (77) with the reason in one line, a failure (125)
    # with CI=true; what a run does not need is not asked for.
    missing=$work/no-vpcd-driver.so
    for ci in "" true; do
        for run in "--probe" "--card $t0_conf -- true"; do
            # shellcheck disable=SC2086
            err=$(CI=$ci NUVAR_VPCD_DRIVER=$missing rig $run 2>&1)
            rc=$?
            if [ -z "$ci" ]; then
                expect "$run without vpcd: skipped" 77 "$rc"
                expect "$run without vpcd: the reason" \
                    "pcsc-rig: skipped: no vpcd driver at '$missing' (package vsmartcard-vpcd)" "$err"
            else
                expect "$run without vpcd, CI=true: a failure" 125 "$rc"
                [[ $err == *"no vpcd driver"*"CI=true"* ]] || fail "CI=true reason: $err"
            fi
        done
    done
    CI= NUVAR_VPCD_DRIVER=$missing rig --no-readers -- true
    expect "--no-readers needs no vpcd" 0 "$?"
    # pcscd out of sight: every directory of PATH that holds it left out (Debian keeps it apart
    # from the runner's own tools).
    hidden=""
    IFS=: read -r -a path_dirs <<<"$PATH"
    for dir in "${path_dirs[@]}"; do
        [ -x "$dir/pcscd" ] || hidden=${hidden:+$hidden:}$dir
    done
    PATH=$hidden command -v unshare >/dev/null || fail "unshare is where pcscd is: cannot hide it"
    CI= PATH=$hidden rig --no-pcscd -- true
    expect "--no-pcscd needs no pcscd" 0 "$?"
    err=$(CI= PATH=$hidden rig --no-readers -- true 2>&1)
    expect "without pcscd: skipped" "77 pcsc-rig: skipped: pcscd is not installed (package pcscd)" \
        "$? $err"
    ;;

cycle)
    # Three cards, each leaving once read; the first gets a command before, and stays.
    cycling_conf "$work/cycle.conf" "$work/cycle.log" 3 0471220935 04A13C5E77108B "pause 100"
    out=$(rig --card "$work/cycle.conf" -- bash -c '
        "$1" send "$2" "$3" && "$1" watch "$2" 3 && cards_done "$4"' \
        - "$client" "$r0" "$select_mf" "$work/cycle.conf")
    expect "three cards: exit code" 0 "$?"
    expect "three cards read in turn" "protocol T0
< 90 00
$(reads 0471220935 04A13C5E77108B 1 3)" "$out"
    expect "three cards: who answered what" "card 1 in
card 1: $select_mf
$(served 1 3 | sed 1d)" "$(cat "$work/cycle.log")"

    # Left by pcscd's own power-off after a disconnection that leaves the card as it is.
    cycling_conf "$work/leave.conf" "$work/leave.log" 2 9999999998 FFFFFFFFFFFFFE
    out=$(rig --card none --card "$work/leave.conf" -- bash -c '
        "$1" watch --leave "$2" 2 && cards_done "$3"' - "$client" "$r1" "$work/leave.conf")
    expect "left after SCARD_LEAVE_CARD: exit code" 0 "$?"
    expect "left after SCARD_LEAVE_CARD: read" "$(reads 9999999998 FFFFFFFFFFFFFE 1 2)" "$out"
    expect "left after SCARD_LEAVE_CARD: log" "$(served 1 2)" "$(cat "$work/leave.log")"

    # Pulled in the middle of its second command (close-after counts per card): unread, and
    # the next card follows.
    cycling_conf "$work/pulled.conf" "$work/pulled.log" 2 0000000001 00000000000001 \
        "close-after 2"
    out=$(rig --card "$work/pulled.conf" -- bash -c '
        "$1" watch "$2" 2; echo "watch $?"; cards_done "$3"' - "$client" "$r0" "$work/pulled.conf")
    expect "pulled cards: nothing read" "watch 1" "$out"
    expect "pulled cards: log" "card 1 in
card 1: $select_mf
card 1: 00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65
card 1 pulled
card 2 in
card 2: $select_mf
card 2: 00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65
card 2 pulled" "$(cat "$work/pulled.log")"
    ;;

control)
    # pcscd stopped and started again: a plain card and a cycling card come back by
    # themselves, the cycling one as the same card (unread until then).
    printf 'atr 3B 02 14 50\nanswer %s = 90 00\nlog %s\n' "$select_mf" "$work/plain.log" \
        >"$work/plain.conf"
    cycling_conf "$work/cycle.conf" "$work/cycle.log" 2 0471220935 04A13C5E77108B
    out=$(rig --card "$work/plain.conf" --card "$work/cycle.conf" -- bash -c '
        client=$1 r0=$2 r1=$3 select=$4 ctl=$NUVAR_RIG_CONTROL
        "$client" send "$r1" "$select" >/dev/null
        "$ctl" stop; echo "stop $?"
        "$client" list
        "$ctl" stop; echo "stop when stopped $?"
        "$ctl" start "$r0" "$r1"; echo "start $?"
        "$ctl" start; echo "start when running $?"
        "$client" send "$r0" "$select"
        "$ctl" restart "$r1"; echo "restart $?"
        "$client" watch "$r1" 2
        "$ctl" frobnicate; echo "unknown verb $?"
        echo "pcscd $(pgrep -cx pcscd)"
        cards_done "$5"' - "$client" "$r0" "$r1" "$select_mf" "$work/cycle.conf" 2>"$work/err")
    expect "stopped and started" "stop 0
SCardEstablishContext: error 0x8010001D
stop when stopped 1
start 0
start when running 1
protocol T0
< 90 00
restart 0
$(reads 0471220935 04A13C5E77108B 1 2)
unknown verb 2
pcscd 1" "$out"
    expect "what the control command says" "pcsc-rig control: pcscd is not running
pcsc-rig control: pcscd is already running
usage: \"\$NUVAR_RIG_CONTROL\" stop | start [READER...] | restart [READER...]" \
        "$(cat "$work/err")"
    expect "the plain card before and after" "$select_mf" "$(cat "$work/plain.log")"
    expect "the cycling card lost and back" "card 1 in
card 1: $select_mf
card 1 lost
card 1 in
card 1 lost
$(served 1 2)" "$(cat "$work/cycle.log")"
    expect_nothing_left "after a restarted pcscd"

    out=$(rig --no-readers -- bash -c '"$NUVAR_RIG_CONTROL" restart && "$1" list' - "$client")
    expect "--no-readers: restarted" "0 " "$? $out"
    out=$(rig --no-pcscd -- bash -c 'echo "${NUVAR_RIG_CONTROL-none}"')
    expect "--no-pcscd: no control command" none "$out"
    ;;

four_readers)
    for i in 0 1 2 3; do
        printf 'atr 3B 02 14 50\nanswer %s = 90 0%s\nlog %s\n' "$select_mf" "$i" \
            "$work/r$i.log" >"$work/r$i.conf"
    done
    out=$(rig --card "$work/r0.conf" --card "$work/r1.conf" --card "$work/r2.conf" \
        --card "$work/r3.conf" -- bash -c '
        "$1" list
        for reader in "$2" "$3" "$4" "$5"; do "$1" send "$reader" "$6"; done' \
        - "$client" "$r0" "$r1" "$r2" "$r3" "$select_mf")
    expect "four readers: exit code" 0 "$?"
    expect "four readers, each with its card" "$r0
$r1
$r2
$r3
protocol T0
< 90 00
protocol T0
< 90 01
protocol T0
< 90 02
protocol T0
< 90 03" "$out"
    for i in 0 1 2 3; do
        expect "reader $i: its card's log" "$select_mf" "$(cat "$work/r$i.log")"
    done

    # Three cards: the fourth reader is there, empty; a card put in later takes vpcd's port of
    # reader N, NUVAR_RIG_PORT + N.
    out=$(rig --card none --card none --card "$work/r2.conf" -- bash -c '
        "$1" list | tail -n 2
        "$1" send "$3" "$4"
        "$5" --port $((NUVAR_RIG_PORT + 3)) "$6" &
        "$7" 10000 "$3" && "$1" send "$3" "$4"
        "$1" send "$2" "$4"' - "$client" "$r2" "$r3" "$select_mf" "$vcard" "$work/r3.conf" \
        "$waiter")
    expect "three cards, a fourth put in" "$r2
$r3
SCardConnect: error 0x8010000C
protocol T0
< 90 03
protocol T0
< 90 02" "$out"

    many=()
    for i in $(seq 17); do
        many+=(--card none)
    done
    err=$(rig "${many[@]}" -- true 2>&1)
    expect "seventeen cards: refused" \
        "125 pcsc-rig: the rig has 16 readers: at most 16 --card" "$? $err"
    ;;

delayed_readers)
    # Four readers, each with two slow cards (20 ms a command) of its own numbers, read by
    # four clients at once.
    args=()
    for i in 0 1 2 3; do
        cycling_conf "$work/r$i.conf" "$work/r$i.log" 2 "${i}000000001" "${i}0000000000001" \
            "delay 20"
        args+=(--card "$work/r$i.conf")
    done
    rig "${args[@]}" -- bash -c '
        client=$1 work=$2
        shift 2
        pids=()
        for reader in "$@"; do
            "$client" watch "$reader" 2 >"$work/out.${#pids[@]}" &
            pids+=($!)
        done
        failed=0
        for pid in "${pids[@]}"; do
            wait "$pid" || failed=1
        done
        [ $failed = 0 ] && cards_done "$work"/r[0-3].conf' \
        - "$client" "$work" "$r0" "$r1" "$r2" "$r3"
    expect "four slow readers at once: exit code" 0 "$?"
    for i in 0 1 2 3; do
        expect "reader $i: its two cards" "$(reads "${i}000000001" "${i}0000000000001" 1 2)" \
            "$(cat "$work/out.$i")"
        expect "reader $i: log" "$(served 1 2)" "$(cat "$work/r$i.log")"
    done
    ;;

hold_and_reset)
    printf 'atr 3B 02 14 50\nanswer %s = 90 00\nlog %s\n' "$select_mf" "$work/card.log" \
        >"$work/card.conf"
    out=$(rig --card "$work/card.conf" -- bash -c '
        client=$1 reader=$2 select=$3 work=$4
        # Held exclusively: another connection is refused until the holder lets go (SIGTERM).
        "$client" hold "$reader" 600000 >"$work/held" &
        holder=$!
        tries=500
        until grep -q holding "$work/held" || [ $((tries -= 1)) = 0 ]; do sleep 0.02; done
        "$client" send "$reader" "$select"
        kill "$holder"
        wait "$holder"; echo "holder $?"
        cat "$work/held"
        "$client" send "$reader" "$select"
        # A hold for a given time ends by itself.
        "$client" hold "$reader" 200; echo "hold $?"
        # A reset by another client: this connection learns of it on its next command.
        coproc other { "$client" send "$reader" -; }
        other_pid=$other_PID  # bash forgets it once the coprocess has ended
        echo "$select" >&"${other[1]}"
        read -r line <&"${other[0]}" && echo "other: $line"
        read -r line <&"${other[0]}" && echo "other: $line"
        "$client" reset "$reader"
        echo "$select" >&"${other[1]}"
        read -r line <&"${other[0]}" && echo "other: $line"
        exec {other[1]}>&-
        wait "$other_pid"; echo "other $?"' - "$client" "$r0" "$select_mf" "$work")
    expect "held, released, reset" "SCardConnect: error 0x8010000B
holder 0
holding
released
protocol T0
< 90 00
holding
released
hold 0
other: protocol T0
other: < 90 00
reset
other: < error 0x80100068
other 0" "$out"
    expect "the card heard only the commands let through" "$select_mf
$select_mf" "$(cat "$work/card.log")"
    ;;

card_config)
    # Each refused configuration names its bad line (the last field); accepted ones pass.
    refused=(
        "atr 3B 02 14 50|frobnicate 1|2"
        "atr 3B 02 14 5|1"
        "atr 3B 02 14 5G|1"
        "answer 00 A4 00 0C = 90 00|1"
        "atr 3B 00|answer 00 A4 00 0C 90 00|2"
        "atr 3B 00|answer 00 A4 00 = 90 00|2"
        "atr 3B 00|answer 00 A4 00 0C = 90|2"
        "atr 3B 00|answer 00 A4 00 0C = 90 00 via62|2"
        "atr 3B 00|# no data to fetch|answer 00 B2 07 00 00 = 90 00 via61|3"
        "atr 3B 00|close-after 0|2"
        "atr 3B 00|delay soon|2"
        "atr 3B 00|default 6D|2"
        "atr 3B 00|leave-after 00 B2 07|2"
        "atr 3B 00|leave-after 00 B2 07 00|cycle 0|3"
        "atr 3B 00|cycle 2|2"
        "atr 3B 00|pause soon|2"
        "atr 3B 00|serial 00 B2 07 00 00 = 2 1|2"
        "atr 3B 00|answer 00 B2 07 00 00 = 07 05 FE 90 00|serial 00 B2 07 00 00 = 2|3"
        "atr 3B 00|answer 00 B2 07 00 00 = 07 05 FE 90 00|serial 00 B2 07 00 00 = 2 0|3"
        "atr 3B 00|answer 00 B2 07 00 00 = 07 05 FE 90 00|serial 00 B2 07 00 00 = 2 2|3"
        "atr 3B 00|answer 00 B2 07 00 00 = 07 05 FE 90 00|serial 00 B2 07 00 00 = 2 1|leave-after 00 B2 07 00|cycle 3|3"
    )
    for entry in "${refused[@]}"; do
        IFS='|' read -r -a lines <<<"$entry"
        line=${lines[-1]}
        printf '%s\n' "${lines[@]:0:${#lines[@]}-1}" >"$work/refused.conf"
        err=$("$vcard" --check "$work/refused.conf" 2>&1)
        rc=$?
        expect "refused ($entry): exit code" 2 "$rc"
        [[ $err == *"refused.conf:$line:"* ]] || fail "refused ($entry) names line $line: $err"
    done
    printf '%s\n' "  atr 3b0214 50  # blanks and case are free in hex" >"$work/upper.conf"
    # The last card's serial just fits.
    printf '%s\n' "atr 3B 00" "answer 00 B2 07 00 00 = 07 05 FE 90 00" "leave-after 00 B2 07 00" \
        "cycle 2" "serial 00 B2 07 00 00 = 2 1" >"$work/fits.conf"
    cycling_conf "$work/cycle.conf" "$work/cycle.log" 40 0471220935 04A13C5E77108B "pause 10"
    for conf in "$t0_conf" "$t1_conf" "$work/upper.conf" "$work/fits.conf" "$work/cycle.conf"; do
        "$vcard" --check "$conf" || fail "accepted: $conf"
    done
    ;;

*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed in $case_name" >&2
    exit 1
fi
echo "$case_name: ok"
