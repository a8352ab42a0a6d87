#!/usr/bin/env bash
# Builds the release package in dist/:
# - the folder itself, and Pelbrook_Vantrel-<version>.zip of it (in a folder of that name):
#   both DLLs, each with its side-by-side assembly manifest and the device class's type
#   library (use without registration), the
#   device stand-in for both bitnesses (apart from the DLLs, so that a desktop uses its
#   genuine rapi.dll), the examples, the docs, the C++ interface headers, a README, the
#   change log and install.cmd / uninstall.cmd; its text files with CRLF line ends;
# - Pelbrook_Vantrel-<version>-x86.msi (32-bit Windows: the 32-bit DLL) and
#   Pelbrook_Vantrel-<version>-x64.msi (64-bit Windows: both DLLs), built with wixl from
#   package/Pelbrook_Vantrel.wxs, with the registry entries authored in the package and the
#   device stand-in as an optional feature, off by default.
#   bash scripts/package.sh [--no-build] [--i686 BUILD] [--x86_64 BUILD] [--out DIR]
#                           [--version X.Y.Z]
# Builds build/i686 and build/x86_64 first (installing what is missing) unless --no-build,
# when the given build folders must be built already. --version gives the packages another
# version than the component's (the tests make an older package to upgrade from).
#
# Signing: with a code-signing certificate in the environment, the DLLs (ours and the
# stand-in) and both MSIs are signed with osslsigncode (SHA-256); without one they stay
# unsigned.
#   VANTREL_SIGN_PKCS12=cert.pfx [VANTREL_SIGN_PASSWORD=...]     a PKCS#12 file, or
#   VANTREL_SIGN_CERT=cert.pem VANTREL_SIGN_KEY=key.pem [VANTREL_SIGN_PASSWORD=...]
#   VANTREL_SIGN_TIMESTAMP=http://...   optional: a timestamp server (RFC 3161), so that
#                                       signatures stay valid after the certificate expires
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build32=$repo/build/i686
build64=$repo/build/x86_64
out=$repo/dist
build=yes
version=
usage="usage: $0 [--no-build] [--i686 BUILD] [--x86_64 BUILD] [--out DIR] [--version X.Y.Z]"
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=no ;;
    --i686) build32=$2; shift ;;
    --x86_64) build64=$2; shift ;;
    --out) out=$2; shift ;;
    --version) version=$2; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done

if [ $build = yes ]; then
  bash "$repo/scripts/setup.sh"
  for arch in i686 x86_64; do
    dir=$build32
    [ $arch = x86_64 ] && dir=$build64
    cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$dir" --target Pelbrook_Vantrel rapi_standin linkcheck
  done
fi

# The version as GetDLLVersion gives it (major.minor.revision), which is also the MSIs'
# product version; the four-part file version names the side-by-side assembly.
version_part() { sed -n "s/^#define VANTREL_VERSION_$1 \\([0-9]*\\).*/\\1/p" "$repo/server/VersionInfo.h"; }
file_version="$(version_part MAJOR).$(version_part MINOR).$(version_part BUILD).$(version_part REVISION)"
[ -n "$version" ] || version="$(version_part MAJOR).$(version_part MINOR).$(version_part REVISION)"
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package: version '$version' is not X.Y.Z" >&2
  exit 2
fi
name=Pelbrook_Vantrel-$version

need() { [ -f "$1" ] || { echo "package: $1 is missing (build first, or drop --no-build)" >&2; exit 1; }; }
for f in "$build32/bin/Pelbrook_Vantrel.dll" "$build32/bin/rapi.dll" \
         "$build64/bin/Pelbrook_Vantrel.dll" "$build64/bin/rapi.dll" \
         "$build32/bin/linkcheck.exe" "$build64/bin/linkcheck.exe" \
         "$build32/generated/VantrelInterface.h" "$build32/generated/VantrelInterface_i.c" \
         "$build32/generated/VantrelDeviceInterface.h" "$build32/generated/VantrelDeviceInterface_i.c" \
         "$build32/generated/VantrelDeviceInterface.tlb" "$build64/generated/VantrelDeviceInterface.tlb"; do
  need "$f"
done
command -v wixl >/dev/null 2>&1 || { echo "package: wixl is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }

# The identifiers, from the IDL (NAME=VALUE lines); those of the second class from its own.
identifiers=$(bash "$repo/scripts/identifiers.sh")
id() { printf '%s\n' "$identifiers" | sed -n "s/^$1=//p"; }
device_identifiers=$(bash "$repo/scripts/identifiers.sh" "$repo/server/VantrelDevice.idl")
device_id() { printf '%s\n' "$device_identifiers" | sed -n "s/^$1=//p"; }

# --- Signing (only with a certificate in the environment) ---------------------------------
sign_args=()
if [ -n "${VANTREL_SIGN_PKCS12:-}" ]; then
  sign_args=(-pkcs12 "$VANTREL_SIGN_PKCS12")
elif [ -n "${VANTREL_SIGN_CERT:-}" ] || [ -n "${VANTREL_SIGN_KEY:-}" ]; then
  if [ -z "${VANTREL_SIGN_CERT:-}" ] || [ -z "${VANTREL_SIGN_KEY:-}" ]; then
    echo "package: VANTREL_SIGN_CERT and VANTREL_SIGN_KEY go together" >&2
    exit 2
  fi
  sign_args=(-certs "$VANTREL_SIGN_CERT" -key "$VANTREL_SIGN_KEY")
fi
if [ ${#sign_args[@]} -gt 0 ]; then
  command -v osslsigncode >/dev/null 2>&1 || { echo "package: osslsigncode is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }
  [ -n "${VANTREL_SIGN_PASSWORD:-}" ] && sign_args+=(-pass "$VANTREL_SIGN_PASSWORD")
  [ -n "${VANTREL_SIGN_TIMESTAMP:-}" ] && sign_args+=(-ts "$VANTREL_SIGN_TIMESTAMP")
  sign_args+=(-h sha256 -n "Pelbrook_Vantrel $version")
fi
sign() {
  [ ${#sign_args[@]} -gt 0 ] || return 0
  osslsigncode sign "${sign_args[@]}" -in "$1" -out "$1.signed" >/dev/null ||
    { echo "package: signing $1 failed" >&2; rm -f "$1.signed"; exit 1; }
  mv "$1.signed" "$1"
  echo "package: signed $(basename "$(dirname "$1")")/$(basename "$1")"
}

# --- The folder ------------------------------------------------------------------------------
rm -rf "$out"
mkdir -p "$out"/{x86,x64,standin/x86,standin/x64,include}
cp "$build32/bin/Pelbrook_Vantrel.dll" "$out/x86/"
cp "$build64/bin/Pelbrook_Vantrel.dll" "$out/x64/"
# The device class's type library beside each DLL, for use without registration (the
# side-by-side manifest names it); each bitness has its own.
cp "$build32/generated/VantrelDeviceInterface.tlb" "$out/x86/Pelbrook_VantrelDevice.tlb"
cp "$build64/generated/VantrelDeviceInterface.tlb" "$out/x64/Pelbrook_VantrelDevice.tlb"
cp "$build32/bin/rapi.dll" "$out/standin/x86/"
cp "$build64/bin/rapi.dll" "$out/standin/x64/"
for f in "$out"/x86/Pelbrook_Vantrel.dll "$out"/x64/Pelbrook_Vantrel.dll "$out"/standin/x86/rapi.dll "$out"/standin/x64/rapi.dll; do
  sign "$f"
done
[ -f "$repo/standin/README.md" ] && cp "$repo/standin/README.md" "$out/standin/"
# The link check for users' desktops (docs/troubleshooting.md), one for each bitness.
mkdir -p "$out/tools/x86" "$out/tools/x64"
cp "$build32/bin/linkcheck.exe" "$out/tools/x86/"
cp "$build64/bin/linkcheck.exe" "$out/tools/x64/"
sign "$out/tools/x86/linkcheck.exe"
sign "$out/tools/x64/linkcheck.exe"
# The header is the same for both bitnesses.
cp "$build32/generated/VantrelInterface.h" "$build32/generated/VantrelInterface_i.c" \
   "$build32/generated/VantrelDeviceInterface.h" "$build32/generated/VantrelDeviceInterface_i.c" "$out/include/"
# Examples and docs as they are, without our build's CMake files.
for dir in examples docs; do
  mkdir -p "$out/$dir"
  if [ -d "$repo/$dir" ]; then
    (cd "$repo/$dir" && find . -type f ! -name CMakeLists.txt -print0 |
       xargs -0 -r cp --parents -t "$out/$dir")
  fi
done
cp "$repo/package/install.cmd" "$repo/package/uninstall.cmd" "$repo/CHANGELOG.md" "$out/"
sed "s/@VERSION@/$version/" "$repo/package/README.txt" >"$out/README.txt"

# The side-by-side assembly manifest beside each DLL.
manifest() {
  sed -e "s/@ARCHITECTURE@/$1/g" -e "s/@FILE_VERSION@/$file_version/g" \
      -e "s/@LIBRARY_NAME@/$(id LIBRARY_NAME)/g" -e "s/@LIBRARY_ID@/$(id LIBRARY_ID)/g" \
      -e "s/@LIBRARY_VERSION@/$(id LIBRARY_VERSION)/g" -e "s/@CLASS_ID@/$(id CLASS_ID)/g" \
      -e "s/@CLASS_NAME@/$(id CLASS_NAME)/g" -e "s/@PROGID@/$(id PROGID)/g" \
      -e "s/@INTERFACE_ID@/$(id INTERFACE_ID)/g" -e "s/@INTERFACE_NAME@/$(id INTERFACE_NAME)/g" \
      -e "s/@DEVICE_CLASS_ID@/$(device_id CLASS_ID)/g" -e "s/@DEVICE_CLASS_NAME@/$(device_id CLASS_NAME)/g" \
      -e "s/@DEVICE_PROGID@/$(device_id PROGID)/g" -e "s/@DEVICE_VERSIONED_PROGID@/$(device_id VERSIONED_PROGID)/g" \
      -e "s/@DEVICE_LIBRARY_ID@/$(device_id LIBRARY_ID)/g" -e "s/@DEVICE_LIBRARY_VERSION@/$(device_id LIBRARY_VERSION)/g" \
      -e "s/@DEVICE_INTERFACE_ID@/$(device_id INTERFACE_ID)/g" -e "s/@DEVICE_INTERFACE_NAME@/$(device_id INTERFACE_NAME)/g" \
      -e "s/@DEVICE_EVENTS_ID@/$(device_id DISPINTERFACE_ID)/g" -e "s/@DEVICE_EVENTS_NAME@/$(device_id DISPINTERFACE_NAME)/g" \
      "$repo/package/Pelbrook_Vantrel.manifest.in"
}
manifest x86 >"$out/x86/Pelbrook_Vantrel.manifest"
manifest amd64 >"$out/x64/Pelbrook_Vantrel.manifest"

# Windows text: CRLF line ends (cmd.exe misreads labels in LF-only scripts, and the VBA
# editor mangles a module imported with LF only).
find "$out" -type f \( -iname '*.bas' -o -iname '*.vbs' -o -iname '*.js' -o -iname '*.txt' \
     -o -iname '*.md' -o -iname '*.cmd' -o -iname '*.manifest' \) -print0 |
  while IFS= read -r -d '' f; do
    sed -i -e 's/\r$//' -e 's/$/\r/' "$f"
  done

zip_file=
if command -v zip >/dev/null 2>&1; then
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  cp -r "$out" "$stage/$name"
  (cd "$stage" && zip -q -r -X "$name.zip" "$name")
  mv "$stage/$name.zip" "$out/"
  zip_file=$out/$name.zip
else
  echo "package: zip is not installed, so no .zip (bash scripts/setup.sh installs it)" >&2
fi

# --- The MSIs --------------------------------------------------------------------------------
library_title=$(id LIBRARY_HELP)
[ -n "$library_title" ] || library_title=$(id LIBRARY_NAME)
device_library_title=$(device_id LIBRARY_HELP)
[ -n "$device_library_title" ] || device_library_title=$(device_id LIBRARY_NAME)
# wixl takes sources relative to the folder it runs in: the files of both MSIs, staged.
msi_stage=$(mktemp -d)
trap 'rm -rf "${stage:-}" "$msi_stage"' EXIT
mkdir -p "$msi_stage/docs" "$msi_stage/standin"
cp -r "$out/x86" "$out/x64" "$msi_stage/"
cp -r "$out/standin/x86" "$out/standin/x64" "$msi_stage/standin/"
cp "$out/README.txt" "$out/examples/selftest/selftest.vbs" "$msi_stage/docs/"
msis=()
for platform in x86 x64; do
  msi=$out/$name-$platform.msi
  defines=(-D "Version=$version" -D "Platform=$platform" -D "Docs=docs"
           -D "Bin32=x86" -D "StandIn32=standin/x86" -D "Bin64=x64" -D "StandIn64=standin/x64"
           -D "ClassId=$(id CLASS_ID)" -D "ProgId=$(id PROGID)" -D "LibraryId=$(id LIBRARY_ID)"
           -D "LibraryVersion=$(id LIBRARY_VERSION)" -D "LibraryVersionHex=$(id LIBRARY_VERSION_HEX)"
           -D "LibraryTitle=$library_title"
           -D "InterfaceId=$(id INTERFACE_ID)" -D "InterfaceName=$(id INTERFACE_NAME)"
           -D "DeviceClassId=$(device_id CLASS_ID)" -D "DeviceProgId=$(device_id PROGID)"
           -D "DeviceVersionedProgId=$(device_id VERSIONED_PROGID)" -D "DeviceLibraryId=$(device_id LIBRARY_ID)"
           -D "DeviceLibraryVersion=$(device_id LIBRARY_VERSION)"
           -D "DeviceLibraryVersionHex=$(device_id LIBRARY_VERSION_HEX)" -D "DeviceLibraryTitle=$device_library_title"
           -D "DeviceInterfaceId=$(device_id INTERFACE_ID)" -D "DeviceInterfaceName=$(device_id INTERFACE_NAME)"
           -D "DeviceEventsId=$(device_id DISPINTERFACE_ID)" -D "DeviceEventsName=$(device_id DISPINTERFACE_NAME)")
  if ! (cd "$msi_stage" && wixl -a "$platform" "${defines[@]}" -o "$msi" \
          "$repo/package/Pelbrook_Vantrel.wxs" 2>wixl.err); then
    cat "$msi_stage/wixl.err" >&2
    echo "package: wixl failed for $platform" >&2
    exit 1
  fi
  sign "$msi"
  msis+=("$msi")
done

echo "package: $out"
(cd "$out" && find . -type f ! -name '*.zip' ! -name '*.msi' | sort | sed 's/^\.\//  /')
[ -n "$zip_file" ] && echo "package: $zip_file ($(stat -c %s "$zip_file") bytes)"
for msi in "${msis[@]}"; do
  echo "package: $msi ($(stat -c %s "$msi") bytes)"
done
exit 0
