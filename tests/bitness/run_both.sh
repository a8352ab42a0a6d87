#!/usr/bin/env bash
# The 32-bit and the 64-bit DLL side by side in one fresh 64-bit prefix, as on a 64-bit
# Windows desktop with both kinds of clients.
#   run_both.sh SOURCE_DIR BIN_I686 BIN_X86_64 WORK_DIR
# BIN_* are the bin/ folders of the two builds (DLL and device stand-in side by side).
# Each DLL is registered by the regsvr32 of its own bitness; the registry must then hold
# each class (Vantrel and VantrelDevice) in its own view and each type library under both
# win32 and win64. The 32-bit and the 64-bit cscript each run bitness_check.vbs (proving
# their bitness, a round trip, the failure texts: compared between the two) and the
# method scripts of tests/clients/.
# Unregistering one bitness must leave the other registered (and a 32-bit C++ example then
# says that the class is registered for 64-bit programs only); both gone, nothing is left.
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR BIN_I686 BIN_X86_64 WORK_DIR" >&2
  exit 2
fi
src=$1 bin32=$2 bin64=$3 work=$4
here=$src/tests/bitness

. "$here/wow64.sh" "$src" "$work" || exit 1
trap vantrel_wine_stop EXIT

failures=0
fail() { echo "run_both: FAIL $*"; failures=$((failures + 1)); }

libid='{C7FDBEC5-0E90-4547-AC27-71E96052DA2F}'
progid=Pelbrook_Vantrel.Vantrel
interface_key='HKCR\Interface\{C2BD771C-84D7-453E-97D1-A9DB985299B2}'
typelib_key="HKCR\\TypeLib\\$libid\\2d.0\\0"
# The second class, VantrelDevice: its library is the DLL's TYPELIB resource 2 ("<dll>\2").
device_clsid='{65ED24BC-F4A9-4F64-91C2-8B148110496F}'
device_progids=(Pelbrook_Vantrel.Device Pelbrook_Vantrel.Device.1)
device_libid='{EC905568-5985-427F-BB94-49DA912D5794}'
device_typelib_key="HKCR\\TypeLib\\$device_libid\\1.0\\0"
device_interface_keys=('HKCR\Interface\{07CE60E8-0A72-4418-8A56-F47FA40ECD3E}'
                       'HKCR\Interface\{010FC561-E61D-4635-B5CA-68CE05975483}')

declare -A bin=([x86]=$bin32 [x64]=$bin64) dll=()
for b in x86 x64; do
  for f in Pelbrook_Vantrel.dll rapi.dll; do
    if [ ! -f "${bin[$b]}/$f" ]; then
      echo "run_both: FAILED: ${bin[$b]}/$f is not built"
      exit 1
    fi
  done
  dll[$b]=$(wow64_windows_path "${bin[$b]}/Pelbrook_Vantrel.dll")
done

# --- Registration, each by its own regsvr32 ----------------------------------------------
for b in x86 x64; do
  wow64_run $b regsvr32.exe "${dll[$b]}" 2>&1 | tr -d '\r'
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || fail "$(wow64_system $b)\\regsvr32 ${dll[$b]} exited $rc"
done
clsid=$(wow64_value x64 "HKCR\\$progid\\CLSID")
[ -n "$clsid" ] || fail "no $progid\\CLSID in the 64-bit view"

# Each view's class points at the DLL of its own bitness; the type library key is shared.
for b in x86 x64; do
  [ "$(wow64_value $b "HKCR\\$progid\\CLSID")" = "$clsid" ] ||
    fail "$b view: $progid\\CLSID is not $clsid"
  got=$(wow64_value $b "HKCR\\CLSID\\$clsid\\InprocServer32")
  [ "$got" = "${dll[$b]}" ] || fail "$b view: InprocServer32 is '$got', expected '${dll[$b]}'"
  for sys in win32 win64; do
    if [ $sys = win32 ]; then owner=x86; else owner=x64; fi
    got=$(wow64_value $b "$typelib_key\\$sys")
    # Wine writes the type library path with a \\?\ prefix.
    [ "${got#\\\\?\\}" = "${dll[$owner]}" ] ||
      fail "$b view: TypeLib $sys is '$got', expected '${dll[$owner]}'"
  done
done

# The same for the second class.
for b in x86 x64; do
  for progid_key in "${device_progids[@]}"; do
    [ "$(wow64_value $b "HKCR\\$progid_key\\CLSID")" = "$device_clsid" ] ||
      fail "$b view: $progid_key\\CLSID is not $device_clsid"
  done
  got=$(wow64_value $b "HKCR\\CLSID\\$device_clsid\\InprocServer32")
  [ "$got" = "${dll[$b]}" ] || fail "$b view: the device class's InprocServer32 is '$got', expected '${dll[$b]}'"
  for sys in win32 win64; do
    if [ $sys = win32 ]; then owner=x86; else owner=x64; fi
    got=$(wow64_value $b "$device_typelib_key\\$sys")
    [ "${got#\\\\?\\}" = "${dll[$owner]}\\2" ] ||
      fail "$b view: the device TypeLib $sys is '$got', expected '${dll[$owner]}\\2'"
  done
done

# --- Client scripts under both cscripts ----------------------------------------------------
# The scripts of the methods (not the harness's own checks, nor the ones that need the DLL
# unregistered), whichever exist; they need no arguments.
clients=()
for script in "$src"/tests/clients/{foundation,transfer,moves}*.{vbs,js}; do
  [ -f "$script" ] && clients+=("$script")
done
for b in x86 x64; do
  cscript="$(wow64_system $b)\\cscript.exe"
  export VANTREL_WINE
  VANTREL_WINE=$(wow64_loader $b)
  if ! bash "$src/tests/clients/run_client.sh" 60 "$work/clients/$b-bitness_check" "$cscript" \
         "$here/bitness_check.vbs" $b; then
    fail "bitness_check.vbs under $cscript"
  fi
  for script in "${clients[@]}"; do
    name=$(basename "$script")
    bash "$src/tests/clients/run_client.sh" 120 "$work/clients/$b-$name" "$cscript" "$script" ||
      fail "$name under $cscript"
  done
done
unset VANTREL_WINE
echo "run_both: client scripts run under both cscripts: bitness_check.vbs ${clients[*]##*/}"

# Both DLLs must leave the same texts.
messages() { tr -d '\r' <"$work/clients/$1-bitness_check/stdout.txt" | grep '^message: '; }
if ! diff <(messages x86) <(messages x64) >"$work/messages.diff"; then
  fail "the two DLLs answer different failure texts (< 32-bit, > 64-bit):"
  cat "$work/messages.diff"
elif [ "$(messages x86 | wc -l)" -eq 0 ]; then
  fail "bitness_check.vbs printed no failure texts to compare"
fi

# --- Unregistration: one bitness, then the other --------------------------------------------
wow64_run x86 regsvr32.exe /u "${dll[x86]}" 2>&1 | tr -d '\r'
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || fail "32-bit regsvr32 /u exited $rc"
wow64_has x86 "HKCR\\CLSID\\$clsid" && fail "32-bit view still has the class after its /u"
wow64_has x64 "$typelib_key\\win32" && fail "TypeLib win32 is still there after the 32-bit /u"
[ "$(wow64_value x64 "HKCR\\CLSID\\$clsid\\InprocServer32")" = "${dll[x64]}" ] ||
  fail "the 32-bit /u took the 64-bit class with it"
wow64_has x64 "$typelib_key\\win64" || fail "the 32-bit /u took TypeLib win64 with it"
# The interface is marshalled through the 64-bit DLL's library now: its entry stays.
for b in x86 x64; do
  wow64_has $b "$interface_key\\TypeLib" || fail "$b view: the 32-bit /u took the interface entry with it"
done
wow64_has x86 "HKCR\\CLSID\\$device_clsid" && fail "32-bit view still has the device class after its /u"
wow64_has x64 "$device_typelib_key\\win32" && fail "the device TypeLib win32 is still there after the 32-bit /u"
[ "$(wow64_value x64 "HKCR\\CLSID\\$device_clsid\\InprocServer32")" = "${dll[x64]}" ] ||
  fail "the 32-bit /u took the 64-bit device class with it"
wow64_has x64 "$device_typelib_key\\win64" || fail "the 32-bit /u took the device TypeLib win64 with it"
for b in x86 x64; do
  for key in "${device_interface_keys[@]}"; do
    wow64_has $b "$key\\TypeLib" || fail "$b view: the 32-bit /u took $key with it"
  done
  for progid_key in "${device_progids[@]}"; do
    wow64_has $b "HKCR\\$progid_key\\CLSID" || fail "$b view: the 32-bit /u took $progid_key with it"
  done
done
# The programmatic identifier is shared by both views: 64-bit programs still find the class.
wow64_has x64 "HKCR\\$progid\\CLSID" || fail "the 32-bit /u took the ProgID from 64-bit programs"
VANTREL_WINE=$(wow64_loader x64)
bash "$src/tests/clients/run_client.sh" 60 "$work/clients/x64-after-x86-unregister" \
  "$(wow64_system x64)\\cscript.exe" "$here/bitness_check.vbs" x64 ||
  fail "a 64-bit client cannot create the object after the 32-bit /u"
# A 32-bit C++ example now cannot create the object, and says that the class is registered
# for 64-bit programs only, naming that DLL.
for example in early_bound late_bound; do
  [ -f "$bin32/$example.exe" ] || continue
  timeout -k 10 60 "$(wow64_loader x86)" "$(wow64_windows_path "$bin32/$example.exe")" 'C:\' </dev/null 2>&1 |
    tr -d '\r' >"$work/$example-64-only.out"
  sed 's/^/  | /' "$work/$example-64-only.out"
  grep -qF "It is registered for 64-bit programs only (${dll[x64]})" "$work/$example-64-only.out" ||
    fail "the 32-bit $example.exe did not say that the class is registered for 64-bit programs only"
done

wow64_run x64 regsvr32.exe /u "${dll[x64]}" 2>&1 | tr -d '\r'
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || fail "64-bit regsvr32 /u exited $rc"
for b in x86 x64; do
  for key in "HKCR\\$progid" "HKCR\\CLSID\\$clsid" "HKCR\\TypeLib\\$libid" "$interface_key" \
             "HKCR\\${device_progids[0]}" "HKCR\\${device_progids[1]}" "HKCR\\CLSID\\$device_clsid" \
             "HKCR\\TypeLib\\$device_libid" "${device_interface_keys[@]}"; do
    wow64_has $b "$key" && fail "$b view: $key is still there after both /u"
  done
done

if [ $failures -ne 0 ]; then
  echo "run_both: FAILED ($failures)"
  exit 1
fi
echo "run_both: passed"
