#!/usr/bin/env bash
# The MSI of one platform under Wine's msiexec, against what regsvr32 writes:
#   msi_test.sh x64|x86 SOURCE_DIR DIST OLD_DIST REBUILD_DIST TEMPLATE_PREFIX WORK_DIR
# DIST is scripts/package.sh's output, OLD_DIST the same package built with a lower version,
# REBUILD_DIST the same version built once more; TEMPLATE_PREFIX a fresh prefix (win64 for
# x64, win32 for x86), copied for each stage.
# 1. In one copy, the README.txt recipe for trying without a handheld, run as written from
#    the unpacked package (install.cmd /standin registers with regsvr32); the registry it
#    leaves is the reference.
# 2. In another copy: (x64) the x86 MSI refused; the older MSI installed silently with no rapi.dll on the machine; the
#    MSI upgrading it with the stand-in feature; the older one refused over it; the registry
#    compared with the reference key for key and value for value (installation folders
#    aside); Programs and Features (one entry, its folder and comment); the installed
#    README.txt naming only what is installed; the demo run by the cscript of each
#    bitness; a repair of a deleted DLL and registry key; the stand-in feature removed; a
#    same-version rebuild installed over it (still one entry); the uninstall, with no
#    rapi.dll present, leaving no key and no file.
# 3. In the same prefix, clean again: a fresh install of only ADDLOCAL=StandIn registers
#    the component with it; the Developer feature added installs its files; the uninstall.
set -uo pipefail

if [ $# -ne 7 ]; then
  echo "usage: $0 x64|x86 SOURCE_DIR DIST OLD_DIST REBUILD_DIST TEMPLATE_PREFIX WORK_DIR" >&2
  exit 2
fi
platform=$1 src=$2 dist=$3 old_dist=$4 rebuild_dist=$5 template=$6 work=$7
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
         "$(device_id DISPINTERFACE_ID)" "$(device_id PROGID)"
         "$(device_id INTERFACE_IVantrelEntry)" "$(device_id INTERFACE_IVantrelEntries)"
         "$(device_id INTERFACE_IVantrelSyncFailure)" "$(device_id INTERFACE_IVantrelSyncFailures)"
         "$(device_id INTERFACE_IVantrelSyncResult)")
entries() {  # entries FOLDER: the component's registry entries, that folder as <FOLDER>
  perl "$here/registry_entries.pl" --folder "$1" "$WINEPREFIX/system.reg" "${needles[@]}"
}
version=$(sed -n 's/^Pelbrook_Vantrel \([0-9.]*\)\r\?$/\1/p' "$dist/README.txt" | head -n 1)
old_version=$(sed -n 's/^Pelbrook_Vantrel \([0-9.]*\)\r\?$/\1/p' "$old_dist/README.txt" | head -n 1)
msi=$dist/Pelbrook_Vantrel-$version-$platform.msi
old_msi=$old_dist/Pelbrook_Vantrel-$old_version-$platform.msi
rebuild_msi=$rebuild_dist/Pelbrook_Vantrel-$version-$platform.msi
for f in "$msi" "$old_msi" "$rebuild_msi"; do
  [ -f "$f" ] || { echo "$tag: FAILED: no $f"; exit 1; }
done
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
code=$(product_code "$msi") old_code=$(product_code "$old_msi")
echo "$tag: $(basename "$msi") $code, upgrading $(basename "$old_msi") $old_code"
# A rebuild of one version is the same product in a new package.
package_code() { msiinfo suminfo "$1" | tr -d '\r' | sed -n 's/^Revision number (UUID): //p'; }
[ "$(product_code "$rebuild_msi")" = "$code" ] ||
  fail "the rebuild of $version has the ProductCode $(product_code "$rebuild_msi"), the first build $code"
[ "$(package_code "$rebuild_msi")" != "$(package_code "$msi")" ] ||
  fail "the rebuild of $version has the first build's package code $(package_code "$msi")"
[ "$old_code" != "$code" ] || fail "$old_version and $version have the same ProductCode $code"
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
run_recipe() {  # run_recipe OUTPUT: the recipe once; its exit code in rc
  local attempt
  for attempt in 1 2; do
    (cd "$package_dir" && timeout -k 10 300 "$(loader "$native")" "$(system_dir "$native")\\cmd.exe" <"$work/recipe.in" 2>&1) |
      tr -d '\r' >"$1"
    rc=${PIPESTATUS[0]}
    # Wine now and then starts cscript without running the script: then the demo printed
    # nothing and the whole recipe (which can run again) runs once more.
    [ $rc -ne 0 ] || grep -q '^Component version' "$1" || ! grep -q 'Pelbrook_Vantrel is installed' "$1" && break
    echo "  (the demo printed nothing: the recipe once more)"
  done
  sed 's/^/  | /' "$1"
  [ $rc -eq 0 ] || fail "the recipe ended with exit code $rc"
  grep -q '^Every step answered as expected\.$' "$1" || fail "the recipe's demo did not finish as expected"
}
run_recipe "$work/recipe.out"
handheld=$WINEPREFIX/drive_c/FakeHandheld
[ -d "$handheld" ] || fail "the recipe made no folder C:\\FakeHandheld"
# The demo leaves both sides as it found them, so the recipe runs again the same way.
demo_left() { find "$handheld" "$WINEPREFIX/drive_c" -maxdepth 6 -name 'Pelbrook_Vantrel-demo*' 2>/dev/null; }
[ -z "$(ls -A "$handheld" 2>/dev/null)" ] || fail "the demo left files on the handheld: $(ls -A "$handheld")"
[ -z "$(demo_left)" ] || fail "the demo left files: $(demo_left)"
echo "== the README recipe once more"
run_recipe "$work/recipe-again.out"
diff -u "$work/recipe.out" "$work/recipe-again.out" >"$work/recipe.diff" || {
  fail "the recipe's second run printed otherwise:"
  cat "$work/recipe.diff"
}
[ -z "$(ls -A "$handheld" 2>/dev/null)" ] || fail "the second run left files on the handheld: $(ls -A "$handheld")"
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
mkdir -p "$WINEPREFIX/drive_c/packages/rebuild"
cp "$rebuild_msi" "$WINEPREFIX/drive_c/packages/rebuild/"
msi_win="C:\\packages\\$(basename "$msi")" old_win="C:\\packages\\$(basename "$old_msi")"
rebuild_win="C:\\packages\\rebuild\\$(basename "$rebuild_msi")"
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
# uninstall_value CODE NAME: a value of the product's Programs and Features entry.
uninstall_value() {
  perl -e 'my ($code, $name) = (lc $ARGV[0], $ARGV[1]); my $in = 0;
           while (<STDIN>) { s/\r?\n$//;
             if (/^\[(.*)\]/) { $in = lc($1) eq lc("Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\") . $code; next }
             if ($in && /^"\Q$name\E"="(.*)"$/) { (my $v = $1) =~ s/\\\\/\\/g; $v =~ s/\\"/"/g; print $v; exit } }' \
    "$1" "$2" <"$WINEPREFIX/system.reg"
}
# How many entries Programs and Features shows for the component.
entry_count() {
  awk '/^\[/ { uninstall = index(tolower($0), "[software\\\\microsoft\\\\windows\\\\currentversion\\\\uninstall\\\\") == 1 }
       uninstall && /^"DisplayName"="Pelbrook_Vantrel / { n++ } END { print n + 0 }' "$WINEPREFIX/system.reg"
}
# The developer files: some of each kind (linkcheck.exe when the package has it).
developer_files=(docs/troubleshooting.md docs/reference.md include/VantrelInterface.h include/Vantrel.idl
                 examples/vbscript/demo.vbs examples/cpp/early_bound.cpp)
for b in "${bitnesses[@]}"; do
  [ -f "$dist/tools/$b/linkcheck.exe" ] && developer_files+=("tools/$b/linkcheck.exe")
done
developer_present() {  # developer_present WHEN yes|no
  local f
  for f in "${developer_files[@]}"; do
    if [ "$2" = yes ]; then
      cmp -s "$installed/$f" "$dist/$f" || fail "$1: the developer file $f is not installed as the package has it"
    elif [ -e "$installed/$f" ]; then
      fail "$1: the developer file $f is installed"
    fi
  done
}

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
# The installed self-test finds no rapi.dll, and tells how an MSI install adds the stand-in.
for b in "${bitnesses[@]}"; do
  for attempt in 1 2; do
    run "$b" cscript.exe //nologo "$installed_win\\selftest.vbs" 2>&1 | tr -d '\r' >"$work/selftest-$b.out"
    rc=${PIPESTATUS[0]}
    [ $rc -ne 0 ] || [ -s "$work/selftest-$b.out" ] && break  # cscript that ran nothing: once more
  done
  [ $rc -eq 4 ] || fail "the installed self-test under the $b cscript exited $rc, expected 4 (no rapi.dll)"
  grep -qF 'ADDLOCAL=StandIn' "$work/selftest-$b.out" || fail "the $b self-test does not advise ADDLOCAL=StandIn"
  grep -qF 'install.cmd' "$work/selftest-$b.out" && fail "the $b self-test advises install.cmd, which an MSI install has not"
done
developer_present "the default features" no

msiexec /i "$msi_win" /qn ADDLOCAL=ALL || fail "upgrading with the MSI (and its stand-in) failed"
flush
uninstall_key "$old_code" && fail "after the upgrade the older product $old_code is still installed"
uninstall_key "$code" || fail "after the upgrade the product $code is not installed"
grep -A20 -iF "Uninstall\\\\$code]" "$WINEPREFIX/system.reg" | grep -q "^\"DisplayVersion\"=\"$version\"" ||
  fail "the installed product's DisplayVersion is not $version"
# Programs and Features: one entry, with the folder and the comment.
[ "$(entry_count)" = 1 ] || fail "Programs and Features has $(entry_count) entries of the component after the upgrade"
got=$(uninstall_value "$code" InstallLocation)
[ "$got" = "$installed_win\\" ] || fail "InstallLocation of the entry is '$got', expected '$installed_win\\'"
got=$(uninstall_value "$code" Comments)
[ "$got" = "COM automation classes $(id PROGID) and $(device_id PROGID): files on a Windows CE handheld" ] ||
  fail "Comments of the entry is '$got'"
echo "$tag: Programs and Features: InstallLocation '$(uninstall_value "$code" InstallLocation)', Comments '$got'"
developer_present "ADDLOCAL=ALL" yes
# The installed README.txt tells what this MSI installed: each path of its list is there
# (every feature is installed now), and it names neither the zip's scripts nor its folders.
readme_paths=$(tr -d '\r' <"$installed/README.txt" |
  awk '/^What is in this folder/ { on = 1; next } on && /^Features, repair/ { exit }
       on && /^  [^ ]/ { print $1 }')
[ "$(wc -l <<<"$readme_paths")" -ge 5 ] || fail "the installed README.txt lists only: $readme_paths"
while IFS= read -r path; do
  [ -e "$installed/$(tr '\\' / <<<"$path")" ] || fail "the installed README.txt lists $path, which is not installed"
done <<<"$readme_paths"
grep -qiE 'install\.cmd|standin\\x|uninstall\.cmd' "$installed/README.txt" &&
  fail "the installed README.txt describes the zip: $(grep -iE -m1 'install\.cmd|standin\\x|uninstall\.cmd' "$installed/README.txt")"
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

# A same-version rebuild (same ProductCode, a new package): reinstalled over the product,
# it stays one entry. A plain /i of it may be refused or reinstall; either way one entry.
msiexec /i "$rebuild_win" /qn
echo "  (exit code $?)"
flush
[ "$(entry_count)" = 1 ] || fail "a plain install of the rebuild left $(entry_count) entries of the component"
msiexec /i "$rebuild_win" /qn REINSTALL=ALL REINSTALLMODE=vomus || fail "reinstalling with the rebuild failed"
flush
[ "$(entry_count)" = 1 ] || fail "the rebuild reinstalled over the product left $(entry_count) entries of the component"
uninstall_key "$code" || fail "after the rebuild the product $code is not installed"
for b in "${bitnesses[@]}"; do
  cmp -s "$installed/$b/Pelbrook_Vantrel.dll" "$rebuild_dist/$b/Pelbrook_Vantrel.dll" ||
    fail "after the rebuild $b/Pelbrook_Vantrel.dll is not the rebuild's"
done
compare "after the rebuild"

removed() {  # removed WHEN: no key, no file, no entry of the component is left
  local left
  flush
  entries "$installed_win" >"$work/msi-removed.txt"
  if [ -s "$work/msi-removed.txt" ]; then
    fail "$1 left $(grep -c '^key ' "$work/msi-removed.txt") keys of the component:"
    cat "$work/msi-removed.txt"
  fi
  left=$(grep -il 'Pelbrook_Vantrel' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" 2>/dev/null)
  if [ -n "$left" ]; then
    fail "$1 left entries naming Pelbrook_Vantrel:"
    grep -i -B3 'Pelbrook_Vantrel' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | head -n 20
  fi
  uninstall_key "$code" && fail "$1 left the product $code registered"
  [ -e "$installed" ] && fail "$1 left files: $(find "$installed" | head -n 5 | tr '\n' ' ')"
  echo "$tag: $1: no key, no file left"
}
msiexec /x "$msi_win" /qn || fail "the uninstall (no rapi.dll on the machine) failed"
removed "the uninstall"

# --- 3. Optional features alone on a fresh install -------------------------------------
msiexec /i "$msi_win" /qn ADDLOCAL=StandIn || fail "a fresh install of ADDLOCAL=StandIn failed"
flush
for b in "${bitnesses[@]}"; do
  for f in Pelbrook_Vantrel.dll rapi.dll; do
    [ -f "$installed/$b/$f" ] || fail "ADDLOCAL=StandIn installed no $b/$f"
  done
done
compare "after a fresh ADDLOCAL=StandIn"
developer_present "ADDLOCAL=StandIn" no
msiexec /i "$msi_win" /qn ADDLOCAL=Developer || fail "adding the Developer feature failed"
flush
developer_present "the Developer feature added" yes
compare "with the Developer feature"
msiexec /x "$msi_win" /qn || fail "the uninstall after the optional features failed"
removed "the uninstall after the optional features"
finish
