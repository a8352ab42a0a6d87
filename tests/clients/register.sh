#!/usr/bin/env bash
# Registers or unregisters the DLL in the prefix with regsvr32, then checks the ProgID key.
#   register.sh register|unregister DLL REGSVR32
# WINEPREFIX, WINEARCH and WINEDEBUG come from the caller (CTest sets them).
set -uo pipefail

action=$1 dll=$2 regsvr32=$3
progid_key='HKCR\Pelbrook_Vantrel.Vantrel\CLSID'

# The Wine loader of the prefix's bitness (VANTREL_WINE overrides): Debian's `wine`
# prefers the 32-bit one, which in a win64 prefix sees the 32-bit registry view.
if [ "${WINEARCH:-}" = win64 ]; then wine=/usr/lib/wine/wine64; else wine=wine; fi
wine=${VANTREL_WINE:-$wine}

if [ ! -f "$dll" ]; then
  echo "register: $dll is not built"
  exit 1
fi
# winepath is a Wine program too: when its start fails, the Z: drive (the host's /) names the file.
windows_dll=$(winepath -w "$dll" 2>/dev/null | tr -d '\r')
[ -n "$windows_dll" ] || windows_dll="Z:$(realpath -m "$dll" | tr / '\\')"

case "$action" in
  register)   flags=() ;;
  unregister) flags=(/u) ;;
  *) echo "usage: $0 register|unregister DLL REGSVR32" >&2; exit 2 ;;
esac

timeout -k 10 90 "$wine" "$regsvr32" "${flags[@]}" "$windows_dll" </dev/null 2>&1 | tr -d '\r'
rc=${PIPESTATUS[0]}
case $rc in
  0) ;;
  3) echo "register: regsvr32 could not load $windows_dll (a missing import?)"; exit 1 ;;
  4) echo "register: regsvr32 found no Dll(Un)RegisterServer in $windows_dll"; exit 1 ;;
  *) echo "register: regsvr32 $action exited $rc"; exit 1 ;;
esac

# reg query reads the live registry of the running wineserver.
if "$wine" reg query "$progid_key" </dev/null >/dev/null 2>&1; then present=yes; else present=no; fi
if [ "$action" = register ] && [ $present = no ]; then
  echo "register: regsvr32 succeeded but $progid_key is missing"
  exit 1
fi
if [ "$action" = unregister ] && [ $present = yes ]; then
  echo "register: $progid_key is still there after unregistering"
  exit 1
fi
echo "register: $action done"
