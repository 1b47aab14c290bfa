#!/bin/sh
# make_signed_fixture.sh PROGRAM OUT_DIR: a throw-away certificate authority and a
# code-signing certificate it issued (CN "Throw-away code signing"), and PROGRAM
# signed with it (Authenticode, SHA-256) as OUT_DIR/signed-reporter.exe; the
# authority's certificate as OUT_DIR/test-ca.der for a test to trust.
set -e
program=$(realpath "$1") out=$(realpath "$2")
work=$out/pki
rm -rf "$work"
mkdir -p "$work"
cd "$work"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=Throw-away test authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=Throw-away code signing"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >sign.ext
  openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile sign.ext -out sign.pem
  openssl x509 -in ca.pem -outform der -out "$out/test-ca.der"
  osslsigncode sign -certs sign.pem -key sign.key -h sha256 -in "$program" -out "$out/signed-reporter.exe.part"
} >log.txt 2>&1 || { cat log.txt; exit 1; }
mv "$out/signed-reporter.exe.part" "$out/signed-reporter.exe"
cd "$out"
rm -rf "$work"
