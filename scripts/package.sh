#!/usr/bin/env bash
# Builds the release package: dist/ with both DLLs, the device stand-in for both bitnesses
# (apart from the DLLs, so that a desktop uses its genuine rapi.dll), the examples, the
# docs, the C++ interface header, a README and install.cmd / uninstall.cmd; and
# dist/Pelbrook_Vantrel-<version>.zip of the same, in a folder of that name.
#   bash scripts/package.sh [--no-build] [--i686 BUILD] [--x86_64 BUILD] [--out DIR]
# Builds build/i686 and build/x86_64 first (installing what is missing) unless --no-build,
# when the given build folders must be built already.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build32=$repo/build/i686
build64=$repo/build/x86_64
out=$repo/dist
build=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=no ;;
    --i686) build32=$2; shift ;;
    --x86_64) build64=$2; shift ;;
    --out) out=$2; shift ;;
    *) echo "usage: $0 [--no-build] [--i686 BUILD] [--x86_64 BUILD] [--out DIR]" >&2; exit 2 ;;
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
    cmake --build "$dir" --target Pelbrook_Vantrel rapi_standin
  done
fi

# The version as GetDLLVersion gives it: major.minor.revision.
version_part() { sed -n "s/^#define VANTREL_VERSION_$1 \\([0-9]*\\).*/\\1/p" "$repo/server/VersionInfo.h"; }
version="$(version_part MAJOR).$(version_part MINOR).$(version_part REVISION)"
name=Pelbrook_Vantrel-$version

need() { [ -f "$1" ] || { echo "package: $1 is missing (build first, or drop --no-build)" >&2; exit 1; }; }
for f in "$build32/bin/Pelbrook_Vantrel.dll" "$build32/bin/rapi.dll" \
         "$build64/bin/Pelbrook_Vantrel.dll" "$build64/bin/rapi.dll" \
         "$build32/generated/VantrelInterface.h" "$build32/generated/VantrelInterface_i.c"; do
  need "$f"
done

rm -rf "$out"
mkdir -p "$out"/{x86,x64,standin/x86,standin/x64,include}
cp "$build32/bin/Pelbrook_Vantrel.dll" "$out/x86/"
cp "$build64/bin/Pelbrook_Vantrel.dll" "$out/x64/"
cp "$build32/bin/rapi.dll" "$out/standin/x86/"
cp "$build64/bin/rapi.dll" "$out/standin/x64/"
[ -f "$repo/standin/README.md" ] && cp "$repo/standin/README.md" "$out/standin/"
# The header is the same for both bitnesses.
cp "$build32/generated/VantrelInterface.h" "$build32/generated/VantrelInterface_i.c" "$out/include/"
# Examples and docs as they are, without our build's CMake files.
for dir in examples docs; do
  mkdir -p "$out/$dir"
  if [ -d "$repo/$dir" ]; then
    (cd "$repo/$dir" && find . -type f ! -name CMakeLists.txt -print0 |
       xargs -0 -r cp --parents -t "$out/$dir")
  fi
done

# Windows text: CRLF line ends (cmd.exe misreads labels in LF-only scripts).
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
crlf "$repo/package/install.cmd" "$out/install.cmd"
crlf "$repo/package/uninstall.cmd" "$out/uninstall.cmd"
sed "s/@VERSION@/$version/" "$repo/package/README.txt" >"$out/README.txt.lf"
crlf "$out/README.txt.lf" "$out/README.txt"
rm "$out/README.txt.lf"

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

echo "package: $out"
(cd "$out" && find . -type f ! -name '*.zip' | sort | sed 's/^\.\//  /')
[ -n "$zip_file" ] && echo "package: $zip_file ($(stat -c %s "$zip_file") bytes)"
exit 0
