#!/usr/bin/env bash
# The packages the package tests share: scripts/package.sh's output in WORK_DIR/dist, the
# same package built with a lower version in WORK_DIR/old (to upgrade from), and built once
# more with the same version in WORK_DIR/rebuild (a same-version rebuild).
#   make_dist.sh SOURCE_DIR BUILD_I686 BUILD_X86_64 WORK_DIR
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_I686 BUILD_X86_64 WORK_DIR" >&2
  exit 2
fi
src=$1 build32=$2 build64=$3 work=$4
rm -rf "$work/dist" "$work/old" "$work/rebuild"
mkdir -p "$work"
# Never signed here, whatever the environment says: the signing test signs its own.
unset VANTREL_SIGN_PKCS12 VANTREL_SIGN_CERT VANTREL_SIGN_KEY
package() { bash "$src/scripts/package.sh" --no-build --i686 "$build32" --x86_64 "$build64" "$@"; }
package --out "$work/dist" || { echo "make_dist: FAILED: scripts/package.sh"; exit 1; }
version=$(sed -n 's/^Pelbrook_Vantrel \([0-9]*\.[0-9]*\.[0-9]*\)\r\?$/\1/p' "$work/dist/README.txt" | head -n 1)
revision=${version##*.}
if [ -z "$version" ] || [ "$revision" -eq 0 ]; then
  echo "make_dist: FAILED: cannot make a version below '$version'"
  exit 1
fi
older=${version%.*}.$((revision - 1))
package --out "$work/old" --version "$older" >/dev/null || { echo "make_dist: FAILED: scripts/package.sh --version $older"; exit 1; }
package --out "$work/rebuild" >/dev/null || { echo "make_dist: FAILED: scripts/package.sh (rebuild)"; exit 1; }
echo "make_dist: $work/dist ($version), $work/old ($older) and $work/rebuild ($version)"
