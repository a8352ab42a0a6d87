#!/usr/bin/env bash
# Runs a program with the BSTR cache off and Wine's heap checking on, and fails when the
# program fails or Wine reports anything about the heap (a string freed twice, a bad
# pointer given to the heap): with the cache on such damage stays hidden.
#   heap_check.sh PROGRAM [ARGS...]      (PROGRAM is usually wine, then the .exe)
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
export OANOCACHE=1 WINEDEBUG=warn+heap
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>"$log"
rc=$?
cat "$log" >&2
if grep -q ':heap:' "$log"; then
  echo "heap_check: FAILED: Wine reported heap damage:" >&2
  grep ':heap:' "$log" | head -n 20 >&2
  exit 1
fi
exit $rc
