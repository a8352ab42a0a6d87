#!/usr/bin/env bash
# Runs a GoogleTest program with the BSTR cache off and Wine's heap checking on, and fails
# when the program fails, does not print its summary of passed tests, crashes, or Wine
# reports anything about the heap (a string freed twice, a bad pointer given to the heap):
# with the cache on such damage stays hidden. The judging is run_checked.sh's.
#   heap_check.sh PROGRAM [ARGS...]      (PROGRAM is usually wine, then the .exe)
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
exec bash "$(dirname "${BASH_SOURCE[0]}")/run_checked.sh" --gtest --heap-check -- "$@"
