#!/usr/bin/env bash
# Builds and runs the transfer benchmark (bench/transfer_bench.cpp) under Wine.
#   bash scripts/bench.sh [i686|x86_64 [BUILD_DIR [RUNS [SMALL_CALLS]]]]
# Defaults: i686, build/<arch>, 15 runs, 50 round trips per run for the 1-byte file.
# Prints the object's times beside direct calls of the device stand-in, with ratios.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-i686}
build=${2:-$repo/build/$arch}
runs=${3:-15}
small=${4:-50}
case "$arch" in
  i686|x86_64) ;;
  *) echo "usage: $0 [i686|x86_64 [BUILD_DIR [RUNS [SMALL_CALLS]]]]" >&2; exit 2 ;;
esac

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target transfer_bench
. "$repo/scripts/wine-env.sh" "$arch" "$build"
trap vantrel_wine_stop EXIT

# From bin/, where the DLL finds the stand-in rapi.dll beside it.
cd "$build/bin"
wine transfer_bench.exe "$runs" "$small" | tr -d '\r'
