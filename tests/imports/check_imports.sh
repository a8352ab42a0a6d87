#!/usr/bin/env bash
# Checks the DLLs we ship against what Windows XP SP3 (64-bit: XP x64 / Server 2003 SP2)
# offers, and against per-thread storage that would cost a TLS slot per load:
#  - every imported function is on allowed_imports.txt (for this architecture), so that a
#    new import is a conscious choice; no import by ordinal; nothing imported from rapi.dll;
#  - from the DLL's link map (with cross references): no emulated thread-local variable
#    (__emutls), nothing in the .tls section but the C runtime's own markers (the CRT's
#    TLS directory holds no variables), and TlsAlloc called only by our own per-thread
#    store (and by the runtime's unused key function, which nothing calls).
#
#   check_imports.sh <objdump> <i686|x86_64> <allowed_imports.txt> <maps dir> <dll>...
set -uo pipefail

objdump=$1 arch=$2 allowed=$3 maps=$4
shift 4
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# "dll function" lines, lower-case DLL names, for this architecture.
allowed_list=$(sed 's/#.*//' "$allowed" | awk -v arch="$arch" \
    'NF >= 2 && (NF == 2 || $3 == arch) { print tolower($1), $2 }' | sort -u)

for dll in "$@"; do
    name=$(basename "$dll")
    [ -f "$dll" ] || { fail "$name: not built ($dll)"; continue; }
    dump=$("$objdump" -p "$dll") || { fail "$name: $objdump failed"; continue; }
    # Import lines are "<tab><vma><tab> <hint>  <name>"; anything else in a DLL's block
    # (an import by ordinal) is reported as it stands.
    imports=$(printf '%s\n' "$dump" | awk '
        /^The Import Tables/ { inside = 1; next }
        /^There is an export table|^The Export Tables|^The Function Table|^PE File Base Relocations/ { inside = 0 }
        !inside { next }
        /DLL Name:/ { dll = tolower($3); next }
        /vma:|^ *$|^ [0-9a-f]+\t/ { next }
        dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print dll, $3; next }
        dll != "" { print dll, "<unnamed:" $0 ">" }')
    count=0
    while read -r import_dll function; do
        [ -n "$import_dll" ] || continue
        count=$((count + 1))
        if ! grep -qxF "$import_dll $function" <<<"$allowed_list"; then
            fail "$name imports $import_dll!$function, which is not on $(basename "$allowed") for $arch"
        fi
    done <<<"$imports"
    [ "$count" -gt 0 ] || fail "$name: no imports read from $objdump -p"
    # The device library is loaded at the first device call from trusted folders only; an
    # import of it would have the loader look for it in the host's folder and on PATH.
    if grep -qi '^rapi\.dll ' <<<"$imports"; then
        fail "$name imports rapi.dll: $(grep -i '^rapi\.dll ' <<<"$imports" | tr '\n' ' ')"
    fi
    echo "$name: $count imports checked"

    map="$maps/${name%.dll}.map"
    [ -f "$map" ] || { fail "$name: no link map $map"; continue; }
    if grep -q "__emutls" "$map"; then
        fail "$name links emulated thread-local storage: $(grep -m3 -B1 '__emutls' "$map" | tr -s ' ' | tr '\n' ' ')"
    fi
    tls_inputs=$(awk '/^\.tls / { inside = 1; next } inside && /^$/ { exit } inside && /^ \.tls/ && NF >= 4 { print $NF }' "$map")
    [ -n "$tls_inputs" ] || fail "$name: the .tls section of $map was not found"
    while read -r input; do
        [ -z "$input" ] || [[ "$input" == *tlssup.o\) ]] || fail "$name: $input puts data in the .tls section"
    done <<<"$tls_inputs"
    # Cross references: a symbol line ("name  defining file") is followed by indented
    # lines, one per file that refers to it.
    refs=$(awk '/^Cross Reference Table/ { inside = 1; next }
        inside && /^[^ ]/ { symbol = $1; next }
        inside && /^ +[^ ]/ { print symbol, $1 }' "$map")
    [ -n "$refs" ] || fail "$name: no cross reference table in $map"
    while read -r symbol user; do
        [ -n "$symbol" ] || continue
        case "$user" in
            *VantrelModule.cpp.obj\) | *StandInState.cpp.obj | *libgcc.a\(gthr-win32.o\)) ;;
            *) fail "$name: $user calls TlsAlloc ($symbol)" ;;
        esac
    done < <(grep -E '^_+imp_+TlsAlloc(@0)? ' <<<"$refs")
    while read -r symbol user; do
        [ -n "$symbol" ] && fail "$name: $user calls $symbol (a TLS key of the runtime)"
    done < <(grep -E '^_*__gthr_win32_key_create ' <<<"$refs")
done

if [ "$failures" -ne 0 ]; then
    echo "$failures problem(s)"
    exit 1
fi
echo "PASS: $# DLLs import only what $arch Windows XP offers and use no emulated TLS"
