#!/usr/bin/env bash
# The signing step (cmake/sign.cmake run as a script) on a packed installer, with a
# throw-away certificate: it signs the packed file into the final name and leaves
# no temporary; every failure (a wrong password, a file that is no PKCS#12, an
# osslsigncode that never finishes, a final name that cannot be taken) says what
# went wrong, blames the password only when the password is wrong, and leaves
# neither the final file nor a temporary nor a checksum. The password is the
# password file's whole content, line breaks at its end ignored.
# Usage: sign_script_test.sh SOURCE_DIR INSTALLER
set -u
src=$1 installer=$2
. "$(dirname "$0")/test-pki.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-signstep.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

pki=$work/pki
make_test_pki "$pki" || exit 1
password=$(head -n 1 "$pki/password.txt")
printf '%s' "$password" >"$pki/no-line-break.txt"
printf '%s\r\n' "$password" >"$pki/crlf.txt"
printf '%s\nsecond line\n' "$password" >"$pki/two-lines.txt"
head -c 3000 /dev/urandom >"$pki/junk.p12"
# An osslsigncode that never finishes (exec: the process the bound ends is the sleep).
printf '#!/bin/sh\nexec sleep 60\n' >"$work/hanging-osslsigncode"
chmod +x "$work/hanging-osslsigncode"
osslsigncode=$(command -v osslsigncode)
exe=$work/out/quev-setup.exe

# sign LOG [-DNAME=VALUE...]: packs (a copy of the installer) as the build does, then signs.
sign() {
  local log=$1
  shift
  rm -rf "$work/out"
  mkdir "$work/out"
  cp "$installer" "$exe.unsigned"
  cmake -DFILE="$exe" -DPACKED="$exe.unsigned" -DOSSLSIGNCODE="$osslsigncode" -DPKCS12="$pki/sign.p12" \
    -DPASSWORD_FILE="$pki/password.txt" -DSIGN_TIMEOUT=30 "$@" -P "$src/cmake/sign.cmake" >"$log" 2>&1
}
no_temporaries() {
  local left
  left=$(ls "$work/out" | grep -v '^quev-setup\.exe$' | grep -v '^quev-setup\.exe\.sha256$')
  [ -z "$left" ] || fail "$1: left behind: $left"
}

for good in password.txt no-line-break.txt crlf.txt; do
  if sign "$work/good.log" -DPASSWORD_FILE="$pki/$good"; then
    osslsigncode verify -CAfile "$pki/ca.pem" -in "$exe" >/dev/null 2>&1 || fail "$good: the signed file does not verify"
    (cd "$work/out" && sha256sum --check --status quev-setup.exe.sha256) || fail "$good: the checksum is not the signed file's"
    [ "$(stat -c %a "$exe")" = 755 ] || fail "$good: the signed file has modes $(stat -c %a "$exe")"
    no_temporaries "$good"
  else
    fail "signing with $good failed:"; cat "$work/good.log"
  fi
done

# case | -D arguments | expected message (a part of it) | a message it must not hold
while IFS='|' read -r what args expected unexpected; do
  read -r -a argv <<<"$args"
  if sign "$work/failed.log" "${argv[@]}"; then
    fail "$what: signing did not fail"
    continue
  fi
  out=$(tr -s ' \n' '  ' <"$work/failed.log")
  [[ "$out" == *"Signing quev-setup.exe failed: $expected"*"No quev-setup.exe was left."* ]] \
    || { fail "$what: expected \"$expected\", got:"; cat "$work/failed.log"; }
  [ -n "$unexpected" ] && [[ "$out" == *"$unexpected"* ]] && fail "$what: the message holds \"$unexpected\": $out"
  [ -e "$exe" ] && fail "$what: quev-setup.exe was left"
  [ -e "$exe.sha256" ] && fail "$what: quev-setup.exe.sha256 was left"
  no_temporaries "$what"
done <<CASES
wrong password|-DPASSWORD_FILE=$pki/wrong-password.txt|the certificate file $pki/sign.p12 could not be opened with the password in QUEV_SIGN_PASSWORD_FILE ($pki/wrong-password.txt): a wrong password|
a second line|-DPASSWORD_FILE=$pki/two-lines.txt|the certificate file $pki/sign.p12 could not be opened with the password in QUEV_SIGN_PASSWORD_FILE ($pki/two-lines.txt): a wrong password|
no PKCS#12 file|-DPKCS12=$pki/junk.p12|osslsigncode failed (exit status|password
never finishes|-DOSSLSIGNCODE=$work/hanging-osslsigncode -DSIGN_TIMEOUT=2|osslsigncode did not finish within 2 s|password
CASES

# The final name cannot be taken (a folder stands there): the signed file and the
# packed one go, the folder stays.
rm -rf "$work/out"
mkdir -p "$work/out/quev-setup.exe/inside"
cp "$installer" "$exe.unsigned"
cmake -DFILE="$exe" -DPACKED="$exe.unsigned" -DOSSLSIGNCODE="$osslsigncode" -DPKCS12="$pki/sign.p12" \
  -DPASSWORD_FILE="$pki/password.txt" -P "$src/cmake/sign.cmake" >"$work/rename.log" 2>&1 \
  && fail "a final name that cannot be taken did not fail the signing"
tr -s ' \n' '  ' <"$work/rename.log" | grep -q "the signed file could not be renamed to quev-setup.exe" \
  || { fail "final name taken: unexpected message:"; cat "$work/rename.log"; }
[ -e "$exe.unsigned" ] || [ -e "$exe.signed" ] && fail "final name taken: a temporary was left"
grep -r -l -F -e "$password" "$work"/*.log && fail "the password is written in a log"

echo "$failures failure(s)"
[ $failures -eq 0 ]
