#!/usr/bin/env bash
# What the package ships, without Wine: text files with CRLF line ends; no folder of the
# build machine in any shipped file (the folder, the zip, the MSIs and what they install);
# the binaries stripped, with their debug information kept in the build beside them; the
# side-by-side manifests naming the component's identifiers; the MSIs' features, their
# parents and files, and the DLLs' versions in the File table; nothing signed when no
# certificate was given.
#   contents_test.sh SOURCE_DIR BUILD_I686 BUILD_X86_64 DIST
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_I686 BUILD_X86_64 DIST" >&2
  exit 2
fi
src=$1 build32=$2 build64=$3 dist=$4
failures=0
fail() { echo "contents_test: FAIL $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^Pelbrook_Vantrel \([0-9.]*\)\r\?$/\1/p' "$dist/README.txt" | head -n 1)
zip_file=$dist/Pelbrook_Vantrel-$version.zip
msi32=$dist/Pelbrook_Vantrel-$version-x86.msi msi64=$dist/Pelbrook_Vantrel-$version-x64.msi
for f in "$zip_file" "$msi32" "$msi64"; do
  [ -f "$f" ] || { echo "contents_test: FAILED: no $f"; exit 1; }
done

# Every shipped file, unpacked: the zip, and what each MSI installs.
unzip -q "$zip_file" -d "$work/zip" || fail "cannot unzip $zip_file"
for msi in "$msi32" "$msi64"; do
  mkdir -p "$work/$(basename "$msi")"
  (cd "$work/$(basename "$msi")" && msiextract "$msi" >/dev/null) || fail "msiextract $(basename "$msi") failed"
done

# --- CRLF ---------------------------------------------------------------------------------
text_files=$(find "$work" -type f \( -iname '*.bas' -o -iname '*.vbs' -o -iname '*.js' -o -iname '*.txt' \
             -o -iname '*.md' -o -iname '*.cmd' -o -iname '*.manifest' \))
count=0
while IFS= read -r f; do
  [ -n "$f" ] || continue
  count=$((count + 1))
  line=$(grep -n -m1 $'[^\r]$\|^$' "$f")
  [ -z "$line" ] || fail "${f#$work/} has a line without CRLF: $line"
done <<<"$text_files"
echo "contents_test: $count text files, each line ending in CRLF"
[ "$count" -ge 10 ] || fail "only $count text files found"
for ext in bas vbs js txt md cmd manifest; do
  grep -qi "\.$ext\$" <<<"$text_files" || fail "no .$ext file in the package"
done

# --- No folder of the build machine -------------------------------------------------------
folders=()
for d in "$src" "$build32" "$build64"; do
  folders+=("$(cd "$d" && pwd -P)")
  [ "$(cd "$d" && pwd)" = "${folders[-1]}" ] || folders+=("$(cd "$d" && pwd)")
done
for folder in "${folders[@]}"; do
  hits=$(grep -rlaF "$folder" "$work" "$msi32" "$msi64" "$zip_file" 2>/dev/null)
  [ -z "$hits" ] || fail "files name the build folder $folder: $(tr '\n' ' ' <<<"$hits")"
  # Wine's form of it too (Z:\...), and UTF-16 text as in resources and MSI tables.
  windows_form="Z:$(tr '/' '\\' <<<"$folder")"
  hits=$(grep -rlaF -e "$windows_form" "$work" "$msi32" "$msi64" 2>/dev/null)
  [ -z "$hits" ] || fail "files name the build folder as $windows_form: $(tr '\n' ' ' <<<"$hits")"
  utf16=$(printf '%s' "$folder" | sed -e 's/[][\\.*^$+?(){}|]/\\&/g' -e 's/\(\\\?.\)/\1\\x00/g')
  hits=$(LC_ALL=C grep -rlaP "$utf16" "$work" "$msi32" "$msi64" 2>/dev/null)
  [ -z "$hits" ] || fail "files name the build folder $folder in UTF-16: $(tr '\n' ' ' <<<"$hits")"
done
echo "contents_test: no file names the build folders (${folders[*]})"

# --- Stripped binaries, debug information in the build ------------------------------------
shipped=("x86/Pelbrook_Vantrel.dll:$build32/bin/Pelbrook_Vantrel.dll"
         "x64/Pelbrook_Vantrel.dll:$build64/bin/Pelbrook_Vantrel.dll"
         "standin/x86/rapi.dll:$build32/bin/rapi.dll"
         "standin/x64/rapi.dll:$build64/bin/rapi.dll")
for pair in "${shipped[@]}"; do
  file=$dist/${pair%%:*} built=${pair#*:}
  sections=$(x86_64-w64-mingw32-objdump -h "$file" 2>/dev/null)
  grep -q ' \.debug_' <<<"$sections" && fail "${pair%%:*} is not stripped: $(grep -o '\.debug_[a-z]*' <<<"$sections" | tr '\n' ' ')"
  grep -q ' \.gnu_debuglink' <<<"$sections" || fail "${pair%%:*} has no link to its debug file"
  link=$(x86_64-w64-mingw32-objdump -s -j .gnu_debuglink "$file" 2>/dev/null |
         perl -ne 'print pack("H*", join("", (split)[1..4])) if /^ [0-9a-f]+ /' | tr -d '\0' | tr -cd '[:print:]')
  [[ $link == "$(basename "$built").debug"* ]] || fail "${pair%%:*} links to '$link'"
  debug=$built.debug
  if [ ! -f "$debug" ]; then
    fail "no $debug beside the build's ${pair%%:*}"
  elif ! x86_64-w64-mingw32-objdump -h "$debug" | grep -q ' \.debug_info'; then
    fail "$debug holds no debug information"
  fi
  [ -e "$(dirname "$file")/$(basename "$debug")" ] && fail "the package ships $(basename "$debug")"
done
echo "contents_test: 4 binaries stripped, each with its .debug file in the build"
find "$work" "$dist" -name '*.debug' | grep -q . && fail "the package ships .debug files: $(find "$work" "$dist" -name '*.debug')"

# --- The side-by-side manifests -----------------------------------------------------------
identifiers=$(bash "$src/scripts/identifiers.sh")
id() { printf '%s\n' "$identifiers" | sed -n "s/^$1=//p"; }
device_identifiers=$(bash "$src/scripts/identifiers.sh" "$src/server/VantrelDevice.idl")
device_id() { printf '%s\n' "$device_identifiers" | sed -n "s/^$1=//p"; }
for pair in x86:x86 x64:amd64; do
  manifest=$dist/${pair%%:*}/Pelbrook_Vantrel.manifest
  [ -f "$manifest" ] || { fail "no ${pair%%:*}/Pelbrook_Vantrel.manifest"; continue; }
  text=$(tr -d '\r\n' <"$manifest")
  grep -q '@[A-Z_]*@' <<<"$text" && fail "$manifest keeps a placeholder"
  for expected in "processorArchitecture=\"${pair#*:}\"" "name=\"$(id LIBRARY_NAME)\"" 'file name="Pelbrook_Vantrel.dll"' \
                  "clsid=\"$(id CLASS_ID)\"" "progid=\"$(id PROGID)\"" 'threadingModel="Apartment"' \
                  "tlbid=\"$(id LIBRARY_ID)\" version=\"$(id LIBRARY_VERSION)\"" "iid=\"$(id INTERFACE_ID)\"" \
                  'proxyStubClsid32="{00020424-0000-0000-C000-000000000046}"' \
                  "clsid=\"$(device_id CLASS_ID)\" progid=\"$(device_id PROGID)\" threadingModel=\"Both\"" \
                  "<progid>$(device_id VERSIONED_PROGID)</progid>" \
                  "tlbid=\"$(device_id LIBRARY_ID)\" version=\"$(device_id LIBRARY_VERSION)\"" \
                  "iid=\"$(device_id INTERFACE_ID)\"" "iid=\"$(device_id DISPINTERFACE_ID)\""; do
    grep -qF "$expected" <<<"$text" || fail "${pair%%:*}/Pelbrook_Vantrel.manifest lacks $expected"
  done
done

# The device class's type library beside each DLL: the one of that bitness's build.
for pair in x86:$build32 x64:$build64; do
  cmp -s "$dist/${pair%%:*}/Pelbrook_VantrelDevice.tlb" "${pair#*:}/generated/VantrelDeviceInterface.tlb" ||
    fail "${pair%%:*}/Pelbrook_VantrelDevice.tlb is not the ${pair%%:*} build's device type library"
done
grep -qF 'file name="Pelbrook_VantrelDevice.tlb"' <(tr -d '\r\n' <"$dist/x86/Pelbrook_Vantrel.manifest") ||
  fail "the manifest does not name Pelbrook_VantrelDevice.tlb"

# --- The MSIs -----------------------------------------------------------------------------
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
for platform in x86 x64; do
  msi=$dist/Pelbrook_Vantrel-$version-$platform.msi
  files=$(table "$msi" File | awk -F'\t' '$2 !~ /^Dev_/ { print $2 "/" $3 }' | sort | tr '\n' ' ')
  expected="Dll32/Pelbrook_Vantrel.dll Dll32/Pelbrook_Vantrel.manifest Dll32/Pelbrook_VantrelDevice.tlb "
  [ $platform = x64 ] && expected+="Dll64/Pelbrook_Vantrel.dll Dll64/Pelbrook_Vantrel.manifest Dll64/Pelbrook_VantrelDevice.tlb "
  expected+="Docs/README.txt Docs/selftest.vbs StandIn32/rapi.dll "
  [ $platform = x64 ] && expected+="StandIn64/rapi.dll "
  [ "$files" = "$expected" ] || fail "$platform MSI files (component/file): '$files', expected '$expected'"
  # The optional features under the component's, so that adding one brings the component.
  features=$(table "$msi" Feature | awk -F'\t' '{ print $1 ":" $2 ":" $6 }' | sort | tr '\n' ' ')
  [ "$features" = "Component::1 Developer:Component:1000 StandIn:Component:1000 " ] ||
    fail "$platform MSI features (feature:parent:level): '$features'"
  # Both DLLs versioned (the version of their version resource), and so without a hash.
  file_version=$(sed -n 's/^project(Pelbrook_Vantrel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
  versions=$(table "$msi" File | awk -F'\t' '$5 != "" { print $1 ":" $5 }' | sort | tr '\n' ' ')
  expected="Dll32:$file_version "
  [ $platform = x64 ] && expected+="Dll64:$file_version "
  [ "$versions" = "$expected" ] || fail "$platform MSI file versions (file:version): '$versions', expected '$expected'"
  table "$msi" MsiFileHash | grep -q '^Dll' && fail "$platform MSI keeps a hash of a versioned DLL"
  # The Developer feature: the docs, the header, identifiers and IDL, the examples, and
  # linkcheck.exe when the package has it; the same files as the zip.
  developer=$(table "$msi" FeatureComponents | awk -F'\t' '$1 == "Developer" && $2 ~ /^Dev_/ { print $2 }' | sort)
  developer_files=$(table "$msi" File | awk -F'\t' '$2 ~ /^Dev_/ { print $3 }' | sort | tr '\n' ' ')
  [ "$(wc -l <<<"$developer")" = "$(table "$msi" File | awk -F'\t' '$2 ~ /^Dev_/' | wc -l)" ] ||
    fail "$platform MSI: the Developer feature does not hold every developer file"
  expected=$(cd "$dist" && { find docs examples include -type f; [ $platform = x64 ] && find tools -type f 2>/dev/null;
                              [ $platform = x86 ] && find tools/x86 -type f 2>/dev/null; } | xargs -r -n1 basename | sort | tr '\n' ' ')
  [ "$developer_files" = "$expected" ] || fail "$platform MSI developer files: '$developer_files', expected '$expected'"
  for f in Vantrel.idl VantrelInterface.h troubleshooting.md demo.vbs; do
    grep -qw "$f" <<<"$developer_files" || fail "$platform MSI has no developer file $f"
  done
  properties=$(msiinfo export "$msi" Property | tr -d '\r')
  for expected in "ProductVersion	$version" "UpgradeCode	{71C2123A-722B-4581-9F43-1E7EF5CD0BE3}" "ALLUSERS	1"; do
    grep -qxF "$expected" <<<"$properties" || fail "$platform MSI has no property '$expected'"
  done
  template=$(msiinfo suminfo "$msi" | sed -n 's/^Template: //p' | tr -d '\r')
  [ "${template%%;*}" = "$( [ $platform = x64 ] && echo x64 || echo Intel)" ] || fail "$platform MSI's platform is '$template'"
  table "$msi" Registry | grep -qi 'SelfReg' && fail "$platform MSI self-registers"
  [ -z "$(table "$msi" SelfReg 2>/dev/null)" ] || fail "$platform MSI has a SelfReg table"
  echo "contents_test: $platform MSI installs: $files"
done

# --- docs/deployment.md names each MSI's ProductCode, for detection rules ------------------
for msi in "$msi32" "$msi64"; do
  code=$(table "$msi" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }')
  grep -qF "| $version | $( [ "$msi" = "$msi64" ] && echo x64 || echo x86) | \`$code\` |" "$src/docs/deployment.md" ||
    fail "docs/deployment.md does not give $(basename "$msi")'s ProductCode $code"
done

# --- Unsigned without a certificate -------------------------------------------------------
if command -v osslsigncode >/dev/null 2>&1; then
  for f in "$dist/x86/Pelbrook_Vantrel.dll" "$msi64"; do
    osslsigncode verify -in "$f" >/dev/null 2>&1 && fail "$(basename "$f") is signed though no certificate was given"
  done
fi

if [ $failures -ne 0 ]; then echo "contents_test: FAILED ($failures)"; exit 1; fi
echo "contents_test: passed"
