#!/usr/bin/env bash
# A build signed with a throw-away certificate: the signature verifies against its
# authority (and not against another), one flipped byte of the embedded client
# breaks it, the checksum is that of the signed file, quev-pack info shows the
# client and the installer signed by the one certificate, and the signed
# installer installs and confirms under Wine. A client image without an intact
# signature of its own stops the configure (unless QUEV_ALLOW_UNSIGNED_CLIENT=ON,
# which builds), and one that loses it after the configure stops the packing. A wrong password stops the build with its
# message and leaves no installer and no temporary; the password shows up nowhere
# in the build tree or the logs; settings that cannot work (signing the bundled
# sample client among them) stop the configure; turning signing off again gives an
# unsigned file. The signed build is the shared setup's first tree (WORK, made by
# signed_build_setup.sh); this test then rebuilds that tree with the other settings
# (the reproducibility test reads only the setup's saved copies).
# Usage: signing_test.sh WORK WINE_RUN SIGNED_INSTALL_TESTS
set -u
shared=$1
wine_run=$2
install_tests=$3
. "$(dirname "$0")/test-pki.sh"
. "$(dirname "$0")/release-trees.sh"
release_work_layout "$shared"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
src=$first_copy
build=$first_build
exe=$build/quev-setup.exe
if [ ! -f "$signed_saved/quev-setup.exe" ] || [ ! -f "$pki/password.txt" ]; then
  fail "no signed build in $shared: the setup Release.SignedBuild has not run, or failed"
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT

password=$(head -n 1 "$pki/password.txt")
# A signed build must be given its client, signed: the sample client as a
# release's image, from the unsigned build of the same tree, signed as the setup
# signed it.
signed_client=$(signed_client_of "$build")
unsigned_client=$build/clients/sample-client.exe
signing=(-DQUEV_SIGN_PKCS12="$pki/sign.p12" -DQUEV_SIGN_PASSWORD_FILE="$pki/password.txt"
         -DQUEV_CLIENT_IMAGE="$signed_client")
no_temporaries() {
  [ -z "$(ls "$build" | grep -E '^quev-setup\.exe\.(unsigned|signed)$')" ] || fail "$1: a temporary was left"
}

# rebuild LOG CMAKE-ARGS...: the first tree reconfigured, the installer only.
rebuild() {
  local log=$1
  shift
  configure_and_build "$src" "$build" "$log" quev-setup "$@"
}
verify() { osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.log" 2>&1; }

# The setup's signed build, as it left the tree.
cmp -s "$exe" "$signed_saved/quev-setup.exe" || fail "the first tree's quev-setup.exe is not the setup's signed build"
verify "$exe" "$pki/ca.pem" || { fail "the signed installer does not verify:"; cat "$work/verify.log"; }
verify "$exe" "$pki/other-ca.pem" && fail "the signed installer verifies against an unrelated authority"
(cd "$build" && sha256sum --check --status quev-setup.exe.sha256) || fail "quev-setup.exe.sha256 is not that of the signed file"
no_temporaries "the signed build"

# One byte of the client image, where the packing tool says the image lies.
image_at=$("$build/host/quev-pack" info "$exe" | awk '$1 == "image" { print $3 }')
if [ -z "$image_at" ]; then
  fail "no client image in the signed installer"
else
  at=$((image_at + 1000))
  cp "$exe" "$work/tampered.exe"
  byte=$(od -An -tu1 -j$at -N1 "$exe" | tr -d ' ')
  printf "\\$(printf '%03o' $((byte ^ 0xff)))" | dd of="$work/tampered.exe" bs=1 seek=$at conv=notrunc status=none
  cmp -s "$exe" "$work/tampered.exe" && fail "the byte was not changed"
  verify "$work/tampered.exe" "$pki/ca.pem" && fail "an installer with a changed client image still verifies"
fi

# The client and the installer signed by the one certificate, as quev-pack says
# when the authority vouches for it; against an unrelated one, neither is.
names="CN=Throw-away code signing (issued by CN=Throw-away test authority (ca); no time stamp)"
by="signed by $names, verified against the certificate authorities in $pki/ca.pem"
info=$("$build/host/quev-pack" info "$exe" --ca "$pki/ca.pem")
[[ "$info" == *$'\n'"client   $by"$'\n'* ]] || fail "info does not show the client signed: $info"
[[ "$info" == *$'\n'"installer $by" ]] || fail "info does not show the installer signed: $info"
unrelated="a signature block that names $names, not verified: its signature holds, but its certificate does not chain to the certificate authorities in $pki/other-ca.pem: "
info=$("$build/host/quev-pack" info "$exe" --ca "$pki/other-ca.pem")
[[ "$info" == *$'\n'"client   $unrelated"*$'\n'"installer $unrelated"* ]] \
  || fail "info against an unrelated authority shows a signer verified: $info"

# The signed file as users get it, under Wine.
QUEV_SIGNED_INSTALLER=$exe QUEV_SIGNED_CLIENT=$signed_client "$wine_run" "$install_tests" \
  || fail "the signed installer does not install under Wine"

# A wrong password: the build stops, says why, and leaves neither file.
if rebuild "$work/wrong.log" -DQUEV_SIGN_PASSWORD_FILE="$pki/wrong-password.txt"; then
  fail "a wrong password did not stop the build"
else
  out=$(tr -s ' \n' '  ' <"$work/wrong.log")
  expected="Signing quev-setup.exe failed: the certificate file $pki/sign.p12 could not be opened with the password in QUEV_SIGN_PASSWORD_FILE ($pki/wrong-password.txt): a wrong password. No quev-setup.exe was left."
  [[ "$out" == *"$expected"* ]] || { fail "a wrong password: expected \"$expected\", got:"; tail -n 20 "$work/wrong.log"; }
  [ -e "$exe" ] && fail "a failed signing left quev-setup.exe"
  [ -e "$exe.sha256" ] && fail "a failed signing left quev-setup.exe.sha256"
  no_temporaries "a wrong password"
fi
grep -r -l -F -e "$password" "$build" "$unsigned_saved" "$signed_saved" "$work"/*.log "$shared"/*.log \
  && fail "the password is written in the files above"

# A signed client with one byte changed after signing.
cp "$signed_client" "$work/tampered-client.exe"
printf 'X' | dd of="$work/tampered-client.exe" bs=1 seek=5000 conv=notrunc status=none

# Settings that cannot work stop the configure: argument | expected message. Each
# stays in the cache for the cases after it, which are checked before it.
while IFS='|' read -r arg expected; do
  out=$(cd "$src" && cmake --preset windows -B "$build" "${signing[@]}" "$arg" 2>&1)
  status=$?
  out=$(echo "$out" | tr -s ' \n' '  ')
  if [ $status -eq 0 ] || [[ "$out" != *"$expected"* ]]; then
    fail "configure $arg: expected \"$expected\", got (status $status): $out"
  fi
done <<CASES
-DQUEV_SIGN_PKCS12=$work/absent.p12|QUEV_SIGN_PKCS12: $work/absent.p12: no such file
-DQUEV_SIGN_PASSWORD_FILE=$work/absent.txt|QUEV_SIGN_PASSWORD_FILE: $work/absent.txt: no such file
-DQUEV_CLIENT_IMAGE=$unsigned_client|QUEV_CLIENT_IMAGE: client image $unsigned_client: not signed (no Authenticode signature). A signed installer (QUEV_SIGN_PKCS12) carries a signed client: sign the client image first (with the installer's certificate and a time stamp), or set QUEV_ALLOW_UNSIGNED_CLIENT=ON to ship it unsigned
-DQUEV_CLIENT_IMAGE=$work/tampered-client.exe|QUEV_CLIENT_IMAGE: client image $work/tampered-client.exe: signature not intact: the file's Authenticode digest differs from the signed one (the file changed after signing). A signed installer
-DQUEV_SIGN_TIME=yesterday|QUEV_SIGN_TIME: "yesterday" is not a number of seconds since 1970
-DQUEV_SIGN_TIMEOUT=soon|QUEV_SIGN_TIMEOUT: "soon" is not a number of seconds
-DQUEV_CLIENT_IMAGE=|QUEV_SIGN_PKCS12 is set, but QUEV_CLIENT_IMAGE is not: a signed installer must carry the release's client, not the bundled sample client
CASES

# QUEV_ALLOW_UNSIGNED_CLIENT=ON packs the unsigned client into a signed installer.
# (The signing time and bound as the setup had them, after the cases above.)
signing+=(-DQUEV_SIGN_TIME="$(cat "$sign_time_file")" -DQUEV_SIGN_TIMEOUT=300)
if rebuild "$work/allowed.log" "${signing[@]}" -DQUEV_CLIENT_IMAGE="$unsigned_client" -DQUEV_ALLOW_UNSIGNED_CLIENT=ON; then
  verify "$exe" "$pki/ca.pem" || { fail "the signed installer with an unsigned client does not verify:"; cat "$work/verify.log"; }
  info=$("$build/host/quev-pack" info "$exe")
  [[ "$info" == *$'\n'"client   not signed (no Authenticode signature)"$'\n'* ]] \
    || fail "info does not show the allowed client unsigned: $info"
else
  fail "QUEV_ALLOW_UNSIGNED_CLIENT=ON did not build with an unsigned client:"; tail -n 30 "$work/allowed.log"
fi

# A client image that loses its signature after the configure: the packing refuses it.
cp "$signed_client" "$work/client.exe"
if rebuild "$work/signed-again.log" "${signing[@]}" -DQUEV_CLIENT_IMAGE="$work/client.exe" -DQUEV_ALLOW_UNSIGNED_CLIENT=OFF; then
  cp "$unsigned_client" "$work/client.exe"
  if (cd "$src" && cmake --build "$build" --target quev-setup) >"$work/unsigned-later.log" 2>&1; then
    fail "a client image that lost its signature after the configure was packed"
  else
    expected="quev-pack: client image $work/client.exe: not signed (no Authenticode signature); --require-signed-client wants a present and intact signature"
    grep -q -F -e "$expected" "$work/unsigned-later.log" || { fail "the refused packing: expected \"$expected\":"; tail -n 20 "$work/unsigned-later.log"; }
    [ -e "$exe.sha256" ] && fail "the refused packing left a checksum beside quev-setup.exe"
  fi
else
  fail "the signed rebuild with a copied signed client failed:"; tail -n 30 "$work/signed-again.log"
fi

# Signing turned off again: the next build's file is unsigned, with its checksum.
if rebuild "$work/unsigned.log" -DQUEV_SIGN_PKCS12= -DQUEV_SIGN_TIME=; then
  [ "$(pe_certificate_table_size "$exe")" = 0 ] || fail "the build after turning signing off is signed"
  (cd "$build" && sha256sum --check --status quev-setup.exe.sha256) || fail "the unsigned checksum does not match"
else
  fail "the build after turning signing off failed:"; tail -n 30 "$work/unsigned.log"
fi

echo "$failures failure(s)"
[ $failures -eq 0 ]
