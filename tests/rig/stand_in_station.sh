#!/usr/bin/env bash
# A station without a reader, for the many-stations rig (tools/station-rig): READS records with
# ids of their own, each appended to the station's spool as one line and then handed to the
# hook on its standard input, as a watch with --append and --exec does, a read every DELAY s.
# usage: stand_in_station.sh READS DELAY
set -euo pipefail
reads=$1 delay=$2
: "${NUVAR_STATION_NAME:?}" "${NUVAR_STATION_SPOOL:?}" "${NUVAR_STATION_HOOK:?}"
for ((sequence = 1; sequence <= reads; sequence++)); do
    id=$(cat /proc/sys/kernel/random/uuid)
    serial=$(printf '%010d' $((sequence + 1000 * ${NUVAR_STATION_INDEX:-0})))
    record=$(printf '{"schema_version":"1.3","sequence":%d,"station":"%s","id":"%s","reader":"Virtual PCD 00 00","serial_number":"%s","outcome":"read","exit_code":0}' \
        "$sequence" "$NUVAR_STATION_NAME" "$id" "$serial")
    printf '%s\n' "$record" >>"$NUVAR_STATION_SPOOL"
    # As --exec: the record on standard input, the station in the environment, a time limit;
    # a hook that fails (the broker away) is the hook's loss.
    printf '%s\n' "$record" | NUVAR_STATION=$NUVAR_STATION_NAME NUVAR_ID=$id \
        timeout 10 "$NUVAR_STATION_HOOK" || true
    sleep "$delay"
done
