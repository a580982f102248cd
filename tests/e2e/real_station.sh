#!/usr/bin/env bash
# A station of the many-stations rig (tools/station-rig) that is a real watch: the program
# reads CARDS cycled cards in the reader of the station's index, appends each read's record to
# the station's spool and hands it to the station's hook, as a station's service does. A hook
# gets 2 s: one that waits for the broker while it is away is ended, and its read is lost on
# that path, as a register that is away for long loses it there.
# usage: real_station.sh PROGRAM CARDS
set -euo pipefail
program=$1 cards=$2
: "${NUVAR_STATION_NAME:?}" "${NUVAR_STATION_INDEX:?}" "${NUVAR_STATION_SPOOL:?}" "${NUVAR_STATION_HOOK:?}"
readers=("Virtual PCD 00 00" "Virtual PCD 00 01" "Virtual PCD 2 00 00" "Virtual PCD 2 00 01")
exec "$program" "-a${readers[$NUVAR_STATION_INDEX]}" --watch --count "$cards" --json \
    --append "$NUVAR_STATION_SPOOL" --exec "$NUVAR_STATION_HOOK" --exec-timeout 2 \
    --station "$NUVAR_STATION_NAME"
