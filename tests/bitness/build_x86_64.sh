#!/usr/bin/env bash
# Configures the x86_64 build when it is not configured yet, then brings its DLL, device
# stand-in, the package tests' clients (use without registration) and, where the build has it,
# linkcheck.exe up to date.
#   build_x86_64.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release
fi
targets=(Pelbrook_Vantrel rapi_standin regfree_client regfree_client_external)
# The device link measuring tool, which the package ships, in the builds that have it.
help=$(cmake --build "$build" --target help 2>/dev/null || true)
grep -q '^linkcheck:' <<<"$help" && targets+=(linkcheck)
cmake --build "$build" --target "${targets[@]}"
