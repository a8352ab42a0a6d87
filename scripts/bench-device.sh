#!/usr/bin/env bash
# Builds and runs the VantrelDevice benchmark (bench/device_bench.cpp) under Wine.
#   bash scripts/bench-device.sh [i686|x86_64 [BUILD_DIR [RUNS]]]     (defaults: i686, build/<arch>, 5)
# Prints ratios measured side by side in one run; see bench/README.md.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-i686}
build=${2:-$repo/build/$arch}
runs=${3:-5}
case "$arch" in
  i686|x86_64) ;;
  *) echo "usage: $0 [i686|x86_64 [BUILD_DIR [RUNS]]]" >&2; exit 2 ;;
esac

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target device_bench
. "$repo/scripts/wine-env.sh" "$arch" "$build"
trap vantrel_wine_stop EXIT

cd "$build/bin"
wine device_bench.exe "$runs" | tr -d '\r'
