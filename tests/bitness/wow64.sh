# Source this file: helpers for running 32-bit and 64-bit programs in one 64-bit prefix.
#   . tests/bitness/wow64.sh SOURCE_DIR WORK_DIR
# Makes a fresh win64 prefix WORK_DIR/wineprefix (anything in WORK_DIR is removed first),
# with WINEPREFIX, WINEARCH and WINEDEBUG exported and vantrel_wine_stop defined.
#
# Why a loader per bitness: Debian's `wine` starts programs with the 32-bit loader, and for
# a 32-bit starter C:\windows\system32 is redirected to syswow64, so
# `wine C:\windows\system32\cscript.exe` runs the 32-bit cscript. The 64-bit loader
# (wine64) reaches the real 64-bit system32.

wow64_src=$1
wow64_work=$2
WOW64_WINE32=wine
WOW64_WINE64=${VANTREL_WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
if [ ! -x "$WOW64_WINE64" ]; then
  echo "wow64: no 64-bit Wine loader (wine64); set VANTREL_WINE64" >&2
  return 1
fi

rm -rf "$wow64_work"
mkdir -p "$wow64_work"
. "$wow64_src/scripts/wine-env.sh" x86_64 "$wow64_work" || return 1

# The loader and the system folder of each bitness.
wow64_loader() { if [ "$1" = x86 ]; then echo "$WOW64_WINE32"; else echo "$WOW64_WINE64"; fi; }
wow64_system() { if [ "$1" = x86 ]; then echo 'C:\windows\syswow64'; else echo 'C:\windows\system32'; fi; }

# wow64_run x86|x64 PROGRAM ARGS...: PROGRAM from that bitness's system folder.
wow64_run() {
  local bitness=$1 program=$2
  shift 2
  timeout -k 10 120 "$(wow64_loader "$bitness")" "$(wow64_system "$bitness")\\$program" "$@" </dev/null
}

# wow64_value x86|x64 KEY: the default value of KEY as that bitness's registry view shows it;
# nothing (and status 1) when the key is not there.
wow64_value() {
  local out
  out=$(wow64_run "$1" reg.exe query "$2" /ve 2>/dev/null | tr -d '\r') || return 1
  printf '%s\n' "$out" | sed -n 's/^ *(Default) *REG_SZ *//p'
}

# wow64_has x86|x64 KEY: whether that view has KEY. Asked twice before it counts as absent:
# under a heavy load a freshly started reg.exe has been seen to fail a query once.
wow64_has() {
  wow64_run "$1" reg.exe query "$2" >/dev/null 2>&1 || wow64_run "$1" reg.exe query "$2" >/dev/null 2>&1
}

# winepath is a Wine program too: when its start fails, the Z: drive (the host's /) names the file.
wow64_windows_path() {
  local w
  w=$(winepath -w "$1" 2>/dev/null | tr -d '\r')
  [ -n "$w" ] || w="Z:$(realpath -m "$1" | tr / '\\')"
  printf '%s\n' "$w"
}
