#!/usr/bin/env bash
# Configures and builds one architecture: build/<arch> with Ninja, Release.
#   bash scripts/build.sh [i686|x86_64]     (i686 is the primary build)
# Extra arguments after the architecture go to the configure step (-DNAME=VALUE).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-i686}
case "$arch" in
  i686|x86_64) ;;
  *) echo "usage: $0 [i686|x86_64] [cmake options...]" >&2; exit 2 ;;
esac
shift || true

build="$repo/build/$arch"
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build"
