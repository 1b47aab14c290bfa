#!/usr/bin/env bash
# quev-pack on the build machine and the two installer programs and a client's
# Authenticode signature: both programs pack, and "info" says who writes each
# one's shortcuts; "info" says whether the client image and the installer are
# signed, whether a signature is intact (a changed byte, bytes after the
# signature, a forgery whose digests all match, a table of another kind, other
# DER in it, a signer's attributes of another file), whom it names, and "signed
# by" only when the authorities given (--ca) vouch for the signer; "pack
# --require-signed-client" (in both forms) and "check --require-signed-client"
# refuse a client without a present and intact signature, and with --ca one the
# authorities do not vouch for (no output left), and pack a signed one into the
# same bytes as without the option; without the option an unsigned client packs
# as before.
# Usage: signed_client_test.sh QUEV_PACK PROGRAM OWN_PROGRAM CLIENT FIXTURES TEST_PKI_SCRIPT FORGER
#   FIXTURES  tests/windows/make_signed_fixture.sh's folder: signed-reporter.exe, a PE32+
#             program signed by "CN=Throw-away code signing" (of "O=Mirelo Test, Inc.",
#             "C=CN"), issued by "CN=Throw-away test authority" (test-ca.pem);
#             signed-reporter-other.exe, another program signed so;
#             signed-impostor.exe, signed under the same subject by "CN=Another test
#             authority" (test-ca-2.pem)
#   FORGER    tests/host/signature_forger.cpp, built
set -u
pack=$1 program=$2 own=$3 client=$4 fixtures=$5 forger=$7
signed=$fixtures/signed-reporter.exe ca=$fixtures/test-ca.pem
. "$6"
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-signed.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for f in "$program" "$own" "$client" "$signed"; do [ -f "$f" ] || { fail "missing: $f"; exit 1; }; done

fixture_names='C=CN, O="Mirelo Test, Inc.", CN=Throw-away code signing (issued by CN=Throw-away test authority; no time stamp)'
fixture_by="signed by $fixture_names, verified against the certificate authorities in $ca"
fixture_unverified="a signature block that names $fixture_names, not verified: its signature holds for the certificate it carries, but no certificate authority was given to vouch for that certificate (--ca FILE)"
unsigned_text="not signed (no Authenticode signature)"

# line OUTPUT LABEL: the text after LABEL on its line of "info"'s output.
line() { printf '%s\n' "$1" | sed -n "s/^$2 //p"; }

# Both programs pack, and info tells them apart.
"$pack" pack --program "$program" --image "$client" --stamp 1.2.3 --output "$work/standard.exe" \
  || fail "the standard program does not pack"
"$pack" pack --program "$own" --image "$client" --stamp 1.2.3 --output "$work/own.exe" \
  || fail "the own-shortcuts program does not pack"
out=$("$pack" info "$work/standard.exe")
[ "$(line "$out" 'links   ')" = "PowerShell first, then the installer's own link writer (quev-setup-program)" ] \
  || fail "info of the standard program's installer: $out"
[ "$(line "$out" 'client  ')" = "$unsigned_text" ] || fail "info does not say the client is unsigned: $out"
[ "$(line "$out" 'installer')" = "$unsigned_text" ] || fail "info does not say the installer is unsigned: $out"
out=$("$pack" info "$work/own.exe")
[ "$(line "$out" 'links   ')" = "the installer's own link writer alone, never PowerShell (quev-setup-program-own)" ] \
  || fail "info of the own-shortcuts program's installer: $out"

# The signed client: packed with and without the option into the same bytes,
# and info names its signer.
"$pack" pack --program "$program" --image "$signed" --stamp 1.2.3 --output "$work/signed-plain.exe" \
  || fail "pack refused the signed client"
"$pack" pack --require-signed-client --program "$program" --image "$signed" --stamp 1.2.3 \
  --output "$work/signed-required.exe" || fail "pack --require-signed-client refused the signed client"
cmp -s "$work/signed-plain.exe" "$work/signed-required.exe" || fail "--require-signed-client changed the bytes"
printf 1.2.3 >"$work/stamp.txt"
"$pack" pack "$program" "$signed" "$work/stamp.txt" "$work/signed-old-form.exe" --require-signed-client \
  && cmp -s "$work/signed-old-form.exe" "$work/signed-plain.exe" \
  || fail "the older positional form with --require-signed-client refused the signed client or packed other bytes"
"$pack" check --image "$signed" --require-signed-client || fail "check --require-signed-client refused the signed client"
"$pack" check --image "$signed" --require-signed-client --ca "$ca" \
  || fail "check --require-signed-client --ca refused the signed client its authority vouches for"
"$pack" pack --require-signed-client --ca "$ca" --program "$program" --image "$signed" --stamp 1.2.3 \
  --output "$work/signed-ca.exe" && cmp -s "$work/signed-ca.exe" "$work/signed-plain.exe" \
  || fail "pack --require-signed-client --ca refused the signed client its authority vouches for, or packed other bytes"
# "signed by" only with an authority that vouches for the signer; without one,
# what the block names.
out=$("$pack" info "$work/signed-required.exe" --ca "$ca")
[ "$(line "$out" 'client  ')" = "$fixture_by" ] || fail "info does not name the client's signer: $out"
out=$("$pack" info "$work/signed-required.exe")
[ "$(line "$out" 'client  ')" = "$fixture_unverified" ] || fail "info without --ca: $out"

# The installer signed with a certificate of this test's own: both named.
make_test_pki "$work/pki" || exit 1
osslsigncode sign -pkcs12 "$work/pki/sign.p12" -readpass "$work/pki/password.txt" -h sha256 \
  -in "$work/signed-required.exe" -out "$work/signed-twice.exe" >/dev/null || fail "osslsigncode could not sign"
cat "$ca" "$work/pki/ca.pem" >"$work/both-ca.pem"
out=$("$pack" info "$work/signed-twice.exe" --ca "$work/both-ca.pem")
[ "$(line "$out" 'client  ')" = "signed by $fixture_names, verified against the certificate authorities in $work/both-ca.pem" ] \
  || fail "info of the signed installer, its client: $out"
[ "$(line "$out" 'installer')" = "signed by CN=Throw-away code signing (issued by CN=Throw-away test authority (ca); no time stamp), verified against the certificate authorities in $work/both-ca.pem" ] \
  || fail "info of the signed installer: $out"
# Each authority vouches for its own signer alone.
out=$("$pack" info "$work/signed-twice.exe" --ca "$work/pki/ca.pem")
[ "$(line "$out" 'client  ')" = "a signature block that names $fixture_names, not verified: its signature holds, but its certificate does not chain to the certificate authorities in $work/pki/ca.pem: unable to get local issuer certificate" ] \
  || fail "info of the signed installer against the installer's authority, its client: $out"

# Signatures that are there but not intact.
cp "$signed" "$work/changed.exe"
printf 'X' | dd of="$work/changed.exe" bs=1 seek=3000 conv=notrunc status=none
{ cat "$signed"; printf 'appended'; } >"$work/appended.exe"
# The signed installer with one byte of its client changed: both signatures broken.
image_at=$(line "$("$pack" info "$work/signed-twice.exe")" 'image   ' | awk '{ print $2 }')
cp "$work/signed-twice.exe" "$work/changed-installer.exe"
printf 'X' | dd of="$work/changed-installer.exe" bs=1 seek=$((image_at + 3000)) conv=notrunc status=none
changed_text="signature not intact: the file's Authenticode digest differs from the signed one (the file changed after signing)"
out=$("$pack" info "$work/changed-installer.exe" --ca "$work/both-ca.pem")
[ "$(line "$out" 'client  ')" = "$changed_text" ] || fail "info of a changed client in a signed installer: $out"
[ "$(line "$out" 'installer')" = "$changed_text" ] || fail "info of a changed signed installer: $out"

# Signatures whose digests hold, made without the key: the signed client
# changed after signing, its certificate's subject and issuer renamed and both
# digests written anew; its table marked as another kind of certificate; other
# DER in it (a ContentInfo of plain data); the signer (signed attributes and
# signature value) of another file signed with the same certificate.
"$forger" digests "$signed" "$work/forged.exe" 3000 "Throw-away code signing=Mirelo Release Key 2025" \
  "Throw-away test authority=Mirelo Code Signing CA 01" || fail "the forger could not forge the digests"
"$forger" table-type "$signed" "$work/other-kind.exe" 1 || fail "the forger could not change the table's type"
"$forger" content-type "$signed" "$work/other-der.exe" || fail "the forger could not change the content type"
"$forger" signer-of "$signed" "$fixtures/signed-reporter-other.exe" "$work/other-signer.exe" \
  || fail "the forger could not take another file's signer"
forged_text="signature not intact: the signature value does not verify with the signer's certificate: its signed attributes are not the ones that certificate's key signed"
# Packed without the option, the forgery is no client "signed by" its new names.
"$pack" pack --program "$program" --image "$work/forged.exe" --stamp 1.2.3 --output "$work/forged-installer.exe" \
  || fail "pack refused the forged client without --require-signed-client"
out=$("$pack" info "$work/forged-installer.exe" --ca "$ca")
[ "$(line "$out" 'client  ')" = "$forged_text" ] || fail "info of the forged client: $out"

# what | image | option | expected message after "client image IMAGE: ", before "; --require-signed-client wants"
while IFS='|' read -r what image option expected; do
  read -r -a options <<<"$option"
  wants="a present and intact signature"
  [ -z "$option" ] || wants="a signature verified against the certificate authorities in ${options[1]}"
  for command in pack old-form check; do
    rm -f "$work/refused.exe"
    if [ $command = pack ]; then
      out=$("$pack" pack --program "$program" --image "$image" --stamp 1.2.3 --output "$work/refused.exe" \
        --require-signed-client "${options[@]}" 2>&1)
    elif [ $command = old-form ]; then
      out=$("$pack" pack "$program" "$image" "$work/stamp.txt" "$work/refused.exe" --require-signed-client \
        "${options[@]}" 2>&1)
    else
      out=$("$pack" check --require-signed-client --image "$image" "${options[@]}" 2>&1)
    fi
    status=$?
    [ $status -eq 1 ] || fail "$command, $what: status $status, expected 1: $out"
    [ "$out" = "quev-pack: client image $image: $expected; --require-signed-client wants $wants" ] \
      || fail "$command, $what: unexpected message: $out"
    [ ! -e "$work/refused.exe" ] || fail "$command, $what: a refused pack left a file behind"
  done
done <<CASES
unsigned|$client||$unsigned_text
one byte changed after signing|$work/changed.exe||$changed_text
bytes after the signature|$work/appended.exe||signature not intact: the certificate table does not end the file
forged digests|$work/forged.exe||$forged_text
forged digests, an authority given|$work/forged.exe|--ca $ca|$forged_text
a table of another kind|$work/other-kind.exe||signature not intact: the certificate table does not start with an Authenticode (PKCS#7) certificate
other DER in the table|$work/other-der.exe||signature not intact: the PKCS#7 signature cannot be read (not DER, or not Authenticode's layout)
the signer of another file|$work/other-signer.exe||signature not intact: the signer's message digest is not that of the signed indirect data
another authority's signer|$fixtures/signed-impostor.exe|--ca $ca|a signature block that names C=CN, O="Mirelo Test, Inc.", CN=Throw-away code signing (issued by CN=Another test authority; no time stamp), not verified: its signature holds, but its certificate does not chain to the certificate authorities in $ca: unable to get local issuer certificate
CASES
# Without an authority the impostor's signature holds (only an authority tells
# the two signers apart), and an authority file must give one.
"$pack" check --require-signed-client --image "$fixtures/signed-impostor.exe" \
  || fail "check --require-signed-client without --ca refused a signature that holds"
out=$("$pack" check --require-signed-client --image "$signed" --ca "$work/absent.pem" 2>&1); status=$?
[ $status -eq 1 ] && [ "$out" = "quev-pack: certificate authority file $work/absent.pem: cannot be opened" ] \
  || fail "an absent authority file: status $status: $out"
out=$("$pack" info "$work/signed-twice.exe" --ca "$work/stamp.txt" 2>&1); status=$?
[ $status -eq 1 ] && [[ "$out" == "quev-pack: certificate authority file $work/stamp.txt: no certificate in it as PEM (OpenSSL: "* ]] \
  || fail "an authority file without a certificate: status $status: $out"

# Without the option an unsigned client packs as it always did; the option
# wants an image to check.
"$pack" pack --program "$program" --image "$client" --stamp 1.2.3 --output "$work/again.exe" \
  && cmp -s "$work/again.exe" "$work/standard.exe" || fail "an unsigned client without the option does not pack as before"
out=$("$pack" check --require-signed-client --stamp 1.2.3 2>&1); status=$?
[ $status -eq 2 ] || fail "check --require-signed-client without --image: status $status: $out"
for args in "check --image $signed --ca $ca" "pack --program $program --image $signed --stamp 1.2.3 --output $work/w.exe --ca $ca"; do
  read -r -a argv <<<"$args"
  out=$("$pack" "${argv[@]}" 2>&1); status=$?
  [ $status -eq 2 ] && [[ "$out" == *"--ca goes with --require-signed-client"* ]] || fail "$args: status $status: $out"
done
[ ! -e "$work/w.exe" ] || fail "a wrong use wrote a file"

echo "$failures failure(s)"
[ $failures -eq 0 ]
