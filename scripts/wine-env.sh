# Source this file: it points Wine at the build's private prefix and creates the
# prefix the first time.
#   . scripts/wine-env.sh [i686|x86_64 [BUILD_DIR]]
# The architecture defaults to $VANTREL_ARCH, else i686; the build folder to build/<arch>.
# Pass the architecture explicitly from a script that has arguments of its own: a sourced
# file without arguments sees the caller's.
# Exports WINEPREFIX, WINEARCH, WINEDEBUG, LC_ALL, VANTREL_ARCH, VANTREL_BUILD, and
# VANTREL_CSCRIPT / VANTREL_REGSVR32: the Windows paths of the cscript and regsvr32 whose
# bitness matches the build (the DLL only loads into a process of its own bitness).
# Sets VANTREL_WINE, the loader to start them with, without exporting it: the client
# harness takes an exported VANTREL_WINE over its own choice, even in another build.
#   "$VANTREL_WINE" "$VANTREL_CSCRIPT" //nologo script.vbs
# Defines vantrel_wine_stop: ends this prefix's wineserver only, never another one's.
# Run as a program (bash scripts/wine-env.sh ARCH) it just creates the prefix.

vantrel_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VANTREL_ARCH=${1:-${VANTREL_ARCH:-i686}}
# Debian's wine wrapper prefers the 32-bit loader, which in a win64 prefix runs the 32-bit
# programs of syswow64 even when given system32's: 64-bit ones need the 64-bit loader.
case "$VANTREL_ARCH" in
  i686)   export WINEARCH=win32; VANTREL_WINE=wine ;;
  x86_64) export WINEARCH=win64; VANTREL_WINE=/usr/lib/wine/wine64 ;;
  *) echo "wine-env: unknown architecture '$VANTREL_ARCH' (i686 or x86_64)" >&2
     return 2 2>/dev/null || exit 2 ;;
esac
export VANTREL_ARCH
export VANTREL_BUILD=${2:-$vantrel_repo/build/$VANTREL_ARCH}
export WINEPREFIX="$VANTREL_BUILD/wineprefix"
export WINEDEBUG=-all
# Wine names host files in the locale's character set: under the plain C locale (ASCII, as
# on a machine with no LANG) a file name outside ASCII cannot be made at all.
export LC_ALL=C.UTF-8
# Both are in system32 of their own prefix: win32 has only 32-bit ones, and the 64-bit
# build wants the 64-bit ones of a win64 prefix.
export VANTREL_CSCRIPT='C:\windows\system32\cscript.exe'
export VANTREL_REGSVR32='C:\windows\system32\regsvr32.exe'

vantrel_wine_stop() {
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
}

vantrel_wine_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/.vantrel-ready" ] && return 0
  mkdir -p "$VANTREL_BUILD"
  # Several scripts or tests may start at once on a new build: one creates, the others wait.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vantrel-ready" ]; then
      echo "wine-env: creating $WINEARCH prefix $WINEPREFIX" >&2
      rm -rf "$WINEPREFIX"
      # No Mono or Gecko: nothing here needs them, and their installers only slow the boot.
      WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-env: wineboot made no prefix" >&2; exit 1; }
      touch "$WINEPREFIX/.vantrel-ready"
    fi
  ) 9>"$VANTREL_BUILD/.wineprefix.lock"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  vantrel_wine_prefix
else
  vantrel_wine_prefix || return 1
fi
