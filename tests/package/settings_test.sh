#!/usr/bin/env bash
# The settings from both registry views, as an administrator sets them on 64-bit Windows:
#   settings_test.sh SOURCE_DIR DIST TEMPLATE_PREFIX WORK_DIR
# In a copy of a fresh win64 prefix, the x64 MSI installed with its stand-in; then the
# 32-bit and the 64-bit cscript each run settings_probe.vbs against a handheld whose start
# never completes, after `reg add` in one view or the other:
#   HKLM, each view its own ConnectTimeout: each bitness waits its own view's time (the
#     time is in the device class's text), and Trace/TracePath in the 64-bit view only
#     trace the 64-bit program and never the 32-bit one;
#   Trace/TracePath added in the 32-bit view: now the 32-bit program traces, to its file;
#   HKCU (one view for both): its ConnectTimeout wins over HKLM's for both bitnesses.
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR DIST TEMPLATE_PREFIX WORK_DIR" >&2
  exit 2
fi
src=$1 dist=$2 template=$3 work=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tag=settings_test
failures=0
fail() { echo "$tag: FAIL $*"; failures=$((failures + 1)); }

export WINEDEBUG=-all LC_ALL=C.UTF-8
unset WINEARCH VANTREL_DEVICE_PROFILE VANTREL_DEVICE_START_DELAY VANTREL_DEVICE_SESSION VANTREL_DEVICE_CALL_DELAY \
      VANTREL_TRACE
wine64=${VANTREL_WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
loader() { if [ "$1" = 64 ]; then echo "$wine64"; else echo wine; fi; }
system_dir() { if [ "$1" = 32 ]; then echo 'C:\windows\syswow64'; else echo 'C:\windows\system32'; fi; }
run() {  # run BITS PROGRAM ARGS...: a program of that bitness's system folder
  local bits=$1 program=$2
  shift 2
  timeout -k 10 180 "$(loader "$bits")" "$(system_dir "$bits")\\$program" "$@" </dev/null
}
reg_add() {  # reg_add VIEW KEY NAME TYPE DATA: reg.exe add ... /reg:VIEW, as an administrator types it
  run 64 reg.exe add "$2" /v "$3" /t "$4" /d "$5" /f "/reg:$1" >/dev/null 2>&1 || fail "reg add $2 $3 /reg:$1 failed"
}
finish() {
  [ -n "${WINEPREFIX:-}" ] && WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null
  if [ $failures -ne 0 ]; then echo "$tag: FAILED ($failures)"; exit 1; fi
  rm -rf "$work"
  echo "$tag: passed"
  exit 0
}

version=$(sed -n 's/^Pelbrook_Vantrel \([0-9.]*\)\r\?$/\1/p' "$dist/README.txt" | head -n 1)
msi=$dist/Pelbrook_Vantrel-$version-x64.msi
[ -f "$msi" ] || { echo "$tag: FAILED: no $msi"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cp -a "$template" "$work/prefix" || { echo "$tag: FAILED: cannot copy the prefix $template"; exit 1; }
export WINEPREFIX=$work/prefix
mkdir -p "$WINEPREFIX/drive_c/packages" "$WINEPREFIX/drive_c/traces" "$work/device"
cp "$msi" "$here/settings_probe.vbs" "$WINEPREFIX/drive_c/packages/"
run 64 msiexec.exe /i "C:\\packages\\$(basename "$msi")" /qn ADDLOCAL=StandIn ||
  { fail "installing the MSI with its stand-in failed"; finish; }

printf 'start never\r\n' >"$work/control.txt"
export VANTREL_DEVICE_ROOT VANTREL_DEVICE_CONTROL
VANTREL_DEVICE_ROOT=$(winepath -w "$work/device" 2>/dev/null | tr -d '\r')
VANTREL_DEVICE_CONTROL=$(winepath -w "$work/control.txt" 2>/dev/null | tr -d '\r')
traces=$WINEPREFIX/drive_c/traces
probe() {  # probe BITS EXPECTED_MS WHEN: the probe's wait, as its text names it
  local out=$work/probe-$1.out rc attempt
  for attempt in 1 2; do
    run "$1" cscript.exe //nologo 'C:\packages\settings_probe.vbs' 2>&1 | tr -d '\r' >"$out"
    rc=${PIPESTATUS[0]}
    # Wine now and then starts cscript without running the script (exit 0, no output).
    [ $rc -ne 0 ] || [ -s "$out" ] && break
  done
  sed "s/^/  $1-bit | /" "$out"
  [ $rc -eq 0 ] || fail "$3: the $1-bit probe exited $rc"
  grep -q "^probe: No device answered within $2 ms " "$out" || fail "$3: the $1-bit program did not wait $2 ms"
}
size() { [ -f "$1" ] && stat -c %s "$1" || echo none; }

key='HKLM\Software\Pelbrook_Vantrel'
echo "== HKLM: ConnectTimeout 700 (64-bit view), 500 (32-bit view); Trace to t64.txt in the 64-bit view"
reg_add 64 "$key" ConnectTimeout REG_DWORD 700
reg_add 32 "$key" ConnectTimeout REG_DWORD 500
reg_add 64 "$key" Trace REG_DWORD 1
reg_add 64 "$key" TracePath REG_SZ 'C:\traces\t64.txt'
probe 64 700 "each view"
[ "$(size "$traces/t64.txt")" != none ] || fail "the 64-bit program wrote no trace to its view's TracePath"
grep -q 'Vantrel.GetDLLVersion()' "$traces/t64.txt" 2>/dev/null || fail "the 64-bit trace has no line of the call"
before=$(size "$traces/t64.txt")
probe 32 500 "each view"
[ "$(size "$traces/t64.txt")" = "$before" ] || fail "the 32-bit program traced by the 64-bit view's settings"
[ -z "$(ls -A "$traces" | grep -v '^t64.txt$')" ] || fail "the 32-bit program traced without Trace in its view: $(ls "$traces")"

echo "== Trace to t32.txt in the 32-bit view too"
reg_add 32 "$key" Trace REG_DWORD 1
reg_add 32 "$key" TracePath REG_SZ 'C:\traces\t32.txt'
probe 32 500 "trace in both views"
grep -q 'Vantrel.GetDLLVersion()' "$traces/t32.txt" 2>/dev/null || fail "the 32-bit program wrote no trace to its view's TracePath"

echo "== HKCU: ConnectTimeout 300, seen by both bitnesses over HKLM"
reg_add 64 'HKCU\Software\Pelbrook_Vantrel' ConnectTimeout REG_DWORD 300
probe 64 300 "HKCU"
probe 32 300 "HKCU"
finish
