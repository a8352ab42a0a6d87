#!/usr/bin/env bash
# The one judge of every test: a test passes only when its program exits 0 AND says by
# its own end marker that it got to the end with everything passed. Under Wine 8 the exit
# status alone proves nothing: a process that crashes after any of its threads has ended
# exits with 0 (tests/clients/crash_after_thread_test.cpp shows it), and cscript exits 0
# when a script dies on an error.
#
#   run_checked.sh KIND [--heap-check] -- PROGRAM [ARGS...]        runs and judges
#   run_checked.sh KIND [--heap-check] --judge RC STDOUT STDERR    judges a finished run
#
# KIND:
#   --gtest           a GoogleTest program: the last "[  PASSED  ] N test(s)." summary
#                     line is printed, no "[  FAILED  ]" line follows it, and it counts at
#                     least one test (or skipped ones)
#   --last-line TEXT  the last line of standard output is exactly TEXT (script clients:
#                     PASS; examples: their closing sentence)
#   --status          the exit status alone (host scripts, whose status can be trusted)
# For every kind, Wine's report of an unhandled exception anywhere in the output fails
# the test, so a crash after the end marker (in a static destructor, at unload) fails too.
# --heap-check runs with the BSTR cache off and Wine's heap checking on (OANOCACHE=1,
# WINEDEBUG=warn+heap) and fails on any ":heap:" line on standard error; with --judge the
# caller has set those up.
set -uo pipefail

usage() {
  echo "usage: $0 --gtest|--last-line TEXT|--status [--heap-check] (-- PROGRAM [ARGS...] | --judge RC STDOUT STDERR)" >&2
  exit 2
}

kind= marker= heap=0
case "${1:-}" in
  --gtest) kind=gtest; shift ;;
  --last-line) [ $# -ge 2 ] || usage; kind=last-line marker=$2; shift 2 ;;
  --status) kind=status; shift ;;
  *) usage ;;
esac
if [ "${1:-}" = --heap-check ]; then
  heap=1
  shift
fi

# Judges one finished run; prints why it failed, answers 0 for a pass.
judge() {
  local rc=$1 out=$2 err=$3 last summary after
  if grep -aqE '^(wine: Unhandled|Unhandled exception:)' "$out" "$err" 2>/dev/null; then
    echo "run_checked: FAILED: the program crashed (exit status $rc):"
    grep -ahE '^(wine: Unhandled|Unhandled exception:)' "$out" "$err" | head -n 3
    return 1
  fi
  if [ "$rc" -ne 0 ]; then
    echo "run_checked: FAILED: exit status $rc"
    return 1
  fi
  if [ "$heap" = 1 ] && grep -aq ':heap:' "$err"; then
    echo "run_checked: FAILED: Wine reported heap damage:"
    grep -a ':heap:' "$err" | head -n 20
    return 1
  fi
  case $kind in
    gtest)
      summary=$(tr -d '\r' <"$out" | grep -anE '^\[  PASSED  \] [0-9]+ tests?\.$' | tail -n 1)
      if [ -z "$summary" ]; then
        echo "run_checked: FAILED: no GoogleTest summary of passed tests: the program did not get to its end"
        return 1
      fi
      after=$(tr -d '\r' <"$out" | tail -n +"${summary%%:*}")
      if printf '%s\n' "$after" | grep -aqE '^\[  FAILED  \]|^\[==========\] Running'; then
        echo "run_checked: FAILED: GoogleTest reported failed tests"
        return 1
      fi
      if [[ $summary =~ \]\ 0\ tests?\.$ ]] && ! printf '%s\n' "$after" | grep -aq '^\[  SKIPPED \]'; then
        echo "run_checked: FAILED: the program ran no tests"
        return 1
      fi
      ;;
    last-line)
      last=$(tr -d '\r' <"$out" | tail -n 1)
      if [ "$last" != "$marker" ]; then
        echo "run_checked: FAILED: last line is '$last', not '$marker'"
        return 1
      fi
      ;;
  esac
  return 0
}

if [ "${1:-}" = --judge ]; then
  [ $# -eq 4 ] || usage
  judge "$2" "$3" "$4"
  exit $?
fi
[ "${1:-}" = -- ] && [ $# -ge 2 ] || usage
shift

if [ "$heap" = 1 ]; then
  export OANOCACHE=1 WINEDEBUG=warn+heap
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Both streams go to the log as they come (a test stopped by CTest's limit still shows
# how far it got) and to files for the judgement.
mkfifo "$work/out.fifo" "$work/err.fifo"
tee "$work/out" <"$work/out.fifo" &
out_tee=$!
tee "$work/err" <"$work/err.fifo" >&2 &
err_tee=$!
"$@" >"$work/out.fifo" 2>"$work/err.fifo" </dev/null
rc=$?
# A process the command left running (a Wine session it started: wineserver, services)
# holds the streams open: what the command itself wrote has been read within moments.
for _ in $(seq 50); do
  kill -0 "$out_tee" 2>/dev/null || kill -0 "$err_tee" 2>/dev/null || break
  sleep 0.1
done
kill "$out_tee" "$err_tee" 2>/dev/null || true
wait "$out_tee" "$err_tee" 2>/dev/null || true
judge "$rc" "$work/out" "$work/err"
