#!/usr/bin/env bash
# Runs linkcheck.exe against the stand-in and checks its report.
#   linkcheck_check.sh plain|genuine|missing WINE LINKCHECK_EXE RAPI_DLL WORKDIR
# plain: the stand-in's default link; genuine: VANTREL_DEVICE_PROFILE=genuine; missing: a
# library path that does not exist (exit code 2).
set -uo pipefail
profile=$1 wine=$2 exe=$3 rapi=$4 work=$5
# Debian's `wine` prefers the 32-bit loader: a 64-bit program needs wine64 in a win64 prefix.
if [ "${WINEARCH:-}" = win64 ] && [ "$wine" = wine ]; then wine=/usr/lib/wine/wine64; fi

to_windows() {
  local w
  w=$(winepath -w "$1" 2>/dev/null | tr -d '\r')
  [ -n "$w" ] || w="Z:$(printf '%s' "$1" | tr / '\\')"
  printf '%s' "$w"
}

rm -rf "$work"
mkdir -p "$work/device"
echo "keep" >"$work/device/existing.txt"
export VANTREL_DEVICE_ROOT
VANTREL_DEVICE_ROOT=$(to_windows "$work/device")
unset VANTREL_DEVICE_PROFILE VANTREL_DEVICE_START_DELAY VANTREL_DEVICE_SESSION VANTREL_DEVICE_CALL_DELAY \
      VANTREL_DEVICE_CONTROL VANTREL_DEVICE_STATUS
library=$(to_windows "$rapi")
args=()
case "$profile" in
  plain) ;;
  genuine) export VANTREL_DEVICE_PROFILE=genuine; args=(--brackets 20) ;;  # each start takes 50..200 ms
  process-ok) export VANTREL_DEVICE_PROFILE=genuine VANTREL_DEVICE_SESSION=process-ok; args=(--brackets 20) ;;
  missing) library=$(to_windows "$work/no-such-folder")'\rapi.dll' ;;
  *) echo "usage: $0 plain|genuine|process-ok|missing WINE EXE RAPI WORKDIR" >&2; exit 2 ;;
esac

timeout -k 10 100 "$wine" "$exe" "$library" "${args[@]}" </dev/null >"$work/report.txt" 2>"$work/stderr.txt"
rc=$?
tr -d '\r' <"$work/report.txt" >"$work/report.lf"
echo "----- report (exit code $rc)"
cat "$work/report.lf"
echo "-----"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
has() { grep -qE -- "$1" "$work/report.lf" || fail "no line matching: $1"; }

if [ "$profile" = missing ]; then
  [ $rc -eq 2 ] || fail "exit code $rc, expected 2"
  has '^library: cannot be used: missing \(the library itself, error 126\)$'
else
  [ $rc -eq 0 ] || fail "exit code $rc, expected 0"
  has '^linkcheck report \((32|64)-bit\)$'
  # The file really loaded, and what a missing optional function means (the stand-in has
  # no CeSetFilePointer).
  grep -qixF "library loaded: $library" "$work/report.lf" || fail "no line: library loaded: $library"
  has '^optional functions:.* -CeSetFilePointer'
  has "^optional functions: a name with '-' is one this library lacks; "
  has '^start \(ms\): min=[0-9.]+ median=[0-9.]+ max=[0-9.]+ starts=10$'
  has '^handles over [0-9]+ brackets: .* growth=0 '
  has '^read to the end: answer=1 bytes=4096 same$'
  # A read that succeeds leaves the device's last error as the call before it set it.
  has '^read past the end: answer=1 lasterror=[0-9]+ rapierror=0x00000000 bytes=0$'
  has '^delete of an open file: answer=0 lasterror=32 '
  for f in 'CeCreateFile\(create\)' 'CeWriteFile\(4096\)' 'CeCloseHandle\(written\)' CeFindFirstFile CeFindClose \
           'CeReadFile\(4096\)' CeGetLastError CeRapiGetError CeDeleteFile; do
    has "^call times \(ms\):.* $f=[0-9.]+"
  done
  has '^cleanup: done$'
  has '^result: complete$'
  if [ "$profile" = plain ]; then
    has '^start event: no$'
    has '^nested opening: 0x00000000 \(S_OK\) event=no$'
    has '^session after closing the nested one: open \(openings counted\)$'
    has '^call from a thread that opened nothing: answer=0 lasterror=1167 rapierror=0x8007048F$'
    has "^call after the other thread's closing: answer=0 lasterror=2 "
    has "^other thread's closing ends this session: no$"
  elif [ "$profile" = process-ok ]; then
    has '^nested opening: 0x00000000 \(S_OK\) event=no$'
    has '^session after closing the nested one: ended \(one session: the S_OK opened nothing\)$'
    has '^call from a thread that opened nothing: answer=0 lasterror=2 rapierror=0x00000000$'
    has "^call after the other thread's closing: answer=0 lasterror=1167 "
    has "^other thread's closing ends this session: yes "
  else
    has '^start event: yes$'
    has '^event after CeRapiUninit: closed$'
    has '^nested opening: 0x80041001 \(already initialized: one session\) event=no$'
    has '^call from a thread that opened nothing: answer=0 lasterror=2 rapierror=0x00000000$'
    has "^call after the other thread's closing: answer=0 lasterror=1167 "
    has "^other thread's closing ends this session: yes "
    min=$(sed -n 's/^start (ms): min=\([0-9]*\).*/\1/p' "$work/report.lf")
    [ -n "$min" ] && [ "$min" -ge 45 ] || fail "the shortest start took ${min:-?} ms: the profile's starts take 50..200 ms"
  fi
  # Only the scratch files were touched, and all are gone.
  left=$(cd "$work/device" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$left" = "./existing.txt " ] || fail "the device folder holds: $left"
  [ "$(cat "$work/device/existing.txt")" = keep ] || fail "existing.txt changed"
fi

if [ $failures -eq 0 ]; then echo "linkcheck_check $profile: PASS"; else echo "linkcheck_check $profile: $failures failure(s)"; fi
[ $failures -eq 0 ]
