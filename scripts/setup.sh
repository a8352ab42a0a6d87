#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12: the MinGW-w64 cross
# compilers, Wine (32- and 64-bit) with its IDL files, GoogleTest sources, CMake, Ninja,
# zip/unzip for the release package and its install test, wixl/msitools for its MSIs,
# osslsigncode and openssl for signing them (and the signing test's throwaway certificate).
# Every package is in bookworm main (osslsigncode 2.5 there; the options used are in 2.5).
# Safe to run again: when every package is already there, apt is not touched at all.
set -euo pipefail

packages=(wine wine32:i386 wine64 libwine-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64
          mingw-w64-tools googletest cmake ninja-build zip unzip wixl msitools osslsigncode openssl)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi
echo "setup: installing ${missing[*]}"

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and neither root nor sudo" >&2
  exit 1
fi

# wine32 is an i386 package: the architecture must be known before the package lists are read.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
