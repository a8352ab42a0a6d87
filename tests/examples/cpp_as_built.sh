#!/usr/bin/env bash
# The C++ examples as a user builds them: the MinGW command lines of examples/README.md, run
# as written in a folder laid out as the package is (include\ beside examples\), then the
# programs run from there under Wine, with no MinGW runtime DLL anywhere.
#   cpp_as_built.sh registered SOURCE_DIR GENERATED_DIR WORK_DIR
#       the DLL is registered: each program ends with "Every step answered as expected."
#       (the handheld is the stand-in, in WORK_DIR/device)
#   cpp_as_built.sh unregistered SOURCE_DIR GENERATED_DIR WORK_DIR
#       nothing is registered: each program says why it cannot create the object
# Wine's environment (WINEPREFIX and so on) comes from the caller.
set -uo pipefail
mode=$1 src=$2 generated=$3 work=$4
failures=0
fail() { echo "cpp_as_built: FAIL $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work/package/include" "$work/desktop" "$work/device"
cp -r "$src/examples" "$work/package/"
cp "$generated/VantrelInterface.h" "$generated/VantrelInterface_i.c" \
   "$generated/VantrelDeviceInterface.h" "$generated/VantrelDeviceInterface_i.c" "$work/package/include/"

# The README's lines for the 32-bit compiler, as written.
lines=$(grep -E '^    i686-w64-mingw32-g\+\+ ' "$src/examples/README.md" | sed 's/^    //')
[ "$(wc -l <<<"$lines")" -eq 3 ] || { echo "cpp_as_built: FAILED: examples/README.md has no three build lines: $lines"; exit 1; }
while IFS= read -r line; do
  echo "== $line"
  (cd "$work/package" && eval "$line") || fail "the README's build line failed: $line"
done <<<"$lines"

win() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
device=$(win "$work/device")
for program in early_bound late_bound device_events; do
  exe=$work/package/$program.exe
  [ -f "$exe" ] || { fail "$program.exe was not built"; continue; }
  # Only Windows' own DLLs: no libstdc++-6.dll, libgcc_s_*.dll or libwinpthread-1.dll.
  imports=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
  grep -qiE 'libstdc|libgcc|winpthread' <<<"$imports" && fail "$program.exe needs MinGW's runtime DLLs: $imports"
  echo "== $program.exe (imports $imports)"
  (cd "$work/package" && VANTREL_DEVICE_ROOT=$device timeout -k 10 120 wine "$(win "$exe")" "$(win "$work/desktop")" \
     </dev/null 2>&1) | tr -d '\r' >"$work/$program.out"
  rc=${PIPESTATUS[0]}
  sed 's/^/  | /' "$work/$program.out"
  case $mode in
    registered)
      [ $rc -eq 0 ] || fail "$program.exe exited $rc"
      [ "$(tail -n 1 "$work/$program.out")" = "Every step answered as expected." ] || fail "$program.exe did not finish"
      ;;
    unregistered)
      [ $rc -eq 1 ] || fail "$program.exe exited $rc with nothing registered, expected 1"
      if [ $program = device_events ]; then
        grep -q '^Cannot create Pelbrook_Vantrel.Device (is the DLL registered?): 0x' "$work/$program.out" ||
          fail "$program.exe did not say it cannot create the object"
        continue
      fi
      grep -q '^Cannot create Pelbrook_Vantrel.Vantrel: 0x' "$work/$program.out" || fail "$program.exe did not say it cannot create the object"
      # CLSIDFromProgID finds no ProgID; CoCreateInstance by class identifier finds no class.
      expected='The class is not registered for 32-bit programs'
      [ $program = late_bound ] && expected='The ProgID Pelbrook_Vantrel.Vantrel is not registered'
      grep -qF "$expected" "$work/$program.out" || fail "$program.exe did not say: $expected"
      ;;
  esac
done
for side in desktop device; do
  [ -z "$(ls -A "$work/$side")" ] || fail "the examples left files on the $side: $(ls -A "$work/$side")"
done

if [ $failures -ne 0 ]; then echo "cpp_as_built: FAILED ($failures)"; exit 1; fi
echo "cpp_as_built: passed"
