#!/usr/bin/env bash
# quev-pack on the build machine and the two installer programs and a client's
# Authenticode signature: both programs pack, and "info" says who writes each
# one's shortcuts; "info" says whether the client image and the installer are
# signed, by whom, and whether a signature is intact (a changed byte, bytes
# after the signature); "pack --require-signed-client" and "check
# --require-signed-client" refuse a client without a present and intact
# signature (no output left) and pack a signed one into the same bytes as
# without the option; without the option an unsigned client packs as before.
# Usage: signed_client_test.sh QUEV_PACK PROGRAM OWN_PROGRAM CLIENT SIGNED_CLIENT TEST_PKI_SCRIPT
#   SIGNED_CLIENT  a PE32+ program signed by "CN=Throw-away code signing" (of "O=Mirelo
#                  Test, Inc.", "C=CN"), issued by
#                  "CN=Throw-away test authority" (tests/windows/make_signed_fixture.sh)
set -u
pack=$1 program=$2 own=$3 client=$4 signed=$5
. "$6"
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-signed.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for f in "$program" "$own" "$client" "$signed"; do [ -f "$f" ] || { fail "missing: $f"; exit 1; }; done

fixture_by='signed by C=CN, O="Mirelo Test, Inc.", CN=Throw-away code signing (issued by CN=Throw-away test authority; no time stamp), the Authenticode digest matches the file'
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
out=$("$pack" info "$work/signed-required.exe")
[ "$(line "$out" 'client  ')" = "$fixture_by" ] || fail "info does not name the client's signer: $out"

# The installer signed with a certificate of this test's own: both named.
make_test_pki "$work/pki" || exit 1
osslsigncode sign -pkcs12 "$work/pki/sign.p12" -readpass "$work/pki/password.txt" -h sha256 \
  -in "$work/signed-required.exe" -out "$work/signed-twice.exe" >/dev/null || fail "osslsigncode could not sign"
out=$("$pack" info "$work/signed-twice.exe")
[ "$(line "$out" 'client  ')" = "$fixture_by" ] || fail "info of the signed installer, its client: $out"
[ "$(line "$out" 'installer')" = "signed by CN=Throw-away code signing (issued by CN=Throw-away test authority (ca); no time stamp), the Authenticode digest matches the file" ] \
  || fail "info of the signed installer: $out"

# Signatures that are there but not intact.
cp "$signed" "$work/changed.exe"
printf 'X' | dd of="$work/changed.exe" bs=1 seek=3000 conv=notrunc status=none
{ cat "$signed"; printf 'appended'; } >"$work/appended.exe"
# The signed installer with one byte of its client changed: both signatures broken.
image_at=$(line "$("$pack" info "$work/signed-twice.exe")" 'image   ' | awk '{ print $2 }')
cp "$work/signed-twice.exe" "$work/changed-installer.exe"
printf 'X' | dd of="$work/changed-installer.exe" bs=1 seek=$((image_at + 3000)) conv=notrunc status=none
changed_text="signature not intact: the file's Authenticode digest differs from the signed one (the file changed after signing)"
out=$("$pack" info "$work/changed-installer.exe")
[ "$(line "$out" 'client  ')" = "$changed_text" ] || fail "info of a changed client in a signed installer: $out"
[ "$(line "$out" 'installer')" = "$changed_text" ] || fail "info of a changed signed installer: $out"

# what | image | expected message after "client image IMAGE: "
while IFS='|' read -r what image expected; do
  for command in pack check; do
    rm -f "$work/refused.exe"
    if [ $command = pack ]; then
      out=$("$pack" pack --program "$program" --image "$image" --stamp 1.2.3 --output "$work/refused.exe" \
        --require-signed-client 2>&1)
    else
      out=$("$pack" check --require-signed-client --image "$image" 2>&1)
    fi
    status=$?
    [ $status -eq 1 ] || fail "$command, $what: status $status, expected 1: $out"
    [ "$out" = "quev-pack: client image $image: $expected; --require-signed-client wants a present and intact signature" ] \
      || fail "$command, $what: unexpected message: $out"
    [ ! -e "$work/refused.exe" ] || fail "$command, $what: a refused pack left a file behind"
  done
done <<CASES
unsigned|$client|$unsigned_text
one byte changed after signing|$work/changed.exe|$changed_text
bytes after the signature|$work/appended.exe|signature not intact: the certificate table does not end the file
CASES

# Without the option an unsigned client packs as it always did; the option
# wants an image to check.
"$pack" pack --program "$program" --image "$client" --stamp 1.2.3 --output "$work/again.exe" \
  && cmp -s "$work/again.exe" "$work/standard.exe" || fail "an unsigned client without the option does not pack as before"
out=$("$pack" check --require-signed-client --stamp 1.2.3 2>&1); status=$?
[ $status -eq 2 ] || fail "check --require-signed-client without --image: status $status: $out"

echo "$failures failure(s)"
[ $failures -eq 0 ]
