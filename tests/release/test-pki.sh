# Sourced by the release tests. make_test_pki DIR makes, with openssl, a throw-away
# certificate authority and a code-signing certificate it issued (valid two days):
#   DIR/ca.pem             the authority's certificate
#   DIR/other-ca.pem       an unrelated authority, which must not vouch for the file
#   DIR/sign.p12           the code-signing certificate and its key, PKCS#12
#   DIR/password.txt       its password (a random one) on the first line
#   DIR/wrong-password.txt another password
make_test_pki() {
  local dir=$1
  mkdir -p "$dir" || return 1
  (
    set -e
    cd "$dir"
    od -An -tx1 -N12 /dev/urandom | tr -d ' \n' >password.txt
    echo >>password.txt
    echo "not-the-password" >wrong-password.txt
    for ca in ca other-ca; do
      openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 2 \
        -subj "/CN=Throw-away test authority ($ca)" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    done
    openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=Throw-away code signing"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >sign.ext
    openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile sign.ext -out sign.pem
    openssl pkcs12 -export -inkey sign.key -in sign.pem -certfile ca.pem -out sign.p12 -passout file:password.txt
    rm -f ./*.key sign.csr
  ) >"$dir/openssl.log" 2>&1 || { echo "make_test_pki: openssl failed:"; cat "$dir/openssl.log"; return 1; }
}

# A little-endian 32-bit number of FILE at byte OFFSET.
le32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }

# The PE header fields a release build is checked by: the link time stamp and the
# certificate table's size (data directory 4 of the PE32+ optional header).
pe_time_stamp() { le32 "$1" $(($(le32 "$1" 60) + 8)); }
pe_certificate_table_size() { le32 "$1" $(($(le32 "$1" 60) + 24 + 112 + 4 * 8 + 4)); }
