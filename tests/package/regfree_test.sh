#!/usr/bin/env bash
# Use without registration: in a copy of a fresh 64-bit prefix where nothing of ours is
# registered (a copy for each bitness), regfree_client.exe of that bitness (its application manifest depends on the
# assembly Pelbrook_Vantrel) runs from a folder holding what the package ships for that
# bitness: Pelbrook_Vantrel.dll with its Pelbrook_Vantrel.manifest and Pelbrook_VantrelDevice.tlb, and the stand-in
# rapi.dll. It creates both classes by ProgID and calls them. Without the manifest it must fail.
#   regfree_test.sh SOURCE_DIR DIST CLIENT_X86 CLIENT_X64 TEMPLATE_PREFIX WORK_DIR
set -uo pipefail
if [ $# -ne 6 ]; then
  echo "usage: $0 SOURCE_DIR DIST CLIENT_X86 CLIENT_X64 TEMPLATE_PREFIX WORK_DIR" >&2
  exit 2
fi
src=$1 dist=$2 client32=$3 client64=$4 template=$5 work=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=0
fail() { echo "regfree_test: FAIL $*"; failures=$((failures + 1)); }

export WINEDEBUG=-all LC_ALL=C.UTF-8
unset WINEARCH
wine64=${VANTREL_WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
rm -rf "$work"
mkdir -p "$work"

identifiers=$(bash "$src/scripts/identifiers.sh") || exit 1
id() { printf '%s\n' "$identifiers" | sed -n "s/^$1=//p"; }
device_identifiers=$(bash "$src/scripts/identifiers.sh" "$src/server/VantrelDevice.idl") || exit 1
device_id() { printf '%s\n' "$device_identifiers" | sed -n "s/^$1=//p"; }
class_ids=("$(id CLASS_ID)" "$(id PROGID)" "$(device_id CLASS_ID)" "$(device_id PROGID)")
library_ids=("$(id LIBRARY_ID)" "$(id INTERFACE_ID)" "$(device_id LIBRARY_ID)" "$(device_id INTERFACE_ID)"
             "$(device_id DISPINTERFACE_ID)")
needles=("${class_ids[@]}" "${library_ids[@]}")
registered() { perl "$here/registry_entries.pl" "$WINEPREFIX/system.reg" "$@"; }
flush() { wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; }

device=$work/device
mkdir -p "$device/My Documents"
echo 'on the device' >"$device/My Documents/here.txt"
export VANTREL_DEVICE_ROOT=$(winepath -w "$device" 2>/dev/null | tr -d '\r')

run_client() {  # run_client BITNESS FOLDER
  local loader=wine
  [ "$1" = x64 ] && loader=$wine64
  (cd "$2" && timeout -k 10 120 "$loader" "$(winepath -w "$2/regfree_client.exe" 2>/dev/null | tr -d '\r')" \
     '\My Documents\here.txt' </dev/null 2>&1) | tr -d '\r' >"$work/client.out"
  local rc=${PIPESTATUS[0]}
  sed 's/^/  | /' "$work/client.out"
  return $rc
}

for b in x86 x64; do
  export WINEPREFIX=$work/wineprefix-$b
  cp -a "$template" "$WINEPREFIX" || { echo "regfree_test: FAILED: cannot copy $template"; exit 1; }
  left=$(registered "${needles[@]}")
  [ -z "$left" ] || fail "$b: the fresh prefix has entries of the component: $left"
  client=$client32
  [ $b = x64 ] && client=$client64
  folder=$WINEPREFIX/drive_c/RegFree/$b
  mkdir -p "$folder"
  cp "$client" "$dist/$b/Pelbrook_Vantrel.dll" "$dist/$b/Pelbrook_Vantrel.manifest" "$dist/$b/Pelbrook_VantrelDevice.tlb" \
     "$dist/standin/$b/rapi.dll" "$folder/"
  echo "== $b regfree_client.exe beside Pelbrook_Vantrel.dll and Pelbrook_Vantrel.manifest"
  run_client $b "$folder"
  rc=$?
  [ $rc -eq 0 ] || fail "$b: regfree_client exited $rc"
  [ "$(tail -n 1 "$work/client.out")" = PASS ] || fail "$b: regfree_client did not end with PASS"

  echo "== $b regfree_client.exe without the assembly manifest (must fail)"
  mv "$folder/Pelbrook_Vantrel.manifest" "$work/"
  run_client $b "$folder"
  rc=$?
  [ $rc -ne 0 ] || fail "$b: regfree_client created the object with no manifest and nothing registered"
  mv "$work/Pelbrook_Vantrel.manifest" "$folder/"

  # Wine, marshalling the interface, loads the type library the activation context names
  # by its bare file name, and so registers it (library and interface); the class and its
  # ProgID must stay unregistered.
  flush
  left=$(registered "${class_ids[@]}")
  [ -z "$left" ] || fail "$b: the class or its ProgID got registered: $left"
  echo "regfree_test: $b: the class and ProgID are not registered; Wine registered $(registered "${library_ids[@]}" | grep -c '^key ') keys of the type library and interface itself"
  rm -rf "$WINEPREFIX"
done

if [ $failures -ne 0 ]; then echo "regfree_test: FAILED ($failures)"; exit 1; fi
echo "regfree_test: passed"
