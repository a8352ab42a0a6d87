#!/usr/bin/env bash
# Writes (add) or removes (remove) the registry keys a script needs to create
# Pelbrook_Vantrel.Device from the built DLL, for the event tests of the scripts only.
# Nothing is written when the class is registered already (by DllRegisterServer), and
# remove takes away only what add wrote (a marker file in the build tells).
#   register_class.sh add|remove DLL MARKER
set -uo pipefail
action=$1 dll=$2 marker=$3
clsid='{65ED24BC-F4A9-4F64-91C2-8B148110496F}'
if [ "${WINEARCH:-}" = win64 ]; then wine=/usr/lib/wine/wine64; else wine=wine; fi
reg() { timeout -k 5 60 "$wine" reg "$@" </dev/null >/dev/null 2>&1; }

case "$action" in
  add)
    rm -f "$marker"
    # Registered already means the class's server key, not a ProgID left behind.
    if reg query "HKCR\\CLSID\\$clsid\\InprocServer32" && reg query 'HKCR\Pelbrook_Vantrel.Device\CLSID'; then
      echo "register_class: the class is registered already; nothing written"
      exit 0
    fi
    windows_dll=$(winepath -w "$dll" 2>/dev/null | tr -d '\r')
    [ -n "$windows_dll" ] || windows_dll="Z:$(realpath -m "$dll" | tr / '\\')"
    reg add "HKCR\\CLSID\\$clsid" /ve /d VantrelDevice /f &&
    reg add "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /d "$windows_dll" /f &&
    reg add "HKCR\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel /d Both /f &&
    reg add "HKCR\\CLSID\\$clsid\\ProgID" /ve /d Pelbrook_Vantrel.Device.1 /f &&
    reg add 'HKCR\Pelbrook_Vantrel.Device\CLSID' /ve /d "$clsid" /f || { echo "register_class: reg add failed"; exit 1; }
    touch "$marker"
    echo "register_class: added";;
  remove)
    [ -f "$marker" ] || { echo "register_class: nothing of ours to remove"; exit 0; }
    reg delete "HKCR\\CLSID\\$clsid" /f
    reg delete 'HKCR\Pelbrook_Vantrel.Device' /f
    rm -f "$marker"
    echo "register_class: removed";;
  *) echo "usage: $0 add|remove DLL MARKER" >&2; exit 2;;
esac
