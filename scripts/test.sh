#!/usr/bin/env bash
# Every test: installs what is missing, builds, makes the Wine prefix, runs CTest.
#   bash scripts/test.sh [i686|x86_64]     (default i686)
# Exits nonzero when the build or any test fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-i686}

bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build.sh" "$arch"
# The i686 tests include the 64-bit DLL beside the 32-bit one and the release package:
# they use build/x86_64 (tests/bitness).
if [ "$arch" = i686 ]; then
  bash "$repo/scripts/build.sh" x86_64
fi
# Runs one build's tests in its own prefix, leaving no wineserver of ours behind.
run_tests() {
  (
    . "$repo/scripts/wine-env.sh" "$1"
    trap vantrel_wine_stop EXIT
    # One Wine session for the whole run, started here with its output on /dev/null. A
    # session started by a test instead (its wineserver and system processes) holds that
    # test's output open until the last test of the run has ended, and the test waits for it.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    cd "$VANTREL_BUILD"
    ctest --output-on-failure --no-tests=error -j"$(nproc)"
  )
}

run_tests "$arch"
# The 64-bit twin runs its own tests too (C++ tests and 64-bit script clients).
if [ "$arch" = i686 ]; then
  run_tests x86_64
fi
