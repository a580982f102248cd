#!/usr/bin/env bash
# Many stations into one register, end to end: three real watches (three readers of the
# private PC/SC stack, cycled cards), each handing its reads on by --exec to mosquitto_pub and
# by --append to a spool that a shipper sends on, into one Mosquitto broker that is restarted
# in the middle (tools/station-rig). Every card must reach the register once by its id on the
# spool path.
# usage: stations.sh REPO PROGRAM VCARD WAITER
set -euo pipefail
repo=$1 program=$2 vcard=$3 waiter=$4
readonly stations=3 cards=20 pause_ms=100

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvar-stations.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
# Each reader's cards: the demo card, card K answering its serials plus K - 1, leaving after
# its read.
cards_options=()
for ((index = 0; index < stations; index++)); do
    config=$scratch/card$index.conf
    cp "$repo/tools/demo-card.conf" "$config"
    printf '%s\n' "serial 80 FE 06 00 = 0 7" "serial 00 B2 07 00 00 = 2 5" \
        "leave-after 00 B2 07 00" "cycle $cards" "pause $pause_ms" >>"$config"
    cards_options+=(--card "$config")
done
"$repo/tools/pcsc-rig" --vcard "$vcard" --waiter "$waiter" "${cards_options[@]}" --timeout 150 -- \
    "$repo/tools/station-rig" --stations $stations --restart-at 15 --expect $((stations * cards)) -- \
    "$repo/tests/e2e/real_station.sh" "$program" $cards
