#!/usr/bin/env bash
# check_pe_tables.sh OBJDUMP EXPORTS_LIST PROGRAM.exe LIBRARY.dll
# Reads the PE import and export tables: the program and the DLL each export exactly the listed
# functions by name, and import only system DLLs (KERNEL32, msvcrt, WinSCard, USER32), so the
# program runs on a bare Windows with no runtime DLLs beside it.
set -euo pipefail
objdump=$1 list=$2 program=$3 library=$4

expected=$(grep -o 'CIO[A-Za-z0-9]*' "$list" | sort)
[ "$(echo "$expected" | wc -l)" -eq 22 ] || { echo "the list does not hold 22 names"; exit 1; }
allowed='^(kernel32|msvcrt|winscard|user32)\.dll$'

status=0
for file in "$program" "$library"; do
    tables=$("$objdump" -p "$file")
    exports=$(echo "$tables" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        awk '/^\t\[/ {print $NF}' | sort)
    if [ "$exports" != "$expected" ]; then
        echo "$(basename "$file") exports differ from the list:"
        diff <(echo "$expected") <(echo "$exports") || true
        status=1
    fi
    imports=$(echo "$tables" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
    foreign=$(echo "$imports" | grep -Ev "$allowed" || true)
    if [ -n "$foreign" ]; then
        echo "$(basename "$file") imports DLLs that are not the system's: $foreign"
        status=1
    fi
    if ! echo "$imports" | grep -qx winscard.dll; then
        echo "$(basename "$file") does not import WinSCard.dll: $imports"
        status=1
    fi
done
[ $status -eq 0 ] && echo "ok: 22 functions exported, only system DLLs imported"
exit $status
