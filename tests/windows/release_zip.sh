#!/usr/bin/env bash
# release_zip.sh REPO LINUX_BUILD BUILD OBJDUMP OBJCOPY WINDRES CC CXX
# The Windows release as a user takes it: the zip that tools/windows-zip makes of the build
# BUILD, checked against its SHA256SUMS and unpacked into an empty folder. Its files are read
# (the one folder and its list, every text's CR LF, the notices, the version information and the
# manifest, no debug sections but a link to the debug file that stays in the build tree, the PE
# tables); the unpacked program runs under Wine 10 on the real PC/SC stack (a read, --help, /?
# and --version, beside the Linux program of LINUX_BUILD); and a C program is built against the
# folder with each import library, mingw-w64's (CC) and MSVC's (clang and lld-link for the MSVC
# ABI), and through the CMake package with mingw-w64's toolchain (with cardio.dll and with the
# static library) and with the MSVC ABI's (cardio.lib; the program writing its own lines through
# the UCRT), as README.txt says; each lists the readers through the library, then shows the
# error-return mode (an unknown reader, an empty one, a command too long for T=0) and the
# default sink's line in its place between the program's own, ahead of a line that msvcrt's
# stdout buffer holds until the end, with standard output on a pipe; and without the Smart Card
# service the listing's failure.
set -euo pipefail

# Inside the stack: release_zip.sh --runs REPO FOLDER RUNS runs the programs one after the
# other in FOLDER, each one's standard output (CR stripped), standard error and exit code in RUNS.
# Standard output is a pipe, as a script reads it, where the C runtimes buffer their stdout.
consumers=(gnu msvc cmake static cmake-ucrt)
if [ "${1:-}" = --runs ]; then
    repo=$2 folder=$3 runs=$4
    cd "$folder"
    set +e
    run() {
        local name=$1
        shift
        "$repo/tools/wine-chroot-run" "$@" 2>"$runs/$name.err" | cat >"$runs/$name.raw"
        echo "${PIPESTATUS[0]}" >"$runs/$name.code"
        tr -d '\r' <"$runs/$name.raw" >"$runs/$name.out"
    }
    if [ "${5:-}" = no-service ]; then
        for consumer in "${consumers[@]}"; do
            run "no-service-$consumer" "bin/consumer-$consumer.exe" no-service
        done
        exit 0
    fi
    run read bin/nuvar-read-num.exe "-aVirtual PCD 00 00"
    run help bin/nuvar-read-num.exe --help
    run version bin/nuvar-read-num.exe --version
    run usage bin/nuvar-read-num.exe "/?"
    for consumer in "${consumers[@]}"; do
        run "consumer-$consumer" "bin/consumer-$consumer.exe"
    done
    exit 0
fi

repo=$1 linux_build=$2 build=$3 objdump=$4 objcopy=$5 windres=$6 cc=$7 cxx=$8
here=$(cd "$(dirname "$0")" && pwd)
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

"$repo/tools/windows-zip" "$build" "$scratch/package" >"$scratch/zip.log" ||
    { cat "$scratch/zip.log"; exit 1; }
zip=$scratch/package/$name.zip
[ -f "$zip" ] || { echo "no $name.zip: $(ls "$scratch/package")"; exit 1; }
(cd "$scratch/package" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l <"$scratch/package/SHA256SUMS")" = 1 ] || fail "SHA256SUMS: $(cat "$scratch/package/SHA256SUMS")"

text_files=(README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt include/cardio/cardio.h lib/cardio.def
    lib/cmake/cardio/cardioConfig.cmake lib/cmake/cardio/cardioConfigVersion.cmake)
expected_files=("${text_files[@]}" bin/cardio.dll bin/nuvar-read-num.exe lib/cardio.lib
    lib/libcardio.a lib/libcardio.dll.a)
files=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
[ "$files" = "$(printf "$name/%s\n" "${expected_files[@]}" | sort)" ] ||
    fail "the zip holds: $(echo $files)"

mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && unzip -q "$zip")
folder=$scratch/unpacked/$name
[ "$(ls "$scratch/unpacked")" = "$name" ] || fail "the zip has more than its folder: $(ls "$scratch/unpacked")"

# The texts, for Windows editors: every line ends in CR LF, the last one too.
for text in "${text_files[@]}"; do
    [ "$(grep -cv $'\r$' "$folder/$text")" = 0 ] && [ -z "$(tail -c 1 "$folder/$text")" ] ||
        fail "$text has lines without CR LF"
done
! grep -q '@[A-Z_]*@' "$folder/README.txt" || fail "README.txt has a placeholder left"
cmp -s "$folder/LICENSE.txt" <(sed 's/$/\r/' "$repo/LICENSE") || fail "LICENSE.txt is not LICENSE"
cmp -s "$folder/include/cardio/cardio.h" <(sed 's/$/\r/' "$repo/cardio/cardio.h") ||
    fail "include/cardio/cardio.h is not the header"
[ "$(grep -o 'CIO[A-Za-z0-9]*' "$folder/lib/cardio.def")" = \
    "$(grep -o 'CIO[A-Za-z0-9]*' "$repo/cardio/exports.dynamic")" ] ||
    fail "cardio.def does not list the exported names"
# Each licence of the code linked in, as the Debian packages give it.
for notice in "mingw-w64 runtime" "Zope Public License 2.1" "winpthreads" \
    "GCC RUNTIME LIBRARY EXCEPTION" "libstdc++ and libgcc" "Niels Lohmann" \
    "Permission is hereby granted, free of charge"; do
    grep -qF "$notice" "$folder/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt lacks '$notice'"
done

# value RESOURCES NAME: a string of the version information, as windres writes it.
value() {
    sed -n "s/^ *VALUE \"$2\", \"\(.*\)\"\$/\1/p" <<<"$1"
}
copyright="$(grep -m 1 '^Copyright ' "$repo/LICENSE"); $(head -n 1 "$repo/LICENSE")"
numeric_version="$(sed 's/\./, /g' <<<"$version"), 0"
for file_and_type in nuvar-read-num.exe:0x1 cardio.dll:0x2; do
    file=${file_and_type%:*} type=${file_and_type#*:}
    binary=$folder/bin/$file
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
{ "$windres" -i "$folder/bin/nuvar-read-num.exe" -O rc || true; } |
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

"$here/check_pe_tables.sh" "$objdump" "$repo/cardio/exports.dynamic" \
    "$folder/bin/nuvar-read-num.exe" "$folder/bin/cardio.dll" >"$scratch/pe.log" || fail "$(cat "$scratch/pe.log")"

# imports PROGRAM: the DLLs it imports, lower case, one a line.
imports() {
    "$objdump" -p "$1" | awk '/DLL Name:/ {print tolower($3)}' | sort -u
}

# A user's C program, built as README.txt says: with mingw-w64, and for the MSVC ABI with an
# MSVC-compatible linker; then through the CMake package, with the DLL and the static library,
# and for the MSVC ABI, there a program of the UCRT.
consumer=$here/library_consumer.c
"$cc" -Wall -Wextra -Werror -I"$folder/include" "$consumer" -L"$folder/lib" -lcardio \
    -o "$folder/bin/consumer-gnu.exe" || fail "the C program does not build with libcardio.dll.a"
clang --target=x86_64-pc-windows-msvc -ffreestanding -Wall -Wextra -Werror -I"$folder/include" \
    -c "$consumer" -o "$scratch/consumer.obj" &&
    lld-link /nologo /entry:main /subsystem:console /nodefaultlib \
        "/out:$folder/bin/consumer-msvc.exe" "$scratch/consumer.obj" "$folder/lib/cardio.lib" \
        "$("$cc" -print-file-name=libkernel32.a)" ||
    fail "the C program does not link with cardio.lib"
# cmake_consumer KIND TOOLCHAIN TARGET [CMAKE ARGUMENTS...]: bin/consumer-KIND.exe, its log in
# the scratch folder.
cmake_consumer() {
    local kind=$1 toolchain=$2 target=$3
    shift 3
    {
        cmake -S "$here/consumer" -B "$scratch/consumer-$kind" -G Ninja --toolchain "$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCONSUMER_SOURCE="$consumer" -DCONSUMER_TARGET="$target" \
            "$@" &&
            cmake --build "$scratch/consumer-$kind" &&
            cp "$scratch/consumer-$kind/consumer.exe" "$folder/bin/consumer-$kind.exe"
    } >"$scratch/consumer-$kind.log" 2>&1 ||
        fail "find_package(cardio CONFIG) for consumer-$kind with $target: $(tail -n 20 "$scratch/consumer-$kind.log")"
}
# links_with KIND LIBRARY: the program was linked with the folder's lib/LIBRARY.
links_with() {
    grep -qF "$folder/lib/$2" "$scratch/consumer-$1/build.ninja" ||
        fail "consumer-$1 is not linked with lib/$2"
}
cmake_consumer cmake "$repo/cmake/mingw-w64.cmake" cardio::cardio \
    -Dcardio_DIR="$folder/lib/cmake/cardio"
links_with cmake libcardio.dll.a
cmake_consumer static "$repo/cmake/mingw-w64.cmake" cardio::cardio_static \
    -Dcardio_DIR="$folder/lib/cmake/cardio"
links_with static libcardio.a
# The folder as README.txt names it, on CMAKE_PREFIX_PATH.
cmake_consumer cmake-ucrt "$here/consumer/clang-msvc.cmake" cardio::cardio \
    -DCMAKE_PREFIX_PATH="$folder" -DCONSUMER_DEFINITIONS=CONSUMER_UCRT
links_with cmake-ucrt cardio.lib
for consumer_exe in gnu msvc cmake cmake-ucrt; do
    imports "$folder/bin/consumer-$consumer_exe.exe" | grep -qx cardio.dll ||
        fail "consumer-$consumer_exe.exe does not import cardio.dll"
done
# Its own C runtime is the UCRT's, not msvcrt.
[ "$(imports "$folder/bin/consumer-cmake-ucrt.exe" | grep -v '^cardio\.dll$' | grep -v '^kernel32\.dll$')" = \
    api-ms-win-crt-stdio-l1-1-0.dll ] ||
    fail "consumer-cmake-ucrt.exe imports: $(echo $(imports "$folder/bin/consumer-cmake-ucrt.exe"))"
! imports "$folder/bin/consumer-static.exe" | grep -qx cardio.dll ||
    fail "consumer-static.exe imports cardio.dll"
# README.txt's static links: -static with -lcardio takes the static library; naming the import
# library as a file keeps the DLL.
"$cxx" -x c -static -I"$folder/include" "$consumer" -x none -L"$folder/lib" -lcardio -lwinscard \
    -o "$scratch/static-lcardio.exe" || fail "-static -lcardio -lwinscard does not link"
! imports "$scratch/static-lcardio.exe" | grep -qx cardio.dll ||
    fail "-static -lcardio links cardio.dll, not libcardio.a"
"$cxx" -x c -static -I"$folder/include" "$consumer" -x none "$folder/lib/libcardio.dll.a" \
    -o "$scratch/static-dll.exe" || fail "-static with libcardio.dll.a does not link"
imports "$scratch/static-dll.exe" | grep -qx cardio.dll ||
    fail "-static with libcardio.dll.a does not import cardio.dll"

mkdir "$scratch/runs" "$scratch/expected"
"$repo/tools/pcsc-rig" --vcard "$vcard" --waiter "$waiter" --card "$repo/tools/demo-card.conf" \
    --timeout 120 -- "$here/release_zip.sh" --runs "$repo" "$folder" "$scratch/runs" || fail "the stack ended with $?"
"$repo/tools/pcsc-rig" --no-pcscd --timeout 120 -- \
    "$here/release_zip.sh" --runs "$repo" "$folder" "$scratch/runs" no-service || fail "the stack ended with $?"
printf '\nSerial Number: 0471220935\nNUVAR: NV-DEMO.04A13C5E77108B\n' >"$scratch/expected/read"
"$linux_program" --help >"$scratch/expected/help"
"$linux_program" --version >"$scratch/expected/version"
cp "$scratch/expected/help" "$scratch/expected/usage"
# The default sink's line (the system's text after the code left out) comes between the
# program's own lines, in the order written; the line given to msvcrt's stdout before it comes at
# the end, when msvcrt empties its buffer. A sink writing through that buffer would put the
# library's line after the held one (Wine's msvcrt lets a line out at its line feed, Windows'
# msvcrt at the program's end).
printf '%s\n' "Virtual PCD 00 00" "Virtual PCD 00 01" "mode: 00000000 00000000" before \
    $'\xce\xf8\xe8\xe1\xea\xe0 SCardConnect: 80100009' after \
    "unknown reader: 80100009 80100009" "no card: 8010000C 8010000C" "open: 00000000 00000000" \
    "Lc 300 on T=0: FFFFFFFF FFFFFFFF" "held by msvcrt until the end" >"$scratch/expected/consumer-gnu"
printf '%s\n' "mode: 00000000 00000000" $'\xce\xf8\xe8\xe1\xea\xe0 SCardEstablishContext: 8010001D' \
    "listing: 8010001D 8010001D" \
    >"$scratch/expected/no-service-gnu"
runs=(read help version usage)
for consumer_exe in "${consumers[@]}"; do
    for run in consumer no-service; do
        [ "$consumer_exe" = gnu ] || cp "$scratch/expected/$run-gnu" "$scratch/expected/$run-$consumer_exe"
        sed -i -e 's/^\(\xce\xf8\xe8\xe1\xea\xe0 SCard[A-Za-z]*: [0-9A-F]\{8\}\).*/\1/' -e '/^$/d' \
            "$scratch/runs/$run-$consumer_exe.out" 2>/dev/null || true
        runs+=("$run-$consumer_exe")
    done
done
for run in "${runs[@]}"; do
    [ "$(cat "$scratch/runs/$run.code" 2>/dev/null)" = 0 ] ||
        fail "$run: exit code $(cat "$scratch/runs/$run.code" 2>/dev/null); $(cat "$scratch/runs/$run.err" 2>/dev/null)"
    cmp -s "$scratch/runs/$run.out" "$scratch/expected/$run" ||
        fail "$run printed, against what was expected: $(diff "$scratch/expected/$run" "$scratch/runs/$run.out" | head -n 12)"
done

[ $failures -eq 0 ] && echo "ok: $name.zip"
exit $((failures > 0))
