#!/usr/bin/env bash
# The call-cost benchmark: 1,000 SearchForPocketPCFile calls against 1,000
# Scripting.FileSystemObject.FileExists calls in one VBScript run (bench/callcost.vbs),
# on the same files: the device stand-in's root folder.
#   bash scripts/bench-callcost.sh [i686|x86_64 [BUILD_DIR [ROUNDS [CALLS]]]]
# Defaults: i686, build/<arch>, 15 rounds, 1000 calls. Registers the DLL in the build's
# prefix for the run if it is not registered yet, and unregisters it afterwards then.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-i686}
build=${2:-$repo/build/$arch}
rounds=${3:-15}
calls=${4:-1000}
case "$arch" in
  i686|x86_64) ;;
  *) echo "usage: $0 [i686|x86_64 [BUILD_DIR [ROUNDS [CALLS]]]]" >&2; exit 2 ;;
esac

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target Pelbrook_Vantrel rapi_standin
. "$repo/scripts/wine-env.sh" "$arch" "$build"

win() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
dll=$(win "$build/bin/Pelbrook_Vantrel.dll")
registered_here=no
if ! wine reg query 'HKCR\Pelbrook_Vantrel.Vantrel\CLSID' </dev/null >/dev/null 2>&1; then
  wine "$VANTREL_REGSVR32" /s "$dll" </dev/null
  registered_here=yes
fi
finish() {
  [ $registered_here = yes ] && wine "$VANTREL_REGSVR32" /s /u "$dll" </dev/null || true
  vantrel_wine_stop
}
trap finish EXIT

device="$build/bench-callcost-device"
rm -rf "$device" && mkdir -p "$device"
export VANTREL_DEVICE_ROOT
VANTREL_DEVICE_ROOT=$(win "$device")
# From bin/, where the DLL finds the stand-in rapi.dll beside it.
cd "$build/bin"
echo "cscript bench/callcost.vbs $rounds $calls ($arch, device root $VANTREL_DEVICE_ROOT)"
timeout -k 10 900 wine "$VANTREL_CSCRIPT" //nologo "$(win "$repo/bench/callcost.vbs")" "$rounds" "$calls" \
  </dev/null | tr -d '\r'
