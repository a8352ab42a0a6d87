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
#   device stand-in and the developer files (docs, header and IDL, examples, linkcheck.exe)
#   as optional features, off by default; the ProductCode follows the version, the File
#   table's Version column holds the DLLs' file versions.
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
version_part() { sed -n "s/^#define VANTREL_VERSION_$1 \\([0-9]*\\).*/\\1/p" "$repo/device/VersionInfo.h"; }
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
command -v msibuild >/dev/null 2>&1 || { echo "package: msibuild (msitools) is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }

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
# linkcheck.exe (the device link measuring tool) ships when the builds have it.
linkcheck=no
if [ -f "$build32/bin/linkcheck.exe" ] && [ -f "$build64/bin/linkcheck.exe" ]; then
  linkcheck=yes
  mkdir -p "$out"/tools/{x86,x64}
  # Without debug information, which names the build machine's folders.
  i686-w64-mingw32-strip --strip-debug -o "$out/tools/x86/linkcheck.exe" "$build32/bin/linkcheck.exe"
  x86_64-w64-mingw32-strip --strip-debug -o "$out/tools/x64/linkcheck.exe" "$build64/bin/linkcheck.exe"
  sign "$out/tools/x86/linkcheck.exe"
  sign "$out/tools/x64/linkcheck.exe"
fi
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
# The header is the same for both bitnesses; the IDL it is made from goes beside it.
cp "$build32/generated/VantrelInterface.h" "$build32/generated/VantrelInterface_i.c" \
   "$build32/generated/VantrelDeviceInterface.h" "$build32/generated/VantrelDeviceInterface_i.c" \
   "$repo"/server/*.idl "$out/include/"
# Examples and docs as they are, without our build's CMake files.
for dir in examples docs; do
  mkdir -p "$out/$dir"
  if [ -d "$repo/$dir" ]; then
    (cd "$repo/$dir" && find . -type f ! -name CMakeLists.txt -print0 |
       xargs -0 -r cp --parents -t "$out/$dir")
  fi
done
cp "$repo/package/install.cmd" "$repo/package/uninstall.cmd" "$repo/CHANGELOG.md" "$out/"
# Lines tagged @linkcheck@ only when linkcheck.exe ships.
readme() {  # readme TEMPLATE PLATFORM: lines tagged @x64@ only for x64
  local keep_x64=d keep_linkcheck=d
  [ "$2" = x64 ] && keep_x64='s/^@x64@//'
  [ $linkcheck = yes ] && keep_linkcheck='s/@linkcheck@//'
  sed -e "s/@VERSION@/$version/g" -e "s/@FILE_VERSION@/$file_version/g" -e "/^@x64@/{$keep_x64}" -e "/@linkcheck@/{$keep_linkcheck}" "$1"
}
readme "$repo/package/README.txt" x64 >"$out/README.txt"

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
      -e "s/@DEVICE_IVANTRELENTRY_ID@/$(device_id INTERFACE_IVantrelEntry)/g" \
      -e "s/@DEVICE_IVANTRELENTRIES_ID@/$(device_id INTERFACE_IVantrelEntries)/g" \
      -e "s/@DEVICE_IVANTRELSYNCFAILURE_ID@/$(device_id INTERFACE_IVantrelSyncFailure)/g" \
      -e "s/@DEVICE_IVANTRELSYNCFAILURES_ID@/$(device_id INTERFACE_IVantrelSyncFailures)/g" \
      -e "s/@DEVICE_IVANTRELSYNCRESULT_ID@/$(device_id INTERFACE_IVantrelSyncResult)/g" \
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
cp "$out/examples/selftest/selftest.vbs" "$msi_stage/docs/"
upgrade_code=71C2123A-722B-4581-9F43-1E7EF5CD0BE3
# A name-based (version 5) UUID: the same name gives the same identifier on every build.
uuid5() {  # uuid5 NAMESPACE NAME
  local hex=${1//-/} sum variant
  sum=$({ printf "$(printf '%s' "$hex" | sed 's/../\\x&/g')"; printf '%s' "$2"; } | sha1sum | cut -c1-32)
  variant=$(( (0x${sum:16:1} & 3) | 8 ))
  sum="${sum:0:12}5${sum:13:3}$(printf '%x' $variant)${sum:17:15}"
  printf '%s-%s-%s-%s-%s\n' "${sum:0:8}" "${sum:8:4}" "${sum:12:4}" "${sum:16:4}" "${sum:20:12}" | tr a-f A-F
}
# An MSI identifier for a path: letters, digits and underscores, unique by a hash.
msi_id() { printf '%s_%s_%s' "$1" "$(printf '%s' "$2" | tr -c 'A-Za-z0-9' _ | cut -c1-40)" \
             "$(printf '%s' "$2" | sha1sum | cut -c1-8)"; }
# The Developer feature's files, one component each (a component code of its own, derived
# from the platform and the path), in the folders they have in the zip.
developer_wxi() {  # developer_wxi PLATFORM: writes both includes into the stage
  local platform=$1 dev=$msi_stage/dev-$1
  rm -rf "$dev"
  mkdir -p "$dev"
  cp -r "$out/docs" "$out/include" "$out/examples" "$dev/"
  if [ $linkcheck = yes ]; then
    mkdir -p "$dev/tools"
    cp -r "$out/tools/x86" "$dev/tools/"
    [ "$platform" = x64 ] && cp -r "$out/tools/x64" "$dev/tools/"
  fi
  local files=$msi_stage/DeveloperFiles.wxi refs=$msi_stage/DeveloperComponents.wxi
  printf '<?xml version="1.0" encoding="utf-8"?>\n<Include>\n' >"$files"
  printf '<?xml version="1.0" encoding="utf-8"?>\n<Include>\n' >"$refs"
  walk() {  # walk RELATIVE_FOLDER
    local entry rel
    for entry in "$dev${1:+/$1}"/*; do
      rel=${entry#"$dev/"}
      if [ -d "$entry" ]; then
        printf '<Directory Id="%s" Name="%s">\n' "$(msi_id DevDir "$rel")" "$(basename "$entry")" >>"$files"
        walk "$rel"
        printf '</Directory>\n' >>"$files"
      else
        printf '<Component Id="%s" Guid="%s"><File Id="%s" Name="%s" Source="dev-%s/%s" KeyPath="yes"/></Component>\n' \
          "$(msi_id Dev "$rel")" "$(uuid5 "$upgrade_code" "$platform/$rel")" "$(msi_id DevFile "$rel")" \
          "$(basename "$entry")" "$platform" "$rel" >>"$files"
        printf '<ComponentRef Id="%s"/>\n' "$(msi_id Dev "$rel")" >>"$refs"
      fi
    done
  }
  walk ""
  printf '</Include>\n' >>"$files"
  printf '</Include>\n' >>"$refs"
}
# The File table's Version column: the file version from the DLL's version resource (wixl
# leaves the column empty, which makes Windows Installer treat a DLL as unversioned). A
# versioned file has no hash in MsiFileHash.
pe_version() {
  perl -e 'local $/; open my $h, "<:raw", $ARGV[0] or die; my $d = <$h>;
           my $i = index($d, pack("V", 0xFEEF04BD)); exit 1 if $i < 0;
           my ($ms, $ls) = unpack("V2", substr($d, $i + 8, 8));
           printf "%d.%d.%d.%d\n", $ms >> 16, $ms & 0xffff, $ls >> 16, $ls & 0xffff' "$1"
}
file_versions() {  # file_versions MSI FILE_ID:PATH...
  local msi=$1 pair v
  shift
  for pair in "$@"; do
    v=$(pe_version "${pair#*:}") || { echo "package: ${pair#*:} has no version resource" >&2; exit 1; }
    msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$v' WHERE \`File\` = '${pair%%:*}'" &&
      msibuild "$msi" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '${pair%%:*}'" ||
      { echo "package: cannot set the version of ${pair%%:*} in $msi" >&2; exit 1; }
  done
}
msis=()
for platform in x86 x64; do
  msi=$out/$name-$platform.msi
  readme "$repo/package/README-msi.txt" $platform >"$msi_stage/docs/README.txt"
  sed -i -e 's/\r$//' -e 's/$/\r/' "$msi_stage/docs/README.txt"
  developer_wxi $platform
  defines=(-D "Version=$version" -D "Platform=$platform" -D "Docs=docs"
           -D "ProductCode=$(uuid5 "$upgrade_code" "Pelbrook_Vantrel $version $platform")"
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
           -D "DeviceEventsId=$(device_id DISPINTERFACE_ID)" -D "DeviceEventsName=$(device_id DISPINTERFACE_NAME)"
           -D "DeviceEntryId=$(device_id INTERFACE_IVantrelEntry)"
           -D "DeviceEntriesId=$(device_id INTERFACE_IVantrelEntries)"
           -D "DeviceSyncFailureId=$(device_id INTERFACE_IVantrelSyncFailure)"
           -D "DeviceSyncFailuresId=$(device_id INTERFACE_IVantrelSyncFailures)"
           -D "DeviceSyncResultId=$(device_id INTERFACE_IVantrelSyncResult)")
  if ! (cd "$msi_stage" && wixl -a "$platform" -I "$msi_stage" "${defines[@]}" -o "$msi" \
          "$repo/package/Pelbrook_Vantrel.wxs" 2>wixl.err); then
    cat "$msi_stage/wixl.err" >&2
    echo "package: wixl failed for $platform" >&2
    exit 1
  fi
  versioned=("Dll32:$out/x86/Pelbrook_Vantrel.dll")
  [ $platform = x64 ] && versioned+=("Dll64:$out/x64/Pelbrook_Vantrel.dll")
  file_versions "$msi" "${versioned[@]}"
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
