#!/usr/bin/env bash
# e2e_wine.sh CASE REPO LINUX_BUILD PROGRAM.exe
# One end-to-end case of the Windows program under Wine 10 (tools/wine-chroot-run) on the real
# PC/SC stack (tools/pcsc-rig: pcscd, vpcd, the project's virtual card). The Linux program of
# the same sources runs the same case beside it: standard output (CR stripped), the exit code,
# the report and plan files and the bytes on the wire must be the same, and standard output and
# the exit code are also what the case expects.
set -euo pipefail
case_name=$1 repo=$2 linux_build=$3 exe=$4

rig=$repo/tools/pcsc-rig
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
linux_program=$linux_build/nuvar-read-num
reader0="Virtual PCD 00 00"
result=$'\nSerial Number: 0471220935\nNUVAR: NV-DEMO.04A13C5E77108B\n'
wrong_card=$'Error! Wrong card inserted!\n'
warning=$'Warning! No Serial Number info!\nMCU SN:04A13C5E77108B\n'

# The hook of --exec on each side: the tests' probe of each build.
declare -A probes=([linux]=$linux_build/tests/harness/hook_probe
    [windows]=$(dirname -- "$exe")/tests/harness/hook_probe.exe)
for needed in "$vcard" "$waiter" "$linux_program"; do
    [ -x "$needed" ] || { echo "missing $needed: build the Linux tree first" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/nuvar-wine-e2e.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# card_config NAME [SED_SCRIPT]: the demo card, changed by the script, logging the wire.
card_config() {
    sed "${2:-}" "$repo/tools/demo-card.conf" >"$scratch/$1.conf"
    echo "log $scratch/$1.wire" >>"$scratch/$1.conf"
    echo "$scratch/$1.conf"
}

rig_options=() args=() input="" ini="" ini_utf16="" expected_out="" expected_code=0 sed_script=""
hard_links=0 wrapper=() expected_err="" expected_err_windows="" no_wire=0
hook=0 hook_folder=. spool="" expected_spool="" crlf=0 spool_link=0
lost_report='nuvar-read-num: the report file nuvar-read-num.rep.txt could not be written:'
# answer RULE RESPONSE [COMMAND]: a sed script that puts, in place of the demo card's rule for
# RULE, the answer RESPONSE to COMMAND (RULE itself by default; a rule without via6C matches
# the whole command, P3 included).
answer() {
    local rule=$1 response=$2 command=${3:-$1}
    echo "s/^answer $rule = .*/answer $command = $response/"
}
# The demo card on T=1: an ATR that offers T=1 (TD1 names T=0, TD2 T=1, TCK), the answers
# direct, and the commands without data as their bare four-byte header.
t1_card='s/^atr .*/atr 3B 80 80 01 01/;s/^\(answer 80 FE 06 00 = .*\) via6C$/\1/;'\
's/^answer 00 B2 \(0[78]\) 00 00 = \(.*\) via61$/answer 00 B2 \1 00 = \2/'
# The demo card as a cycle of COUNT cards, each leaving after its read: card K answers the
# card serial and the chip serial plus K - 1.
cycled_card() {
    printf '%s' "\$a serial 80 FE 06 00 = 0 7\\nserial 00 B2 07 00 00 = 2 5\\n"
    printf '%s' "leave-after 00 B2 07 00\\ncycle $1\\npause 0"
}
cycled_result() {
    printf '\nSerial Number: %s\nNUVAR: NV-DEMO.%s\n' "$1" "$2"
}
# Records of a watch: their time, checked as UTC with milliseconds, is shown as "T".
watch_time='"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z"'
json_times=0
# A watch's record of the demo card at desk-1 as the tests read it (time and id masked):
# watch_record SEQUENCE SERIAL CHIP_SERIAL [DUPLICATE FIRST_SEQUENCE]
watch_record() {
    printf '{"schema_version":"1.4","sequence":%s,"time":"T",' "$1"
    printf '"station":"desk-1","id":"ID",'
    printf '"reader":"Virtual PCD 00 00","atr":"3B6D000080318065B0894001F283009000",'
    printf '"protocol":"T=0","serial_number":"%s","text":"NV-DEMO",' "$2"
    printf '"chip_serial":"%s","outcome":"read","message":null,' "$3"
    printf '"pcsc_error":null,"exit_code":0,"retryable":false,"retries":0,'
    printf '"duplicate":%s,"first_sequence":%s}\n' "${4:-false}" "${5:-null}"
}

case $case_name in
    read_with_key_a)
        rig_options=(--card CARD) args=("-a$reader0") expected_out=$result ;;
    read_with_log)
        rig_options=(--card CARD) args=("-a$reader0" /log) expected_out=$result ;;
    read_from_readers_ini)
        rig_options=(--card CARD) ini=$'[Readers]\n#First=Virtual PCD 00 00\n'
        expected_out=$result ;;
    read_from_readers_ini_bom)
        rig_options=(--card CARD) ini=$'\xef\xbb\xbf[Readers]\r\n#First=Virtual PCD 00 00\r\n'
        expected_out=$result ;;
    read_from_readers_ini_utf16le)
        # As Notepad saves "Unicode" and PowerShell 5's > writes.
        rig_options=(--card CARD) ini=$'[Readers]\r\n#First=Virtual PCD 00 00\r\n' ini_utf16=LE
        expected_out=$result ;;
    read_from_readers_ini_utf16be)
        rig_options=(--card CARD) ini=$'[Readers]\r\n#First=Virtual PCD 00 00\r\n' ini_utf16=BE
        expected_out=$result ;;
    read_from_list)
        rig_options=(--card CARD) input=$'1\n' expected_out=$result ;;
    otp_refused)
        rig_options=(--card CARD) args=("-a$reader0" /log)
        sed_script=$(answer "80 FE 06 00" "69 85" "80 FE 06 00 00")
        expected_out=$wrong_card expected_code=2 ;;
    no_sys_profile)
        rig_options=(--card CARD) args=("-a$reader0")
        sed_script=$(answer "00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65" "6A 82")
        expected_out=$wrong_card expected_code=2 ;;
    card_pulled_during_otp)
        rig_options=(--card CARD) args=("-a$reader0" /log) sed_script='$a close-after 3'
        expected_out=$wrong_card expected_code=2 ;;
    card_pulled_after_otp)
        rig_options=(--card CARD) args=("-a$reader0" /log) sed_script='$a close-after 5'
        expected_out=$warning expected_code=2 ;;
    record07_not_found)
        rig_options=(--card CARD) args=("-a$reader0")
        sed_script=$(answer "00 B2 07 00 00" "6A 83") expected_out=$warning expected_code=2 ;;
    record08_empty)
        rig_options=(--card CARD) args=("-a$reader0")
        sed_script=$(answer "00 B2 08 00 00" "90 00")
        expected_out=$'\nSerial Number: 0471220935\nNUVAR: -.04A13C5E77108B\n' ;;
    otp_short)
        rig_options=(--card CARD) args=("-a$reader0" /log)
        sed_script=$(answer "80 FE 06 00" "11 22 33 90 00 via6C")
        expected_out=$'\nSerial Number: 0471220935\nNUVAR: NV-DEMO.112233\n' ;;
    no_card)
        rig_options=(--card none) args=("-a$reader0")
        expected_out=$'Error! Can not open reader!\n' expected_code=2 ;;
    no_readers)
        rig_options=(--no-readers) expected_code=1 ;;
    no_service_with_key_a)
        rig_options=(--no-pcscd) args=("-a$reader0")
        expected_out=$'Error! Can not open reader!\n' expected_code=2 ;;
    no_service_without_key_a)
        rig_options=(--no-pcscd) expected_code=1 ;;
    key_a_second_reader)
        rig_options=(--card none --card CARD) args=("/aVirtual PCD 00 01") expected_out=$result ;;
    key_a_empty)
        rig_options=(--card CARD) args=(-a) expected_out=$wrong_card expected_code=1 ;;
    list_answered_out_of_range)
        rig_options=(--card CARD --card none) input=$'3\n' expected_code=1 ;;
    pause_on_error)
        rig_options=(--card none) args=("-a$reader0" /pauseonerror) input=x
        expected_out=$'Error! Can not open reader!\n' expected_code=2 ;;
    read_t1_with_log)
        rig_options=(--card CARD) args=("-a$reader0" /log) sed_script=$t1_card
        expected_out=$result ;;
    record07_not_found_t1)
        rig_options=(--card CARD) args=("-a$reader0") expected_out=$warning expected_code=2
        sed_script="$t1_card;$(answer "00 B2 07 00" "6A 83")" ;;
    # Hard links to another file in place of the report and the plan: not written through.
    hard_links_planted)
        rig_options=(--card CARD) args=("-a$reader0" /log) expected_out=$result hard_links=1
        expected_err="$lost_report Has more than one link" ;;
    # The report on a disk that has run full: said once on standard error, the result as ever.
    report_disk_full)
        rig_options=(--card CARD) args=("-a$reader0" /log) expected_out=$result
        wrapper=("$repo/tests/e2e/full_directory.sh")
        expected_err="$lost_report No space left on device"
        expected_err_windows="$lost_report Disk full." ;;  # the system's text, as Wine has it
    list_readers)
        rig_options=(--card CARD) args=(--list-readers)
        expected_out=$'Virtual PCD 00 00\nVirtual PCD 00 01\n' ;;
    version)
        args=(--version) expected_out=$'nuvar-read-num 1.1.0\n' ;;
    # Refused before anything is done: the card receives no command.
    unknown_option)
        rig_options=(--card CARD) args=("-a$reader0" /log --bogus) expected_code=1 no_wire=1
        expected_err='nuvar-read-num: unknown option --bogus (see --help)' ;;
    usage_slash_question)
        args=("/?") expected_out="$("$linux_program" --help)"$'\n' ;;
    usage_dash_question)
        args=("-?") expected_out="$("$linux_program" --help)"$'\n' ;;
    no_effect)
        rig_options=(--card CARD) args=("-a$reader0" /lgo) expected_out=$result
        expected_err='nuvar-read-num: /lgo has no effect' ;;
    # --json with a hostile text: a quote, a backslash, a line feed, a control byte, Cyrillic
    # and the code page's undefined 0x98, up to a zero byte.
    json_read)
        rig_options=(--card CARD) args=("-a$reader0" --json)
        sed_script=$(answer "00 B2 08 00 00" "08 07 22 5C 0A 01 C0 FF 98 00 41 90 00 via61")
        # The station is the host's name, as Windows (Wine) tells it.
        expected_out='{"schema_version":"1.3","station":"'$(hostname)'","id":"ID",'\
'"reader":"Virtual PCD 00 00",'\
'"atr":"3B6D000080318065B0894001F283009000","protocol":"T=0","serial_number":"0471220935",'\
'"text":"\"\\\n\u0001'$'\xd0\x90\xd1\x8f\xef\xbf\xbd''","chip_serial":"04A13C5E77108B",'\
'"outcome":"read","message":null,"pcsc_error":null,"exit_code":0,"retryable":false,'\
'"retries":0}'$'\n' ;;
    unknown_reader_reason)
        rig_options=(--card CARD) args=("-aNo Such Reader")
        expected_out=$'Error! Can not open reader!\n' expected_code=2
        expected_err='nuvar-read-num: cannot open reader "No Such Reader": SCARD_E_UNKNOWN_READER'\
' (0x80100009) Unknown reader specified' ;;
    # Wine has no system texts for the PC/SC codes: the project's table gives them.
    list_readers_without_service)
        rig_options=(--no-pcscd) args=(--list-readers) expected_code=1
        expected_err='nuvar-read-num: cannot list the readers: SCARD_E_NO_SERVICE (0x8010001D)'\
' Smart card service not running' ;;
    # Cards one after another in one process, each read once, in order.
    watch_cycled)
        rig_options=(--card CARD) args=("-a$reader0" --watch --count 3)
        sed_script=$(cycled_card 3)
        expected_out=$(cycled_result 0471220935 04A13C5E77108B
            cycled_result 0471220936 04A13C5E77108C
            cycled_result 0471220937 04A13C5E77108D)$'\n' ;;
    watch_json)
        rig_options=(--card CARD) args=("-a$reader0" --watch --count=2 --json --station desk-1)
        sed_script=$(cycled_card 2) json_times=1
        expected_out=$(watch_record 1 0471220935 04A13C5E77108B
            watch_record 2 0471220936 04A13C5E77108C)
        expected_out+=$'\n' ;;
    # The same card put in twice: the second read is marked a duplicate of the first.
    watch_duplicate)
        rig_options=(--card CARD) args=("-a$reader0" --watch --count=2 --json --station desk-1)
        sed_script="\$a leave-after 00 B2 07 00\\ncycle 2\\npause 0" json_times=1
        expected_out=$(watch_record 1 0471220935 04A13C5E77108B false null
            watch_record 2 0471220935 04A13C5E77108B true 1)$'\n' ;;
    # With --unique the duplicate is only said.
    watch_unique)
        rig_options=(--card CARD) args=("-a$reader0" --watch --count=2 --unique)
        sed_script="\$a leave-after 00 B2 07 00\\ncycle 2\\npause 0"
        expected_out=$result
        expected_err='nuvar-read-num: card 0471220935 was read before (read 1)' ;;
    # An empty reader watched until the timeout: pcscd stays idle while the program waits (Wine
    # answers a wait on the reader at once; the program pauses after each quiet answer).
    watch_idle_pcscd)
        rig_options=(--card none) args=("-a$reader0" --watch --timeout 10) expected_code=1
        wrapper=("$repo/tests/windows/pcscd_idle_cpu.sh")
        expected_err="nuvar-read-num: no card in $reader0 within 10 s" ;;
    # --exec: the hook (the tests' probe, copied into the work folder) gets the record of a
    # hostile text on its standard input, byte for byte the JSON line, and its fields as
    # variables; its own output goes to standard error.
    exec_hook)
        rig_options=(--card CARD)
        args=("-a$reader0" --json --station 'desk "7"; x' --exec ./hook_probe.exe)
        sed_script=$(answer "00 B2 08 00 00" "08 07 22 27 24 28 60 7C 26 90 00 via61")
        hook=1 expected_err=$'probe out\nprobe err'
        expected_out='{"schema_version":"1.3","station":"desk \"7\"; x","id":"ID",'\
'"reader":"Virtual PCD 00 00","atr":"3B6D000080318065B0894001F283009000","protocol":"T=0",'\
'"serial_number":"0471220935","text":"\"'"'"'$(`|&","chip_serial":"04A13C5E77108B",'\
'"outcome":"read","message":null,"pcsc_error":null,"exit_code":0,"retryable":false,'\
'"retries":0}'$'\n' ;;
    # --csv with --append to a new file: the header and the row, on standard output and in the
    # file, with CR LF line ends.
    append_csv)
        rig_options=(--card CARD) args=("-a$reader0" --csv --append reads.csv --station desk-1)
        spool=reads.csv crlf=1
        expected_out=$'schema_version,station,id,reader,atr,protocol,serial_number,text,'\
$'chip_serial,outcome,message,pcsc_error_code,pcsc_error_name,exit_code,retryable,retries\n'\
$'1.3,desk-1,ID,Virtual PCD 00 00,3B6D000080318065B0894001F283009000,T=0,0471220935,'\
$'NV-DEMO,04A13C5E77108B,read,,,,0,false,0\n'
        expected_spool=$expected_out ;;
    # A watch with --append: each record in the file as standard output has it.
    append_watch)
        rig_options=(--card CARD)
        args=("-a$reader0" --watch --count 2 --json --append reads.jsonl --station desk-1)
        sed_script=$(cycled_card 2) json_times=1 spool=reads.jsonl
        expected_out=$(watch_record 1 0471220935 04A13C5E77108B
            watch_record 2 0471220936 04A13C5E77108C)
        expected_out+=$'\n' expected_spool=$expected_out ;;
    # The hook, the spool and the station with letters that the ANSI code page may lack: taken
    # from the wide command line, they name the files they are and the station as given.
    exec_append_wide)
        rig_options=(--card CARD) hook=1 hook_folder="Папка ж" spool="Папка ж/reads.jsonl"
        args=("-a$reader0" --json --exec "./Папка ж/hook_probe.exe" "--append=Папка ж/reads.jsonl"
            --station "Станция 1")
        expected_err=$'probe out\nprobe err'
        expected_out='{"schema_version":"1.3","station":"Станция 1","id":"ID",'\
'"reader":"Virtual PCD 00 00","atr":"3B6D000080318065B0894001F283009000","protocol":"T=0",'\
'"serial_number":"0471220935","text":"NV-DEMO","chip_serial":"04A13C5E77108B",'\
'"outcome":"read","message":null,"pcsc_error":null,"exit_code":0,"retryable":false,'\
'"retries":0}'$'\n'
        expected_spool=$expected_out ;;
    # A second name in the spool's place: refused before any card is touched.
    append_refused)
        rig_options=(--card CARD) args=("-a$reader0" --json --append reads.jsonl) expected_code=1
        spool_link=1 no_wire=1
        expected_err='nuvar-read-num: cannot append to reads.jsonl: Has more than one link' ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
# A read's id is its own on each side: shown as ID.
uuid='[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'

# run SIDE PROGRAM...: runs one side in its own work directory; leaves out, code and files.
run() {
    local side=$1
    shift
    local work=$scratch/$side
    mkdir -p "$work"
    if [ -n "$ini_utf16" ]; then
        # UTF-16 with its byte-order mark.
        { if [ "$ini_utf16" = LE ]; then printf '\xff\xfe'; else printf '\xfe\xff'; fi
            printf '%s' "$ini" | iconv -f UTF-8 -t "UTF-16$ini_utf16"; } >"$work/readers.ini"
    elif [ -n "$ini" ]; then
        printf '%s' "$ini" >"$work/readers.ini"
    fi
    if [ $hard_links = 1 ]; then
        printf 'precious\n' >"$scratch/$side.victim"
        ln "$scratch/$side.victim" "$work/nuvar-read-num.rep.txt"
        ln "$scratch/$side.victim" "$work/nuvar-read-num.plan.txt"
    fi
    if [ $spool_link = 1 ]; then
        printf 'precious\n' >"$scratch/$side.victim"
        ln "$scratch/$side.victim" "$work/reads.jsonl"
    fi
    if [ $hook = 1 ]; then
        mkdir -p "$work/$hook_folder"
        cp "${probes[$side]}" "$work/$hook_folder/hook_probe.exe"
    fi
    local options=()
    for option in "${rig_options[@]}"; do
        [ "$option" = CARD ] && option=$(card_config "$side" "$sed_script")
        options+=("$option")
    done
    set +e
    # The hook finds its mode and folder in its environment (Wine is given them by name).
    (cd "$work" && printf '%s' "$input" |
        HOOK_PROBE_MODE=record HOOK_PROBE_DIR=. NUVAR_WINE_ENV="HOOK_PROBE_MODE HOOK_PROBE_DIR" \
        "$rig" --vcard "$vcard" --waiter "$waiter" "${options[@]}" --timeout 60 -- \
            "${wrapper[@]}" "$@" >"$scratch/$side.out" 2>"$scratch/$side.err")
    echo $? >"$scratch/$side.code"
    set -e
    tr -d '\r' <"$scratch/$side.out" >"$scratch/$side.stdout"
    if [ -n "$spool" ]; then
        tr -d '\r' <"$work/$spool" >"$scratch/$side.spool" || : >"$scratch/$side.spool"
    fi
    for file in "$scratch/$side.stdout" ${spool:+"$scratch/$side.spool"}; do
        sed -E -i "s/$uuid/ID/g" "$file"
        if [ $json_times = 1 ]; then
            sed -E -i "s/$watch_time/\"time\":\"T\"/g" "$file"
        fi
    done
    tr -d '\r' <"$scratch/$side.err" >"$scratch/$side.stderr"
}

run linux "$linux_program" "${args[@]}"
run windows "$repo/tools/wine-chroot-run" "$exe" "${args[@]}"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

cmp -s "$scratch/windows.stdout" <(printf '%s' "$expected_out") ||
    fail "standard output: $(od -c "$scratch/windows.stdout" | head -5)"
[ "$(cat "$scratch/windows.code")" = "$expected_code" ] ||
    fail "exit code $(cat "$scratch/windows.code"), expected $expected_code; $(cat "$scratch/windows.err")"
cmp -s "$scratch/windows.stdout" "$scratch/linux.stdout" || fail "standard output differs from Linux"
[ "$(cat "$scratch/windows.code")" = "$(cat "$scratch/linux.code")" ] ||
    fail "exit code differs from Linux ($(cat "$scratch/linux.code"))"
for file in rep.txt plan.txt; do
    linux_file=$scratch/linux/nuvar-read-num.$file
    windows_file=$scratch/windows/nuvar-read-num.$file
    if [ -e "$linux_file" ]; then
        cmp -s "$linux_file" "$windows_file" || fail "$file differs from Linux (or is missing)"
    elif [ -e "$windows_file" ]; then
        fail "$file written, where the Linux program writes none"
    fi
done
if [ -n "$expected_err" ]; then
    cmp -s "$scratch/linux.stderr" <(printf '%s\n' "$expected_err") ||
        fail "linux: standard error: $(cat "$scratch/linux.stderr")"
    cmp -s "$scratch/windows.stderr" <(printf '%s\n' "${expected_err_windows:-$expected_err}") ||
        fail "windows: standard error: $(cat "$scratch/windows.stderr")"
fi
if [ $hard_links = 1 ]; then
    for side in linux windows; do
        [ "$(cat "$scratch/$side.victim")" = precious ] || fail "$side: the linked file was written"
    done
fi
if [ -n "$spool" ]; then
    cmp -s "$scratch/windows.spool" <(printf '%s' "$expected_spool") ||
        fail "windows: $spool: $(head -c 600 "$scratch/windows.spool")"
    cmp -s "$scratch/windows.spool" "$scratch/linux.spool" || fail "$spool differs from Linux"
fi
if [ $crlf = 1 ]; then
    for side in linux windows; do
        for file in "$scratch/$side.out" "$scratch/$side/$spool"; do
            [ "$(grep -c $'[^\r]\r$' "$file")" = "$(wc -l <"$file")" ] ||
                fail "$side: $(basename "$file") has a line that does not end in one CR LF"
        done
    done
fi
if [ $hook = 1 ]; then
    for side in linux windows; do
        # Standard output's lines end in CR LF on Windows.
        cmp -s "$scratch/$side/stdin" <(tr -d '\r' <"$scratch/$side.out") ||
            fail "$side: the hook's input is not the JSON line: $(head -c 300 "$scratch/$side/stdin")"
        sed -E "s/$uuid/ID/g" "$scratch/$side/env" | tr '\0' '\n' >"$scratch/$side.env"
    done
    cmp -s "$scratch/windows.env" "$scratch/linux.env" ||
        fail "the hook's variables differ from Linux: $(diff "$scratch/linux.env" "$scratch/windows.env")"
    if [ "$case_name" = exec_hook ]; then
        grep -qxF "NUVAR_TEXT=\"'\$(\`|&" "$scratch/windows.env" ||
            fail "windows: NUVAR_TEXT: $(cat "$scratch/windows.env")"
    fi
fi
if [ $spool_link = 1 ]; then
    for side in linux windows; do
        [ "$(cat "$scratch/$side.victim")" = precious ] || fail "$side: the linked file was written"
    done
fi
if [ $no_wire = 1 ]; then
    for side in linux windows; do
        [ ! -s "$scratch/$side.wire" ] || fail "$side: the card received commands"
    done
fi
if [ -e "$scratch/linux.wire" ] || [ -e "$scratch/windows.wire" ]; then
    cmp -s "$scratch/linux.wire" "$scratch/windows.wire" ||
        fail "bytes on the wire differ: $(diff "$scratch/linux.wire" "$scratch/windows.wire" | head -5)"
fi
[ $failures -eq 0 ] && echo "ok: $case_name"
exit $((failures > 0))
