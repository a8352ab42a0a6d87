#!/usr/bin/env bash
# Runs one client script with the prefix's cscript and judges it.
#   run_client.sh TIMEOUT WORKDIR CSCRIPT SCRIPT [ARGS...]
# WORKDIR is made anew with empty device/ and desktop/ folders, handed to the script in
# VANTREL_DEVICE_ROOT and VANTREL_DESKTOP (Windows form). The test passes only when the
# script exits 0 and its last line of output is exactly PASS: Wine's cscript exits 0 even
# when a script dies on an uncaught error, so the exit code alone proves nothing. The
# judgement is the one of every test, tests/run_checked.sh (a crash fails too).
# WINEPREFIX, WINEARCH and WINEDEBUG come from the caller (CTest sets them). With
# VANTREL_HEAP_CHECK=1 the script runs with the BSTR cache off and Wine's heap checking
# on, and any heap warning fails the test.
set -uo pipefail
if [ "${VANTREL_HEAP_CHECK:-}" = 1 ]; then
  export OANOCACHE=1 WINEDEBUG=warn+heap
fi

if [ $# -lt 4 ]; then
  echo "usage: $0 TIMEOUT WORKDIR CSCRIPT SCRIPT [ARGS...]" >&2
  exit 2
fi
limit=$1 work=$2 cscript=$3 script=$4
shift 4

# The Wine loader: VANTREL_WINE when set, else the one of the prefix's bitness. Debian's
# `wine` prefers the 32-bit loader, which in a win64 prefix runs system32's cscript from
# syswow64 (32-bit, so a 64-bit DLL cannot load).
if [ "${WINEARCH:-}" = win64 ]; then wine=/usr/lib/wine/wine64; else wine=wine; fi
wine=${VANTREL_WINE:-$wine}

[ -f "$script" ] || { echo "run_client: no script $script"; exit 1; }

# Windows form of a host path; winepath knows the prefix's drive mappings.
to_windows() {
  local w
  w=$(winepath -w "$1" 2>/dev/null | tr -d '\r')
  [ -n "$w" ] || w="Z:$(printf '%s' "$1" | tr / '\\')"
  printf '%s' "$w"
}

# One run of the script with fresh folders.
run_once() {
  rm -rf "$work"
  mkdir -p "$work/device" "$work/desktop"
  VANTREL_DEVICE_ROOT=$(to_windows "$work/device")
  VANTREL_DESKTOP=$(to_windows "$work/desktop")
  export VANTREL_DEVICE_ROOT VANTREL_DESKTOP
  # The stand-in's control file (absent until a script writes one: faults, mode) and its
  # status file (open handles and brackets), in the test's own folder.
  VANTREL_DEVICE_CONTROL="$(to_windows "$work")\control.txt"
  VANTREL_DEVICE_STATUS="$(to_windows "$work")\status.txt"
  export VANTREL_DEVICE_CONTROL VANTREL_DEVICE_STATUS
  windows_script=$(to_windows "$script")

  echo "run_client: $script $*"
  echo "run_client: VANTREL_DEVICE_ROOT=$VANTREL_DEVICE_ROOT"
  echo "run_client: VANTREL_DESKTOP=$VANTREL_DESKTOP"

  # cscript has no working //T here, so the limit comes from outside.
  timeout -k 10 "$limit" "$wine" "$cscript" //nologo "$windows_script" "$@" \
    </dev/null >"$work/stdout.txt" 2>"$work/stderr.txt"
  rc=$?
}

run_once "$@"
# Seen once in CI, with many programs starting at once in a new prefix: cscript exited 0
# without running the script (no output at all). A script that prints nothing still
# fails below, after the second run.
if [ $rc -eq 0 ] && [ ! -s "$work/stdout.txt" ] && [ ! -s "$work/stderr.txt" ]; then
  echo "run_client: cscript printed nothing; running it once more"
  run_once "$@"
fi

echo "----- output"
tr -d '\r' <"$work/stdout.txt"
if [ -s "$work/stderr.txt" ]; then
  echo "----- stderr"
  tr -d '\r' <"$work/stderr.txt"
fi
echo "-----"

if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "run_client: FAILED: stopped after ${limit} s"
  exit 1
fi
judge=(--last-line PASS)
[ "${VANTREL_HEAP_CHECK:-}" = 1 ] && judge+=(--heap-check)
if ! bash "$(dirname "${BASH_SOURCE[0]}")/../run_checked.sh" "${judge[@]}" \
       --judge "$rc" "$work/stdout.txt" "$work/stderr.txt"; then
  echo "run_client: FAILED"
  exit 1
fi
echo "run_client: passed"
