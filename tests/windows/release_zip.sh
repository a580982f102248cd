#!/usr/bin/env bash
# release_zip.sh REPO LINUX_BUILD BUILD CPACK OBJDUMP OBJCOPY WINDRES CC
# The Windows release as a user takes it: the zip that CPack makes of the build BUILD,
# unpacked into an empty folder. Its files are read (the list, the texts' CR LF, the version
# information and the manifest, no debug sections but a link to the debug file that stays in
# the build tree, the PE tables); the unpacked program runs under Wine 10 on the real PC/SC
# stack (a read, --help, /? and --version, beside the Linux program of LINUX_BUILD); and a C
# program is built against the folder with each import library, mingw-w64's (CC) and MSVC's
# (clang and lld-link for the MSVC ABI), and lists the readers through the unpacked DLL.
set -euo pipefail

# Inside the stack: release_zip.sh --runs REPO FOLDER RUNS runs the programs one after the
# other in FOLDER, each one's standard output (CR stripped), standard error and exit code in RUNS.
if [ "${1:-}" = --runs ]; then
    repo=$2 folder=$3 runs=$4
    cd "$folder"
    set +e
    run() {
        local name=$1
        shift
        "$repo/tools/wine-chroot-run" "$@" >"$runs/$name.raw" 2>"$runs/$name.err"
        echo $? >"$runs/$name.code"
        tr -d '\r' <"$runs/$name.raw" >"$runs/$name.out"
    }
    run read nuvar-read-num.exe "-aVirtual PCD 00 00"
    run help nuvar-read-num.exe --help
    run version nuvar-read-num.exe --version
    run usage nuvar-read-num.exe "/?"
    run consumer-gnu consumer-gnu.exe
    run consumer-msvc consumer-msvc.exe
    exit 0
fi

repo=$1 linux_build=$2 build=$3 cpack=$4 objdump=$5 objcopy=$6 windres=$7 cc=$8
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
linux_program=$linux_build/nuvar-read-num
for needed in "$vcard" "$waiter" "$linux_program"; do
    [ -x "$needed" ] || { echo "missing $needed: build the Linux tree first" >&2; exit 1; }
done
version=$("$linux_program" --version | sed 's/^nuvar-read-num //')
name=nuvar-read-num-$version-win64

scratch=$(mktemp -d /tmp/nuvar-release.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" ||
    { cat "$scratch/cpack.log"; exit 1; }
zip=$scratch/package/$name.zip
[ -f "$zip" ] || { echo "no $name.zip: $(ls "$scratch/package")"; exit 1; }

expected_files=(LICENSE.txt README.txt cardio.def cardio.dll cardio.lib cardio/cardio.h
    libcardio.dll.a nuvar-read-num.exe)
files=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
[ "$files" = "$(printf '%s\n' "${expected_files[@]}" | sort)" ] ||
    fail "the zip holds: $(echo $files)"

folder=$scratch/folder
mkdir "$folder"
(cd "$folder" && cmake -E tar xf "$zip")

# The texts, for Windows editors: every line ends in CR LF, the last one too.
for text in README.txt LICENSE.txt; do
    [ "$(grep -cv $'\r$' "$folder/$text")" = 0 ] && [ -z "$(tail -c 1 "$folder/$text")" ] ||
        fail "$text has lines without CR LF"
done
! grep -q '@[A-Z_]*@' "$folder/README.txt" || fail "README.txt has a placeholder left"
cmp -s "$folder/LICENSE.txt" <(sed 's/$/\r/' "$repo/LICENSE") || fail "LICENSE.txt is not LICENSE"
cmp -s "$folder/cardio/cardio.h" "$repo/cardio/cardio.h" || fail "cardio/cardio.h is not the header"
[ "$(grep -o 'CIO[A-Za-z0-9]*' "$folder/cardio.def")" = \
    "$(grep -o 'CIO[A-Za-z0-9]*' "$repo/cardio/exports.dynamic")" ] ||
    fail "cardio.def does not list the exported names"

# value RESOURCES NAME: a string of the version information, as windres writes it.
value() {
    sed -n "s/^ *VALUE \"$2\", \"\(.*\)\"\$/\1/p" <<<"$1"
}
copyright="$(grep -m 1 '^Copyright ' "$repo/LICENSE"); $(head -n 1 "$repo/LICENSE")"
numeric_version="$(sed 's/\./, /g' <<<"$version"), 0"
for file_and_type in nuvar-read-num.exe:0x1 cardio.dll:0x2; do
    file=${file_and_type%:*} type=${file_and_type#*:}
    binary=$folder/$file
    debug_file=$build/release/$file.debug

    sections=$("$objdump" -h "$binary" | awk '$1 ~ /^[0-9]+$/ {print $2}')
    debug_sections=$(grep '^\.debug' <<<"$sections" || true)
    [ -z "$debug_sections" ] || fail "$file has debug sections: $(echo $debug_sections)"
    ! grep -q '^\[' <<<"$("$objdump" -t "$binary")" || fail "$file has a symbol table"
    # The debug link: the debug file's name, zero bytes up to a multiple of 4, its CRC-32
    # (gzip's trailer has the same CRC of the same bytes).
    link_name=""
    rm -f "$scratch/link"
    "$objcopy" --dump-section ".gnu_debuglink=$scratch/link" "$binary" "$scratch/copy" 2>/dev/null || true
    [ ! -s "$scratch/link" ] || link_name=$(tr '\0' '\n' <"$scratch/link" | head -n 1)
    if [ "$link_name" = "$file.debug" ]; then
        link_crc=$(od -An -tx1 -j $(((${#link_name} + 4) / 4 * 4)) -N 4 "$scratch/link" | tr -d ' ')
        debug_crc=$(gzip -c "$debug_file" | tail -c 8 | od -An -tx1 -N 4 | tr -d ' ')
        [ "$link_crc" = "$debug_crc" ] || fail "$file's debug link does not match $debug_file"
    else
        fail "$file links to '$link_name', not to $file.debug"
    fi
    grep -q ' \.debug_info ' <<<"$("$objdump" -h "$debug_file")" ||
        fail "$debug_file has no debug information"

    resources=$("$windres" -i "$binary" -O rc) || fail "$file has no resources"
    grep -qx " FILEVERSION $numeric_version" <<<"$resources" &&
        grep -qx " PRODUCTVERSION $numeric_version" <<<"$resources" ||
        fail "$file's numeric versions are not $numeric_version"
    grep -qx " FILETYPE $type" <<<"$resources" || fail "$file's file type is not $type"
    for pair in "FileVersion=$version" "ProductVersion=$version" "ProductName=nuvar-read-num" \
        "OriginalFilename=$file" "LegalCopyright=$copyright"; do
        [ "$(value "$resources" "${pair%%=*}")" = "${pair#*=}" ] ||
            fail "$file: ${pair%%=*} is '$(value "$resources" "${pair%%=*}")'"
    done
    [ -n "$(value "$resources" FileDescription)" ] || fail "$file has no FileDescription"
done

# The program's manifest: the resource of type 24 (RT_MANIFEST), as windres writes its strings.
# Windows reads each part only in its own namespace.
{ "$windres" -i "$folder/nuvar-read-num.exe" -O rc || true; } |
    sed -n '/^1 24 /,/^END/s/^  "\(.*\)"$/\1/p' | sed 's/""/"/g; s/\\n$//' >"$scratch/manifest.xml"
# manifest NAMESPACE ELEMENT ATTRIBUTE: the attribute's values, one a line.
manifest() {
    xmllint --xpath "//*[local-name()='$2' and namespace-uri()='urn:schemas-microsoft-com:$1']/@$3" \
        "$scratch/manifest.xml" 2>/dev/null | sed 's/^ *[A-Za-z]*="\(.*\)"$/\1/'
}
if xmllint --noout "$scratch/manifest.xml"; then
    [ "$(manifest asm.v3 requestedExecutionLevel level)" = asInvoker ] ||
        fail "the manifest does not ask to run as the invoker"
    # Windows 7, 8, 8.1, and 10 and 11.
    os_ids=({35138b9a-5d96-4fbd-8e2d-a2440225f93a} {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}
        {1f676c76-80e1-4239-95bb-83d0f6d0da78} {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a})
    [ "$(manifest compatibility.v1 supportedOS Id | sort)" = "$(printf '%s\n' "${os_ids[@]}" | sort)" ] ||
        fail "the manifest's systems: $(echo $(manifest compatibility.v1 supportedOS Id))"
else
    fail "no manifest, or not XML: $(head -c 300 "$scratch/manifest.xml")"
fi

"$(dirname "$0")/check_pe_tables.sh" "$objdump" "$repo/cardio/exports.dynamic" \
    "$folder/nuvar-read-num.exe" "$folder/cardio.dll" >"$scratch/pe.log" || fail "$(cat "$scratch/pe.log")"

# A user's C program, built as README.txt says: with mingw-w64, and for the MSVC ABI with an
# MSVC-compatible linker.
consumer=$(dirname "$0")/library_consumer.c
"$cc" -Wall -Wextra -Werror -I"$folder" "$consumer" -L"$folder" -lcardio \
    -o "$folder/consumer-gnu.exe" || fail "the C program does not build with libcardio.dll.a"
clang --target=x86_64-pc-windows-msvc -ffreestanding -Wall -Wextra -Werror -I"$folder" \
    -c "$consumer" -o "$scratch/consumer.obj" &&
    lld-link /nologo /entry:main /subsystem:console /nodefaultlib \
        "/out:$folder/consumer-msvc.exe" "$scratch/consumer.obj" "$folder/cardio.lib" \
        "$("$cc" -print-file-name=libkernel32.a)" ||
    fail "the C program does not link with cardio.lib"

mkdir "$scratch/runs" "$scratch/expected"
"$repo/tools/pcsc-rig" --vcard "$vcard" --waiter "$waiter" --card "$repo/tools/demo-card.conf" \
    --timeout 120 -- "$0" --runs "$repo" "$folder" "$scratch/runs" || fail "the stack ended with $?"
printf '\nSerial Number: 0471220935\nNUVAR: NV-DEMO.04A13C5E77108B\n' >"$scratch/expected/read"
"$linux_program" --help >"$scratch/expected/help"
"$linux_program" --version >"$scratch/expected/version"
cp "$scratch/expected/help" "$scratch/expected/usage"
printf 'Virtual PCD 00 00\nVirtual PCD 00 01\n' >"$scratch/expected/consumer-gnu"
cp "$scratch/expected/consumer-gnu" "$scratch/expected/consumer-msvc"
for run in read help version usage consumer-gnu consumer-msvc; do
    [ "$(cat "$scratch/runs/$run.code" 2>/dev/null)" = 0 ] ||
        fail "$run: exit code $(cat "$scratch/runs/$run.code" 2>/dev/null); $(cat "$scratch/runs/$run.err" 2>/dev/null)"
    cmp -s "$scratch/runs/$run.out" "$scratch/expected/$run" ||
        fail "$run printed: $(od -c "$scratch/runs/$run.out" 2>/dev/null | head -5)"
done

[ $failures -eq 0 ] && echo "ok: $name.zip"
exit $((failures > 0))
