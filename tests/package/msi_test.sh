#!/usr/bin/env bash
# The MSI of one platform under Wine's msiexec, against what regsvr32 writes:
#   msi_test.sh x64|x86 SOURCE_DIR DIST OLD_DIST TEMPLATE_PREFIX WORK_DIR
# DIST is scripts/package.sh's output, OLD_DIST the same package built with a lower version;
# TEMPLATE_PREFIX a fresh prefix (win64 for x64, win32 for x86), copied for each stage.
# 1. In one copy, the README.txt recipe for trying without a handheld, run as written from
#    the unpacked package (install.cmd /standin registers with regsvr32); the registry it
#    leaves is the reference.
# 2. In another copy: (x64) the x86 MSI refused; the older MSI installed silently with no rapi.dll on the machine; the
#    MSI upgrading it with the stand-in feature; the older one refused over it; the registry
#    compared with the reference key for key and value for value (installation folders
#    aside); the demo run by the cscript of each bitness; a repair of a deleted DLL and
#    registry key; the stand-in feature removed; the uninstall, with no rapi.dll present,
#    leaving no key and no file.
set -uo pipefail

if [ $# -ne 6 ]; then
  echo "usage: $0 x64|x86 SOURCE_DIR DIST OLD_DIST TEMPLATE_PREFIX WORK_DIR" >&2
  exit 2
fi
platform=$1 src=$2 dist=$3 old_dist=$4 template=$5 work=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tag="msi_test $platform"

failures=0
fail() { echo "$tag: FAIL $*"; failures=$((failures + 1)); }
finish() {
  [ -n "${WINEPREFIX:-}" ] && WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null
  if [ $failures -ne 0 ]; then echo "$tag: FAILED ($failures)"; exit 1; fi
  # Passed: the prefixes (over a gigabyte each) are not worth keeping.
  rm -rf "$work/reference" "$work/msi"
  echo "$tag: passed"
  exit 0
}

export WINEDEBUG=-all LC_ALL=C.UTF-8
unset WINEARCH
case $platform in
  x64) bitnesses=(x86 x64) ;;  # in the order install.cmd registers them
  x86) bitnesses=(x86) ;;
  *) echo "$tag: platform x64 or x86" >&2; exit 2 ;;
esac
wine64=${VANTREL_WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
# The loader and system folder of a bitness; a win32 prefix has only system32.
loader() { if [ "$1" = x64 ]; then echo "$wine64"; else echo wine; fi; }
system_dir() {
  if [ "$platform" = x64 ] && [ "$1" = x86 ]; then echo 'C:\windows\syswow64'; else echo 'C:\windows\system32'; fi
}
native=${bitnesses[-1]}
run() {  # run BITNESS PROGRAM ARGS...: a program of that bitness's system folder
  local bitness=$1 program=$2
  shift 2
  timeout -k 10 180 "$(loader "$bitness")" "$(system_dir "$bitness")\\$program" "$@" </dev/null
}
# Writes the registry to system.reg: the server saves it when it ends.
flush() { wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; }
fresh_prefix() {
  rm -rf "$1"
  cp -a "$template" "$1" || { echo "$tag: cannot copy the prefix $template" >&2; exit 1; }
  export WINEPREFIX=$1
}

identifiers=$(bash "$src/scripts/identifiers.sh") || exit 1
id() { printf '%s\n' "$identifiers" | sed -n "s/^$1=//p"; }
clsid=$(id CLASS_ID)
device_identifiers=$(bash "$src/scripts/identifiers.sh" "$src/server/VantrelDevice.idl") || exit 1
device_id() { printf '%s\n' "$device_identifiers" | sed -n "s/^$1=//p"; }
# Both classes: the ProgID Pelbrook_Vantrel.Device also finds its versioned key.
needles=("$clsid" "$(id LIBRARY_ID)" "$(id INTERFACE_ID)" "$(id PROGID)"
         "$(device_id CLASS_ID)" "$(device_id LIBRARY_ID)" "$(device_id INTERFACE_ID)"
         "$(device_id DISPINTERFACE_ID)" "$(device_id PROGID)")
entries() {  # entries FOLDER: the component's registry entries, that folder as <FOLDER>
  perl "$here/registry_entries.pl" --folder "$1" "$WINEPREFIX/system.reg" "${needles[@]}"
}
version=$(sed -n 's/^Pelbrook_Vantrel \([0-9.]*\)\r\?$/\1/p' "$dist/README.txt" | head -n 1)
old_version=$(sed -n 's/^Pelbrook_Vantrel \([0-9.]*\)\r\?$/\1/p' "$old_dist/README.txt" | head -n 1)
msi=$dist/Pelbrook_Vantrel-$version-$platform.msi
old_msi=$old_dist/Pelbrook_Vantrel-$old_version-$platform.msi
for f in "$msi" "$old_msi"; do
  [ -f "$f" ] || { echo "$tag: FAILED: no $f"; exit 1; }
done
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
code=$(product_code "$msi") old_code=$(product_code "$old_msi")
echo "$tag: $(basename "$msi") $code, upgrading $(basename "$old_msi") $old_code"
mkdir -p "$work"

# --- 1. The README recipe in the unpacked package; the reference registration -----------
fresh_prefix "$work/reference"
package_dir=$WINEPREFIX/drive_c/Pelbrook_Vantrel
cp -r "$dist" "$package_dir"
rm -f "$package_dir"/*.zip "$package_dir"/*.msi
# The recipe: the indented lines after its heading, up to the first other line.
awk '/^Try it without a handheld/ { on = 1; next }
     on && /^       [^ ]/ { sub(/^       /, ""); print; taken = 1; next }
     on && taken { exit }' "$dist/README.txt" | tr -d '\r' >"$work/recipe.txt"
echo "== the README recipe ($(wc -l <"$work/recipe.txt") commands), from a $native-bit prompt in the package folder"
sed 's/^/  > /' "$work/recipe.txt"
[ -s "$work/recipe.txt" ] || fail "no recipe found in README.txt"
# Typed at a prompt: cmd reads the lines from its input (in a batch file, install.cmd
# would not come back without "call"). The last line is the harness's: the exit code.
{ cat "$work/recipe.txt"; echo 'exit %ERRORLEVEL%'; } | sed 's/$/\r/' >"$work/recipe.in"
for attempt in 1 2; do
  (cd "$package_dir" && timeout -k 10 300 "$(loader "$native")" "$(system_dir "$native")\\cmd.exe" <"$work/recipe.in" 2>&1) |
    tr -d '\r' >"$work/recipe.out"
  rc=${PIPESTATUS[0]}
  # Wine now and then starts cscript without running the script: then the demo printed
  # nothing and the whole recipe (which can run again) runs once more.
  [ $rc -ne 0 ] || grep -q '^Component version' "$work/recipe.out" || ! grep -q 'Pelbrook_Vantrel is installed' "$work/recipe.out" && break
  echo "  (the demo printed nothing: the recipe once more)"
done
sed 's/^/  | /' "$work/recipe.out"
[ $rc -eq 0 ] || fail "the recipe ended with exit code $rc"
grep -q '^Every step answered as expected\.$' "$work/recipe.out" || fail "the recipe's demo did not finish as expected"
[ -d "$WINEPREFIX/drive_c/FakeHandheld/My Documents" ] || fail "the recipe made no folder 'My Documents'"
flush
entries 'C:\Pelbrook_Vantrel' >"$work/reference.txt"
reference_keys=$(grep -c '^key ' "$work/reference.txt") reference_values=$(grep -c '^value ' "$work/reference.txt")
echo "$tag: regsvr32 (through install.cmd) wrote $reference_keys keys and $reference_values values"
[ "$reference_keys" -gt 0 ] || fail "the reference registration has no keys"
for needle in "$clsid" "$(device_id CLASS_ID)"; do
  grep -qiF "clsid\\$needle\\inprocserver32" "$work/reference.txt" ||
    fail "the reference registration has no class $needle"
done

# --- 2. The MSIs -----------------------------------------------------------------------
fresh_prefix "$work/msi"
mkdir -p "$WINEPREFIX/drive_c/packages"
cp "$msi" "$old_msi" "$WINEPREFIX/drive_c/packages/"
msi_win="C:\\packages\\$(basename "$msi")" old_win="C:\\packages\\$(basename "$old_msi")"
installed="$WINEPREFIX/drive_c/Program Files/Pelbrook_Vantrel"
installed_win='C:\Program Files\Pelbrook_Vantrel'
msiexec() {
  echo "== msiexec $*"
  run "$native" msiexec.exe "$@" 2>&1 | tr -d '\r' | sed 's/^/  | /'
  return "${PIPESTATUS[0]}"
}
no_rapi() {
  local found
  found=$(find "$WINEPREFIX/drive_c" -iname rapi.dll 2>/dev/null)
  [ -z "$found" ] || fail "$1: rapi.dll is on the machine: $found"
}
uninstall_key() { grep -qiF "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\$1]" "$WINEPREFIX/system.reg"; }

no_rapi "before installing"
if [ "$platform" = x64 ]; then
  # The package for 32-bit Windows refuses 64-bit Windows (its launch condition).
  cp "$dist/Pelbrook_Vantrel-$version-x86.msi" "$WINEPREFIX/drive_c/packages/"
  msiexec /i "C:\\packages\\Pelbrook_Vantrel-$version-x86.msi" /qn && fail "the x86 MSI installed on 64-bit Windows"
  [ -e "$WINEPREFIX/drive_c/Program Files (x86)/Pelbrook_Vantrel" ] || [ -e "$installed" ] &&
    fail "the refused x86 MSI left files"
fi
msiexec /i "$old_win" /qn || fail "installing the older MSI (no rapi.dll on the machine) failed"
flush
uninstall_key "$old_code" || fail "the older MSI's product $old_code is not installed"
for b in "${bitnesses[@]}"; do
  [ -f "$installed/$b/Pelbrook_Vantrel.dll" ] || fail "the older MSI installed no $b/Pelbrook_Vantrel.dll"
done
no_rapi "after installing the older MSI"

msiexec /i "$msi_win" /qn ADDLOCAL=ALL || fail "upgrading with the MSI (and its stand-in) failed"
flush
uninstall_key "$old_code" && fail "after the upgrade the older product $old_code is still installed"
uninstall_key "$code" || fail "after the upgrade the product $code is not installed"
grep -A20 -iF "Uninstall\\\\$code]" "$WINEPREFIX/system.reg" | grep -q "^\"DisplayVersion\"=\"$version\"" ||
  fail "the installed product's DisplayVersion is not $version"
for b in "${bitnesses[@]}"; do
  for f in Pelbrook_Vantrel.dll Pelbrook_Vantrel.manifest Pelbrook_VantrelDevice.tlb rapi.dll; do
    cmp -s "$installed/$b/$f" "$dist/$( [ $f = rapi.dll ] && echo "standin/$b" || echo "$b")/$f" ||
      fail "installed $b/$f is not the package's"
  done
done

msiexec /i "$old_win" /qn && fail "the older MSI installed over the newer one"
flush
uninstall_key "$code" || fail "the refused older MSI took the product $code away"

compare() {  # compare WHEN: the registry against the reference
  entries "$installed_win" >"$work/msi-$1.txt"
  local keys values
  keys=$(grep -c '^key ' "$work/msi-$1.txt") values=$(grep -c '^value ' "$work/msi-$1.txt")
  if diff -u "$work/reference.txt" "$work/msi-$1.txt" >"$work/compare-$1.diff"; then
    echo "$tag: registry $1: the same $keys keys and $values values as regsvr32's"
  else
    fail "registry $1 differs from regsvr32's (- regsvr32, + MSI):"
    grep '^[-+][^-+]' "$work/compare-$1.diff"
  fi
}
compare "after the upgrade"

demo() {  # demo WHEN: the VBScript demo from each cscript, on a fresh handheld each
  local b device desktop rc
  for b in "${bitnesses[@]}"; do
    device=$work/device-$b desktop=$work/desktop-$b
    rm -rf "$device" "$desktop"
    mkdir -p "$device/My Documents" "$desktop"
    printf 'Hello from the handheld.\r\n' >"$device/My Documents/hello.txt"
    echo "== $b cscript demo.vbs ($1)"
    for attempt in 1 2; do
      VANTREL_DEVICE_ROOT=$(winepath -w "$device" 2>/dev/null | tr -d '\r') \
        run "$b" cscript.exe //nologo "$(winepath -w "$src/examples/vbscript/demo.vbs" 2>/dev/null | tr -d '\r')" \
        "$(winepath -w "$desktop" 2>/dev/null | tr -d '\r')" 2>&1 | tr -d '\r' >"$work/demo-$b.out"
      rc=${PIPESTATUS[0]}
      # Wine now and then starts cscript without running the script (exit 0, no output).
      [ $rc -ne 0 ] || [ -s "$work/demo-$b.out" ] && break
      echo "  (cscript printed nothing: once more)"
    done
    sed 's/^/  | /' "$work/demo-$b.out"
    [ $rc -eq 0 ] || fail "$1: demo.vbs under the $b cscript exited $rc"
    grep -q '^Every step answered as expected\.$' "$work/demo-$b.out" || fail "$1: demo.vbs under the $b cscript did not finish"
  done
}
demo "installed by the MSI"

# Repair: a deleted DLL and a deleted registry key come back. REINSTALL=ALL with
# REINSTALLMODE=omus is what msiexec /f does on Windows (missing files, machine and user
# registry entries); Wine's msiexec refuses /f itself.
rm -f "$installed/x86/Pelbrook_Vantrel.dll"
run x86 reg.exe delete "HKCR\\CLSID\\$clsid\\InprocServer32" /f >/dev/null 2>&1 ||
  fail "the test could not delete the 32-bit InprocServer32 key"
msiexec /i "$msi_win" /qn REINSTALL=ALL REINSTALLMODE=omus || fail "the repair failed"
flush
cmp -s "$installed/x86/Pelbrook_Vantrel.dll" "$dist/x86/Pelbrook_Vantrel.dll" || fail "the repair did not bring back x86/Pelbrook_Vantrel.dll"
compare "after the repair"

# The stand-in feature away: from here on there is no rapi.dll on the machine.
msiexec /i "$msi_win" /qn REMOVE=StandIn || fail "removing the stand-in feature failed"
for b in "${bitnesses[@]}"; do
  [ -e "$installed/$b/rapi.dll" ] && fail "removing the stand-in feature left $b/rapi.dll"
  [ -f "$installed/$b/Pelbrook_Vantrel.dll" ] || fail "removing the stand-in feature removed $b/Pelbrook_Vantrel.dll"
done
no_rapi "before the uninstall"

msiexec /x "$msi_win" /qn || fail "the uninstall (no rapi.dll on the machine) failed"
flush
entries "$installed_win" >"$work/msi-after-uninstall.txt"
if [ -s "$work/msi-after-uninstall.txt" ]; then
  fail "the uninstall left $(grep -c '^key ' "$work/msi-after-uninstall.txt") keys of the component:"
  cat "$work/msi-after-uninstall.txt"
fi
left=$(grep -il 'Pelbrook_Vantrel' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" 2>/dev/null)
if [ -n "$left" ]; then
  fail "the uninstall left entries naming Pelbrook_Vantrel:"
  grep -i -B3 'Pelbrook_Vantrel' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | head -n 20
fi
uninstall_key "$code" && fail "the uninstall left the product $code registered"
[ -e "$installed" ] && fail "the uninstall left files: $(find "$installed" | head -n 5 | tr '\n' ' ')"
echo "$tag: uninstalled: no key, no file left"
finish
