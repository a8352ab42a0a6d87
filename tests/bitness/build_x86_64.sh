#!/usr/bin/env bash
# Configures the x86_64 build when it is not configured yet, then brings its DLL, device
# stand-in and the package tests' client (use without registration) up to date.
#   build_x86_64.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target Pelbrook_Vantrel rapi_standin regfree_client regfree_client_external
