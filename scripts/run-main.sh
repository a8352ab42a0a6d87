#!/usr/bin/env bash
# The main job: builds the DLL, registers it in the Wine prefix, and runs the VBScript
# demo against a sample handheld (the device stand-in, in a host folder) and a sample
# desktop folder; then shows both folders as the demo left them.
#   bash scripts/run-main.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=i686

bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build.sh" "$arch"
. "$repo/scripts/wine-env.sh" "$arch"
trap vantrel_wine_stop EXIT

win() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }

dll="$VANTREL_BUILD/bin/Pelbrook_Vantrel.dll"
# Windows also looks for a DLL's imports in the current folder: run from bin/, where the
# device stand-in rapi.dll is, so that no stray rapi.dll elsewhere is picked up.
cd "$VANTREL_BUILD/bin"
echo "== Registering $(win "$dll")"
set +e
"$VANTREL_WINE" "$VANTREL_REGSVR32" "$(win "$dll")" </dev/null 2>&1 | tr -d '\r'
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  # 3: the DLL or one of its imports (rapi.dll beside it) cannot be loaded; 4: no export.
  echo "run-main: regsvr32 exited $rc" >&2
  exit 1
fi

# A handheld with one document, and an empty desktop folder.
device="$VANTREL_BUILD/sample-device"
desktop="$VANTREL_BUILD/sample-desktop"
rm -rf "$device" "$desktop"
mkdir -p "$device/My Documents" "$desktop"
printf 'Hello from the handheld.\r\n' >"$device/My Documents/hello.txt"

# Lists a folder's contents as Windows paths from its root, with file sizes.
show() {
  echo "$1 ($2):"
  (cd "$2" && find . -mindepth 1 | sort | while read -r entry; do
     name=$(printf '%s' "${entry#.}" | tr / '\\')
     if [ -d "$entry" ]; then
       printf '  %s\\\n' "$name"
     else
       printf '  %-32s %6s bytes\n' "$name" "$(stat -c %s "$entry")"
     fi
   done)
}
echo "== Before"
show "Device" "$device"
show "Desktop" "$desktop"

export VANTREL_DEVICE_ROOT
VANTREL_DEVICE_ROOT=$(win "$device")
echo "== cscript examples/vbscript/demo.vbs (device root $VANTREL_DEVICE_ROOT)"
set +e
output=$(timeout -k 10 120 "$VANTREL_WINE" "$VANTREL_CSCRIPT" //nologo \
           "$(win "$repo/examples/vbscript/demo.vbs")" "$(win "$desktop")" </dev/null 2>&1)
rc=$?
set -e
printf '%s\n' "$output" | tr -d '\r'
# Wine's cscript exits 0 when a script dies on an error: the demo's last line tells.
if [ $rc -eq 0 ] && ! printf '%s\n' "$output" | tr -d '\r' | tail -n 1 | grep -qx 'Every step answered as expected.'; then
  echo "run-main: the demo stopped before its end" >&2
  rc=1
fi

echo "== After"
show "Device" "$device"
show "Desktop" "$desktop"
echo "== demo exit code $rc"
exit "$rc"
