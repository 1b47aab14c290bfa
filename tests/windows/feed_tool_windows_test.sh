#!/usr/bin/env bash
# quev-pack.exe feed, the Windows build, under Wine (one Wine run for the cases,
# from a batch file): keygen makes a key pair with CNG that openssl reads; add
# and the changes sign with CNG, with that key and with keys openssl made (its
# PKCS#8 and its "EC PRIVATE KEY" with the curve's block), and the openssl
# command line verifies every feed; verify checks feeds with the public key and
# with the pin. Refused, leaving everything as it was: a key in the release
# folder, a Unix link at the feed's name and at a partial file's name (Wine
# shows such a link as the file it leads to, and deleting it there would delete
# that file), an output that is the installer (a hard link), a stamp that is not
# a version, a version already in the feed, an encrypted key, a feed changed
# after signing. Then a killed add (the file size limit stops it half way
# through the installer's copy): the old feed stays valid and names only files
# that exist.
# Usage: feed_tool_windows_test.sh WINE_RUN QUEV_PACK_EXE QUEV_PACK PROGRAM IMAGE
#   QUEV_PACK  the build machine's quev-pack, which packs the test's installers
set -u
wine_run=$1 packexe=$2 pack=$3 program=$4 image=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-feed-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
cd "$work" || exit 1
W=$(winpath "$work")
verifies() { openssl dgst -sha256 -verify "$1" -signature "$2.sig" "$2" >/dev/null 2>&1; }
snapshot() { (cd "$1" && find . -printf '%p %y %l\n' | sort && find . -type f -exec sha256sum {} + | sort); }
installer_of() { "$pack" pack --program "$program" --image "$image" --stamp "$1" --output "$2" || fail "packing $1"; }

installer_of 0.8.156 v156.exe
installer_of 0.8.157 v157.exe
installer_of 0.8.158 v158.exe
installer_of 1.2-beta beta-stamp.exe
mkdir wk rel
# Keys openssl made: PKCS#8, and the SEC1 form with the curve's block before it.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out lk.pem 2>/dev/null
openssl pkey -in lk.pem -pubout -out lk.pub.pem
openssl ecparam -name prime256v1 -genkey -out params.pem 2>/dev/null
openssl pkey -in params.pem -pubout -out params.pub.pem
openssl pkcs8 -topk8 -in lk.pem -v2 aes256 -passout pass:x -out encrypted.pem
# The scenes of the refusals, each a folder of its own.
mkdir inside linked linkedpartial hardlinked changed elsewhere
cp lk.pem inside/k.pem
for d in linked linkedpartial changed; do
  "$pack" feed add $d v156.exe --channel stable --key lk.pem >/dev/null || fail "setting up $d"
done
mv linked/stable.json elsewhere/stable.json && ln -s ../elsewhere/stable.json linked/stable.json
printf 'a file elsewhere' >elsewhere/precious
ln -s ../elsewhere/precious linkedpartial/stable.json.quev-pack-partial
ln v158.exe hardlinked/quev-setup-0.8.158.exe.quev-pack-partial
sed -i 's/"paused": false/"paused": true /' changed/stable.json
before_scenes=$(for d in inside linked linkedpartial hardlinked changed elsewhere; do snapshot $d; done)

K=$W\\wk\\feed-key.pem
# arguments | expected status | a part of what it says
cases=(
  "feed keygen $K|0|pin          $W\\wk\\feed-key.pub.hex: "
  "feed keygen $K|1|quev-pack: $K: exists already; a key is never written over"
  "feed add $W\\rel $W\\v156.exe --channel stable --key $K --rollout 1%,100%@+2d|0|$W\\rel\\stable.json: sequence "
  "feed add $W\\rel $W\\v157.exe --channel beta --key $W\\lk.pem|0|$W\\rel\\beta.json: sequence "
  "feed add $W\\rel $W\\rel\\quev-setup-0.8.157.exe --channel edge --key $W\\params.pem|0|$W\\rel\\edge.json: sequence "
  "feed pause $W\\rel --channel stable --key $K|0|paused: no release of stable is offered until resume"
  "feed pull $W\\rel 0.8.156 --channel stable --key $K|0|0.8.156: pulled; never offered again"
  "feed verify $W\\rel --channel stable --public-key $W\\wk\\feed-key.pub.hex|0|$W\\rel: verified"
  "feed verify $W\\rel --channel beta --public-key $W\\lk.pub.pem|0|$W\\rel: verified"
  "feed verify $W\\rel --channel beta --public-key $W\\wk\\feed-key.pub.pem|1|problem   $W\\rel\\beta.json.sig: does not verify"
  "feed add $W\\inside $W\\v156.exe --channel stable --key $W\\inside\\k.pem|1|quev-pack: $W\\inside\\k.pem: the private key is in the release folder"
  "feed pause $W\\linked --channel stable --key $W\\lk.pem|1|quev-pack: $W\\linked\\stable.json: is a link"
  "feed refresh $W\\linkedpartial --channel stable --key $W\\lk.pem|1|quev-pack: $W\\linkedpartial\\stable.json.quev-pack-partial: is a link"
  "feed add $W\\hardlinked $W\\v158.exe --channel stable --key $W\\lk.pem|1|quev-pack: $W\\hardlinked\\quev-setup-0.8.158.exe.quev-pack-partial: is the installer itself"
  "feed add $W\\rel $W\\beta-stamp.exe --channel stable --key $K|1|quev-pack: installer $W\\beta-stamp.exe: its stamp \"1.2-beta\" is not a version"
  "feed add $W\\rel $W\\v156.exe --channel stable --key $K|1|quev-pack: the stable feed holds version 0.8.156 already"
  "feed pause $W\\rel --channel beta --key $W\\encrypted.pem|1|quev-pack: signing key $W\\encrypted.pem: it is encrypted with a passphrase"
  "feed pause $W\\changed --channel stable --key $W\\lk.pem|1|quev-pack: $W\\changed\\stable.json: its signature does not verify with the signing key"
  "feed verify $W\\changed --public-key $W\\lk.pub.pem|1|quev-pack: $W\\changed: 1 problem(s)"
)
mkdir out
{
  printf '@echo off\r\n'
  for n in "${!cases[@]}"; do
    args=${cases[n]%%|*}
    printf '"%s" %s >"%s" 2>&1\r\n' "$(winpath "$packexe")" "${args//%/%%}" "$W\\out\\$n"
    printf 'echo %%ERRORLEVEL%% >"%s"\r\n' "$W\\out\\$n.status"
  done
  printf 'exit /b 0\r\n'
} >cases.bat
"$wine_run" cmd.exe /c "$W\\cases.bat" || fail "the batch of cases did not run under Wine"
for n in "${!cases[@]}"; do
  IFS='|' read -r args status expected <<<"${cases[n]}"
  got=$(tr -d '\r' <"out/$n" 2>/dev/null) got_status=$(tr -d '\r ' <"out/$n.status" 2>/dev/null)
  [ "$got_status" = "$status" ] || fail "quev-pack.exe $args: status ${got_status:-none}, expected $status: $got"
  [[ "$got" == *"$expected"* ]] || fail "quev-pack.exe $args: said [$got], expected [$expected]"
done

# The key CNG made, as openssl reads it; the feeds CNG signed, as openssl verifies them.
openssl pkey -in wk/feed-key.pem -noout 2>/dev/null || fail "openssl does not read the private key CNG made"
cmp -s wk/feed-key.pub.pem <(openssl pkey -in wk/feed-key.pem -pubout 2>/dev/null) \
  || fail "the public key file is not what openssl writes for the key CNG made"
pin=$(openssl pkey -in wk/feed-key.pem -pubout -outform DER 2>/dev/null | tail -c 64 | od -An -v -tx1 | tr -d ' \n')
[ "$(cat wk/feed-key.pub.hex)" = "$pin" ] || fail "the pin file is not X and Y of the key"
verifies wk/feed-key.pub.pem rel/stable.json || fail "openssl does not verify the stable feed CNG signed"
verifies lk.pub.pem rel/beta.json || fail "openssl does not verify the beta feed signed with openssl's key"
verifies params.pub.pem rel/edge.json || fail "openssl does not verify the feed signed with the ecparam key"
grep -q '"paused": true' rel/stable.json && grep -q '"pulled": true' rel/stable.json \
  || fail "the stable feed is neither paused nor pulled: $(cat rel/stable.json)"
cmp -s rel/quev-setup-0.8.156.exe v156.exe && cmp -s rel/quev-setup-0.8.157.exe v157.exe \
  || fail "the installers in the folder are not the ones added"
[ -z "$(ls rel | grep -v -x -e quev-setup-0.8.156.exe -e quev-setup-0.8.157.exe -e '[a-z]*\.json' -e '[a-z]*\.json\.sig')" ] \
  || fail "rel holds more: $(ls rel)"
[ "$(for d in inside linked linkedpartial hardlinked changed elsewhere; do snapshot $d; done)" = "$before_scenes" ] \
  || fail "a refusal changed its folder (or what a link there leads to)"
[ "$(cat elsewhere/precious)" = 'a file elsewhere' ] || fail "the file a link at a partial name leads to was changed"

# A killed add: an installer of some 120 MB, the add stopped by the file size
# limit half way through its copy (the limit is above every file of the Wine
# prefix that wine-run copies first).
head -c 120000000 /dev/urandom | cat "$image" - >big-image.exe
"$pack" pack --program "$program" --image big-image.exe --stamp 0.9.0 --output big.exe || fail "packing big"
rm big-image.exe
cp rel/stable.json feed-before.json
cp rel/stable.json.sig sig-before
# (the outer subshell reports the signal, to nowhere)
( (ulimit -f 60000; exec "$wine_run" "$packexe" feed add "$W\\rel" "$W\\big.exe" --channel stable --key "$K") \
    >killed.out 2>&1
  exit $? ) 2>/dev/null
[ -f rel/quev-setup-0.9.0.exe.quev-pack-partial ] && [ "$(stat -c %s rel/quev-setup-0.9.0.exe.quev-pack-partial)" -gt 1000000 ] \
  || fail "the add was not stopped in its copy: $(ls -l rel) $(cat killed.out)"
[ ! -e rel/quev-setup-0.9.0.exe ] || fail "the killed add put the installer in place"
cmp -s rel/stable.json feed-before.json && cmp -s rel/stable.json.sig sig-before || fail "the killed add changed the feed"
verifies wk/feed-key.pub.pem rel/stable.json || fail "the feed after a killed add does not verify"
for f in $(grep -o '"file": "[^"]*"' rel/stable.json | cut -d'"' -f4); do
  [ -f "rel/$f" ] || fail "the feed after a killed add names $f, which is not in the folder"
done

echo "$failures failure(s)"
[ $failures -eq 0 ]
