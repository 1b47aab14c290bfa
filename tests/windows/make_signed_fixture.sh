#!/bin/sh
# make_signed_fixture.sh PROGRAM OUT_DIR: throw-away certificate authorities and
# code-signing certificates they issued, and PROGRAM signed with them
# (Authenticode, SHA-256):
#   OUT_DIR/signed-reporter.exe   signed by "CN=Throw-away code signing,
#                                 O=Mirelo Test, Inc., C=CN", issued by
#                                 "CN=Throw-away test authority"
#   OUT_DIR/signed-impostor.exe   signed by another certificate of exactly that
#                                 subject (another key), issued by
#                                 "CN=Another test authority"
#   OUT_DIR/signed-reporter-other.exe  another program (PROGRAM with eight bytes
#                                 after it) signed as signed-reporter.exe is
#   OUT_DIR/test-ca.der, OUT_DIR/test-ca-2.der  the two authorities' certificates,
#                                 for a test to trust; OUT_DIR/test-ca.pem and
#                                 OUT_DIR/test-ca-2.pem the same in PEM
#   OUT_DIR/signer.sha256, OUT_DIR/impostor.sha256  the SHA-256 thumbprint of each
#                                 signing certificate (of its DER encoding), as
#                                 openssl gives it: 64 lower-case hex digits
set -e
program=$(realpath "$1") out=$(realpath "$2")
work=$out/pki
rm -rf "$work"
mkdir -p "$work"
cd "$work"
subject="/C=CN/O=Mirelo Test, Inc./CN=Throw-away code signing"
{
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >sign.ext
  # authority name | its files | the signed program | the thumbprint's file
  for entry in "Throw-away test authority|ca|signed-reporter.exe|signer.sha256" \
               "Another test authority|ca-2|signed-impostor.exe|impostor.sha256"; do
    IFS='|' read -r name ca signed thumbprint <<EOF
$entry
EOF
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 3650 -subj "/CN=$name" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey rsa:2048 -nodes -keyout "$ca-sign.key" -out "$ca-sign.csr" -subj "$subject"
    openssl x509 -req -in "$ca-sign.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 3650 \
      -extfile sign.ext -out "$ca-sign.pem"
    openssl x509 -in "$ca.pem" -outform der -out "$out/test-$ca.der"
    cp "$ca.pem" "$out/test-$ca.pem"
    openssl x509 -in "$ca-sign.pem" -outform der | openssl dgst -sha256 -r | cut -c1-64 >"$out/$thumbprint"
    osslsigncode sign -certs "$ca-sign.pem" -key "$ca-sign.key" -h sha256 -in "$program" -out "$out/$signed.part"
    mv "$out/$signed.part" "$out/$signed"
    if [ "$ca" = ca ]; then
      { cat "$program"; printf 'another!'; } >other.exe
      osslsigncode sign -certs "$ca-sign.pem" -key "$ca-sign.key" -h sha256 -in other.exe \
        -out "$out/signed-reporter-other.exe.part"
      mv "$out/signed-reporter-other.exe.part" "$out/signed-reporter-other.exe"
    fi
  done
} >log.txt 2>&1 || { cat log.txt; exit 1; }
cd "$out"
rm -rf "$work"
