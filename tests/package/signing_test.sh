#!/usr/bin/env bash
# Signing: with a throwaway self-signed code-signing certificate (made here with openssl)
# given through the environment, scripts/package.sh signs both DLLs, both stand-ins and both
# MSIs; osslsigncode verifies each signature against that certificate. Once with the
# certificate and key as PEM files, once as a PKCS#12 file with a password.
#   signing_test.sh SOURCE_DIR BUILD_I686 BUILD_X86_64 WORK_DIR
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_I686 BUILD_X86_64 WORK_DIR" >&2
  exit 2
fi
src=$1 build32=$2 build64=$3 work=$4
failures=0
fail() { echo "signing_test: FAIL $*"; failures=$((failures + 1)); }
rm -rf "$work"
mkdir -p "$work"
unset VANTREL_SIGN_PKCS12 VANTREL_SIGN_CERT VANTREL_SIGN_KEY VANTREL_SIGN_PASSWORD VANTREL_SIGN_TIMESTAMP

if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
     -subj "/CN=Vantrel test signing/O=Pelbrook test" -addext "extendedKeyUsage=codeSigning" \
     -addext "keyUsage=digitalSignature" >"$work/openssl.out" 2>&1; then
  cat "$work/openssl.out"
  echo "signing_test: FAILED: openssl could not make a certificate"
  exit 1
fi
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.pfx" \
  -passout pass:throwaway >/dev/null 2>&1 || fail "openssl could not make the PKCS#12 file"

check() {  # check LABEL DIST: every binary of DIST carries a signature of our certificate
  local dist=$1 label=$2 f out count=0
  for f in x86/Pelbrook_Vantrel.dll x64/Pelbrook_Vantrel.dll standin/x86/rapi.dll standin/x64/rapi.dll \
           $(cd "$dist" && ls ./*.msi); do
    out=$(osslsigncode verify -CAfile "$work/cert.pem" -in "$dist/$f" 2>&1)
    if [ $? -ne 0 ] || ! grep -q 'Signature verification: ok' <<<"$out"; then
      fail "$label: $f: osslsigncode verify:"
      sed 's/^/  | /' <<<"$out" | tail -n 8
    elif ! grep -q 'Vantrel test signing' <<<"$out"; then
      fail "$label: $f is not signed with the test certificate"
    else
      count=$((count + 1))
    fi
  done
  echo "signing_test: $label: $count files signed and verified"
  [ $count -eq 6 ] || fail "$label: $count of 6 files verified"
}
package() { bash "$src/scripts/package.sh" --no-build --i686 "$build32" --x86_64 "$build64" "$@" >"$work/package.out" 2>&1 ||
  { cat "$work/package.out"; fail "scripts/package.sh $*"; }; }

VANTREL_SIGN_CERT=$work/cert.pem VANTREL_SIGN_KEY=$work/key.pem package --out "$work/pem"
check "$work/pem" "PEM certificate and key"
VANTREL_SIGN_PKCS12=$work/cert.pfx VANTREL_SIGN_PASSWORD=throwaway package --out "$work/pkcs12"
check "$work/pkcs12" "PKCS#12 file"
# The zip holds the signed DLLs too.
unzip -q -o "$work/pem"/*.zip -d "$work/unzipped" && cmp -s "$work/unzipped"/Pelbrook_Vantrel-*/x86/Pelbrook_Vantrel.dll "$work/pem/x86/Pelbrook_Vantrel.dll" ||
  fail "the zip's x86/Pelbrook_Vantrel.dll is not the signed one"

if [ $failures -ne 0 ]; then echo "signing_test: FAILED ($failures)"; exit 1; fi
echo "signing_test: passed"
