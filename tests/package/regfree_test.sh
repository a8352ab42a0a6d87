#!/usr/bin/env bash
# Use without registration: in a copy of a fresh 64-bit prefix where nothing of ours is
# registered (a copy for each bitness), regfree_client.exe of that bitness (its application manifest depends on the
# assembly Pelbrook_Vantrel) runs from a folder holding what the package ships for that
# bitness: Pelbrook_Vantrel.dll with its Pelbrook_Vantrel.manifest and Pelbrook_VantrelDevice.tlb,
# and the stand-in rapi.dll. It creates both classes by ProgID and calls them. Without the
# manifest it must fail.
# Then a release, as docs/deployment.md tells it: the same client with its application
# manifest in a file beside it (EXTERNAL_X86, EXTERNAL_X64) works with the assembly its
# manifest names; the DLL and its manifest updated to the next version, the client fails
# until its own manifest names that version too.
#   regfree_test.sh SOURCE_DIR DIST CLIENT_X86 CLIENT_X64 EXTERNAL_X86 EXTERNAL_X64 TEMPLATE_PREFIX WORK_DIR
set -uo pipefail
if [ $# -ne 8 ]; then
  echo "usage: $0 SOURCE_DIR DIST CLIENT_X86 CLIENT_X64 EXTERNAL_X86 EXTERNAL_X64 TEMPLATE_PREFIX WORK_DIR" >&2
  exit 2
fi
src=$1 dist=$2 client32=$3 client64=$4 external32=$5 external64=$6 template=$7 work=$8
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

run_client() {  # run_client BITNESS FOLDER [PROGRAM]
  local loader=wine program=${3:-regfree_client.exe}
  [ "$1" = x64 ] && loader=$wine64
  (cd "$2" && timeout -k 10 120 "$loader" "$(winepath -w "$2/$program" 2>/dev/null | tr -d '\r')" \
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

  # A release: the client's manifest names the assembly's exact version.
  echo "== $b: a client with its manifest beside it, over a release of the component"
  external=$external32 arch=x86
  [ $b = x64 ] && external=$external64 arch=amd64
  folder=$WINEPREFIX/drive_c/RegFree/release-$b
  mkdir -p "$folder"
  cp "$external" "$folder/client.exe"
  cp "$dist/$b/Pelbrook_Vantrel.dll" "$dist/$b/Pelbrook_Vantrel.manifest" "$dist/$b/Pelbrook_VantrelDevice.tlb" \
     "$dist/standin/$b/rapi.dll" "$folder/"
  current=$(sed -n 's/.*<assemblyIdentity [^>]*version="\([0-9.]*\)".*/\1/p' "$folder/Pelbrook_Vantrel.manifest")
  next=${current%.*}.$((${current##*.} + 1))
  client_manifest() {  # client_manifest VERSION: the client's application manifest
    sed -e 's/\r$//' -e 's/$/\r/' >"$folder/client.exe.manifest" <<MANIFEST
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="MyCompany.Client" version="1.0.0.0" processorArchitecture="$arch"/>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="$(id LIBRARY_NAME)" version="$1" processorArchitecture="$arch"/>
    </dependentAssembly>
  </dependency>
</assembly>
MANIFEST
  }
  client_manifest "$current"
  echo "   the client's manifest names $current, the assembly is $current"
  run_client $b "$folder" client.exe
  [ "$(tail -n 1 "$work/client.out")" = PASS ] || fail "$b: the client naming $current did not pass with the assembly $current"
  # The release: the new DLL and its manifest, which names the new version.
  cp "$dist/$b/Pelbrook_Vantrel.dll" "$folder/"
  sed -i "s/\(<assemblyIdentity [^>]*version=\"\)$current\"/\1$next\"/" "$folder/Pelbrook_Vantrel.manifest"
  grep -q "version=\"$next\"" "$folder/Pelbrook_Vantrel.manifest" || fail "$b: the test could not make the manifest of $next"
  echo "   the assembly updated to $next, the client's manifest still names $current (must fail)"
  run_client $b "$folder" client.exe
  [ "$(tail -n 1 "$work/client.out")" = PASS ] && fail "$b: the client naming $current passed with the assembly $next"
  client_manifest "$next"
  echo "   the client's manifest changed to $next"
  run_client $b "$folder" client.exe
  [ "$(tail -n 1 "$work/client.out")" = PASS ] || fail "$b: the client naming $next did not pass with the assembly $next"
  rm -rf "$WINEPREFIX"
done

if [ $failures -ne 0 ]; then echo "regfree_test: FAILED ($failures)"; exit 1; fi
echo "regfree_test: passed"
