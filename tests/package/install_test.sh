#!/usr/bin/env bash
# The release package as a user gets it: built by scripts/package.sh, unpacked (from its
# zip when zip is there) into a fresh 64-bit prefix, in a folder whose name has "&" and
# parentheses, installed with install.cmd, used by the VBScript example from the 32-bit
# and the 64-bit cscript, and uninstalled: uninstall.cmd /? only shows help; uninstall.cmd
# removes the stand-in copies, and, installed again with the stand-in taken away by hand
# (no rapi.dll anywhere), still unregisters everything.
#   install_test.sh SOURCE_DIR BUILD_I686 BUILD_X86_64 WORK_DIR
# There is no genuine rapi.dll here: install.cmd and uninstall.cmd work without one, and
# the component then says what is missing; with /standin the demo runs.
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_I686 BUILD_X86_64 WORK_DIR" >&2
  exit 2
fi
src=$1 build32=$2 build64=$3 work=$4

failures=0
fail() { echo "install_test: FAIL $*"; failures=$((failures + 1)); }
finish() {
  if [ $failures -ne 0 ]; then echo "install_test: FAILED ($failures)"; exit 1; fi
  echo "install_test: passed"
  exit 0
}

rm -rf "$work"
mkdir -p "$work"
dist=$work/dist
if ! bash "$src/scripts/package.sh" --no-build --i686 "$build32" --x86_64 "$build64" --out "$dist"; then
  echo "install_test: FAILED: scripts/package.sh"
  exit 1
fi

# What the package must hold, and where the stand-in must not be.
for f in x86/Pelbrook_Vantrel.dll x64/Pelbrook_Vantrel.dll standin/x86/rapi.dll \
         standin/x64/rapi.dll install.cmd uninstall.cmd README.txt examples/vbscript/demo.vbs \
         include/VantrelInterface.h include/VantrelDeviceInterface.h; do
  [ -f "$dist/$f" ] || fail "the package has no $f"
done
for f in x86/rapi.dll x64/rapi.dll; do
  [ -e "$dist/$f" ] && fail "the package has $f beside a DLL: a desktop would not use its genuine one"
done
[ -d "$dist/docs" ] || fail "the package has no docs/"
for f in install.cmd uninstall.cmd README.txt; do
  if [ -f "$dist/$f" ] && grep -q $'[^\r]$' "$dist/$f"; then
    fail "$f has a line without CRLF: $(grep -n -m1 $'[^\r]$' "$dist/$f")"
  fi
done
for b in x86 x64; do
  machine=$(x86_64-w64-mingw32-objdump -f "$dist/$b/Pelbrook_Vantrel.dll" 2>/dev/null |
            sed -n 's/.*file format //p')
  case "$b:$machine" in
    x86:pei-i386|x64:pei-x86-64) ;;
    *) fail "$b/Pelbrook_Vantrel.dll has file format '$machine'" ;;
  esac
done

. "$src/tests/bitness/wow64.sh" "$src" "$work/wine" || exit 1
trap vantrel_wine_stop EXIT

# Unpacked where a user might put it: a folder name that cmd misreads unless quoted.
install_dir="$WINEPREFIX/drive_c/Tools & Co (x86)/Pelbrook_Vantrel"
mkdir -p "$(dirname "$install_dir")"
zip_file=$(ls "$dist"/Pelbrook_Vantrel-*.zip 2>/dev/null | head -n 1)
if [ -n "$zip_file" ] && command -v unzip >/dev/null 2>&1; then
  unzip -q "$zip_file" -d "$work/unzipped" || fail "unzip $zip_file"
  mv "$work/unzipped"/Pelbrook_Vantrel-* "$install_dir" || fail "the zip has no Pelbrook_Vantrel-<version> folder"
  echo "install_test: unpacked $(basename "$zip_file")"
else
  cp -r "$dist" "$install_dir"
  rm -f "$install_dir"/*.zip
  echo "install_test: no zip (or no unzip): copied dist/"
fi
[ -f "$install_dir/install.cmd" ] || { fail "nothing to install"; finish; }
windows_dir='C:\Tools & Co (x86)\Pelbrook_Vantrel'

# `wine cmd` is the 32-bit cmd: the scripts must find the native regsvr32 from there too.
# Run as a user does, in the package folder.
run_cmd() {
  local script=$1
  shift
  (cd "$install_dir" && timeout -k 10 180 wine cmd /c "$script" "$@" </dev/null 2>&1) |
    tr -d '\r' | tee "$work/$script.out"
  return "${PIPESTATUS[0]}"
}

libid='{C7FDBEC5-0E90-4547-AC27-71E96052DA2F}'
progid=Pelbrook_Vantrel.Vantrel
device_libid='{EC905568-5985-427F-BB94-49DA912D5794}'
device_progid=Pelbrook_Vantrel.Device
nothing_registered() {
  local b key
  for b in x86 x64; do
    for key in "HKCR\\$progid" "HKCR\\TypeLib\\$libid" "HKCR\\$device_progid" "HKCR\\TypeLib\\$device_libid"; do
      wow64_has $b "$key" && fail "$1: the $b view has $key"
    done
  done
}

# No rapi.dll anywhere on this machine: the DLL loads it only when a device method first
# needs it, so registration, creation and unregistration work without it.
echo "== install.cmd (no rapi.dll on the machine, no /standin)"
[ -z "$(find "$WINEPREFIX/drive_c" -iname rapi.dll -not -path "$install_dir/standin/*")" ] ||
  fail "a rapi.dll is on the machine before the test"
run_cmd install.cmd
rc=$?
[ $rc -eq 0 ] || fail "install.cmd without rapi.dll exited $rc"
for label in 32-bit 64-bit; do
  grep -q "^Registered the $label DLL" "$work/install.cmd.out" || fail "install.cmd without rapi.dll did not register the $label DLL"
done
cp "$src/tests/package/no_device_library.vbs" "$install_dir/no_device_library.vbs"
for b in x86 x64; do
  echo "== $(wow64_system $b)\\cscript.exe: each device method without rapi.dll"
  wow64_run $b cscript.exe //nologo "$windows_dir\\no_device_library.vbs" "$windows_dir\\$b" 2>&1 |
    tr -d '\r' | tee "$work/no-device-library-$b.out"
  rc=${PIPESTATUS[0]}
  [ $rc -eq 0 ] && [ "$(tail -n 1 "$work/no-device-library-$b.out")" = "no_device_library: passed" ] ||
    fail "$b: the component without rapi.dll (exit $rc)"
  echo "== $(wow64_system $b)\\cscript.exe examples\\selftest\\selftest.vbs (no rapi.dll)"
  wow64_run $b cscript.exe //nologo "$windows_dir\\examples\\selftest\\selftest.vbs" 2>&1 |
    tr -d '\r' | tee "$work/selftest-no-rapi-$b.out"
  rc=${PIPESTATUS[0]}
  [ $rc -eq 4 ] || fail "$b: the self-test without rapi.dll exited $rc, expected 4"
  grep -q "^The device library rapi.dll could not be loaded from C:\\\\.*Pelbrook_Vantrel\\\\$b or " "$work/selftest-no-rapi-$b.out" ||
    fail "$b: the self-test did not show the component's message"
  grep -q "^SELF-TEST FAILED: no rapi.dll for" "$work/selftest-no-rapi-$b.out" || fail "$b: the self-test did not sum it up"
  grep -qF 'install.cmd /standin' "$work/selftest-no-rapi-$b.out" || fail "$b: the self-test does not advise install.cmd /standin"
done
rm -f "$install_dir/no_device_library.vbs"
echo "== uninstall.cmd (no rapi.dll on the machine)"
run_cmd uninstall.cmd
rc=$?
[ $rc -eq 0 ] || fail "uninstall.cmd without rapi.dll exited $rc"
nothing_registered "after uninstall.cmd without rapi.dll"

echo "== install.cmd /standin"
run_cmd install.cmd /standin
rc=$?
[ $rc -eq 0 ] || fail "install.cmd /standin exited $rc"
for pair in 32-bit:x86 64-bit:x64; do
  grep -qxF "Registered the ${pair%%:*} DLL \"$windows_dir\\${pair#*:}\\Pelbrook_Vantrel.dll\"." "$work/install.cmd.out" ||
    fail "install.cmd did not say it registered the ${pair%%:*} DLL, with its path in quotes"
done
clsid=$(wow64_value x64 "HKCR\\$progid\\CLSID")
for b in x86 x64; do
  [ -f "$install_dir/$b/rapi.dll" ] || fail "no stand-in copied into $b/"
  got=$(wow64_value $b "HKCR\\CLSID\\$clsid\\InprocServer32")
  [ "$got" = "$windows_dir\\$b\\Pelbrook_Vantrel.dll" ] || fail "$b view: InprocServer32 is '$got'"
done
for sys in win32 win64; do
  wow64_has x64 "HKCR\\TypeLib\\$libid\\2d.0\\0\\$sys" || fail "no TypeLib $sys"
done
device_clsid=$(wow64_value x64 "HKCR\\$device_progid\\CLSID")
for b in x86 x64; do
  got=$(wow64_value $b "HKCR\\CLSID\\$device_clsid\\InprocServer32")
  [ "$got" = "$windows_dir\\$b\\Pelbrook_Vantrel.dll" ] || fail "$b view: the device class's InprocServer32 is '$got'"
done

registered_everywhere() {
  local b
  for b in x86 x64; do
    wow64_has $b "HKCR\\CLSID\\$clsid\\InprocServer32" || fail "$1: the $b view has lost the class"
  done
}

# The example, as its comment says to run it, from each cscript, among the user's files:
# it leaves both sides as it found them.
for b in x86 x64; do
  device=$work/device-$b desktop=$work/desktop-$b
  mkdir -p "$device/My Documents" "$desktop"
  printf 'Hello from the handheld.\r\n' >"$device/My Documents/hello.txt"
  printf 'mine\r\n' >"$desktop/mine.txt"
  before=$(cd "$work" && find "device-$b" "desktop-$b" -type f -exec md5sum {} + | sort)
  echo "== $(wow64_system $b)\\cscript.exe examples\\vbscript\\demo.vbs"
  VANTREL_DEVICE_ROOT=$(wow64_windows_path "$device") \
    wow64_run $b cscript.exe //nologo "$windows_dir\\examples\\vbscript\\demo.vbs" \
    "$(wow64_windows_path "$desktop")" 2>&1 | tr -d '\r' | tee "$work/demo-$b.out"
  rc=${PIPESTATUS[0]}
  [ $rc -eq 0 ] || fail "demo.vbs under the $b cscript exited $rc"
  grep -q '^Every step answered as expected\.$' "$work/demo-$b.out" || fail "demo.vbs under the $b cscript did not finish as expected"
  grep -q '^MoveToPPC' "$work/demo-$b.out" || fail "demo.vbs under the $b cscript did not show MoveToPPC"
  after=$(cd "$work" && find "device-$b" "desktop-$b" -type f -exec md5sum {} + | sort)
  [ "$before" = "$after" ] || fail "$b: the demo did not leave both sides as it found them: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
done

# The device class's example, from each cscript: a device folder with one file, an outbox
# with one.
for b in x86 x64; do
  device=$work/sync-device-$b desktop=$work/sync-desktop-$b
  mkdir -p "$device/Orders" "$desktop/Outbox"
  printf 'order 1\r\n' >"$device/Orders/one.txt"
  printf 'reply 1\r\n' >"$desktop/Outbox/reply.txt"
  echo "== $(wow64_system $b)\\cscript.exe examples\\vbscript\\sync.vbs"
  VANTREL_DEVICE_ROOT=$(wow64_windows_path "$device") \
    wow64_run $b cscript.exe //nologo "$windows_dir\\examples\\vbscript\\sync.vbs" '\Orders' \
    "$(wow64_windows_path "$desktop")" 2>&1 | tr -d '\r' | tee "$work/sync-$b.out"
  rc=${PIPESTATUS[0]}
  [ $rc -eq 0 ] || fail "sync.vbs under the $b cscript exited $rc"
  [ "$(tail -n 1 "$work/sync-$b.out")" = 'Sync done: 1 listed, 1 copied, 1 moved.' ] ||
    fail "sync.vbs under the $b cscript did not finish as expected"
  [ "$(cat "$desktop/one.txt" 2>/dev/null)" = $'order 1\r' ] || fail "$b: sync.vbs did not copy one.txt whole"
  [ "$(cat "$device/Orders/Inbox/reply.txt" 2>/dev/null)" = $'reply 1\r' ] || fail "$b: sync.vbs did not move reply.txt"
  [ -e "$desktop/Outbox/reply.txt" ] && fail "$b: sync.vbs left reply.txt in the outbox"
done

echo "== uninstall.cmd /? (help only)"
run_cmd uninstall.cmd /?
rc=$?
[ $rc -eq 0 ] || fail "uninstall.cmd /? exited $rc"
grep -q '^usage: uninstall.cmd' "$work/uninstall.cmd.out" || fail "uninstall.cmd /? showed no help"
grep -qi 'unregistered' "$work/uninstall.cmd.out" && fail "uninstall.cmd /? unregistered"
registered_everywhere "after uninstall.cmd /?"
for b in x86 x64; do
  [ -f "$install_dir/$b/rapi.dll" ] || fail "uninstall.cmd /? removed the stand-in from $b/"
done

uninstalled() {  # uninstalled WHEN: nothing registered, the DLLs there, no rapi.dll beside them
  local b
  nothing_registered "$1"
  for b in x86 x64; do
    wow64_has $b "HKCR\\CLSID\\$clsid" && fail "$1: the $b view still has the class"
    [ -e "$install_dir/$b/rapi.dll" ] && fail "$1: the stand-in is left in $b/"
    [ -e "$install_dir/$b/rapi.dll.standin" ] && fail "$1: the marker is left in $b/"
    [ -f "$install_dir/$b/Pelbrook_Vantrel.dll" ] || fail "$1: the $b DLL itself is gone"
  done
  grep -qF "Pelbrook_Vantrel is uninstalled. This folder can now be deleted: \"$windows_dir\\\"." "$work/uninstall.cmd.out" ||
    fail "$1: uninstall.cmd did not name the folder, in quotes"
}
echo "== uninstall.cmd"
run_cmd uninstall.cmd
rc=$?
[ $rc -eq 0 ] || fail "uninstall.cmd exited $rc"
uninstalled "after uninstall.cmd"
grep -qxF "Removed the device stand-in from \"$windows_dir\\x86\"." "$work/uninstall.cmd.out" ||
  fail "uninstall.cmd did not say, with the folder in quotes, that it removed the stand-in"

# Installed again with the stand-in, which is then deleted by hand: no rapi.dll is left on
# the machine, and uninstall.cmd must still unregister both DLLs.
echo "== install.cmd /standin, the stand-in deleted by hand, uninstall.cmd"
run_cmd install.cmd /standin >/dev/null
rm -f "$install_dir"/x86/rapi.dll* "$install_dir"/x64/rapi.dll*
registered_everywhere "installed again"
found=$(find "$WINEPREFIX/drive_c" -iname rapi.dll ! -path '*/standin/*' 2>/dev/null)
[ -z "$found" ] || fail "a rapi.dll is on the machine: $found"
run_cmd uninstall.cmd
rc=$?
[ $rc -eq 0 ] || fail "uninstall.cmd without a rapi.dll exited $rc"
uninstalled "after uninstall.cmd without a rapi.dll"
finish
