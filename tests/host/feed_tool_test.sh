#!/usr/bin/env bash
# quev-pack feed on the build machine: keygen writes key files that openssl
# reads (the private one for its owner alone) and the pin; add copies the
# installer in under its version's name and writes a feed that the openssl
# command line verifies, and so does every change after it, each with a higher
# sequence number; a feed openssl signs verifies too; verify checks the
# signature, the expiry and every installer's size, SHA-256 and stamp. Refused,
# each with one line, leaving the folder as it was: a key in the release
# folder (inside it, hard-linked, linked to), an output that is an input, a
# link at the feed's, the signature's or the installer's name, a stamp that is
# not a version, a version the feed holds already, a released file with other
# bytes, a feed changed after signing or signed with another key (but for
# --previous-key), a key others can read, an encrypted key. A killed add leaves
# the old feed valid, naming only files that exist; a run stopped between the
# two renames leaves a pair that openssl refuses, which the next change
# finishes; a second run at once is refused.
# Usage: feed_tool_test.sh QUEV_PACK PROGRAM IMAGE
#   (installers are packed from PROGRAM and IMAGE with the stamps each case needs)
set -u
pack=$1 program=$2 image=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-feed.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cd "$work" || exit 1

# What the feed file says, with sed (no JSON tool is needed): a top-level field.
field() { sed -n "s/^  \"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" "$2"; }
# The folder's files and their checksums, to show a refusal changed nothing.
snapshot() { (cd "$1" && find . -printf '%p %y %l\n' | sort && find . -type f -exec sha256sum {} + | sort); }
verifies() { openssl dgst -sha256 -verify "$1" -signature "$2.sig" "$2" >/dev/null 2>&1; }
# Runs quev-pack and expects status 1 and one line holding the text.
refused() {
  local what=$1 expected=$2
  shift 2
  out=$("$pack" "$@" 2>&1)
  status=$?
  [ $status -eq 1 ] || fail "$what: status $status, expected 1: $out"
  [[ "$out" == *"quev-pack: "*"$expected"* ]] || fail "$what: unexpected message: $out"
  [[ "$(printf '%s' "$out" | grep -c '^quev-pack: ')" == 1 ]] || fail "$what: not one line of error: $out"
}
installer_of() {  # <stamp> <output>: the installer of PROGRAM and IMAGE with that stamp
  "$pack" pack --program "$program" --image "$image" --stamp "$1" --output "$2" || fail "packing $1 failed"
}

# ---- keygen ----
out=$("$pack" feed keygen keys/feed-key.pem 2>&1) && fail "keygen wrote into a missing folder: $out"
mkdir keys
"$pack" feed keygen keys/feed-key.pem >keygen.out || fail "keygen failed: $(cat keygen.out)"
[ "$(stat -c %a keys/feed-key.pem)" = 600 ] || fail "the private key's mode is $(stat -c %a keys/feed-key.pem)"
openssl pkey -in keys/feed-key.pem -noout 2>/dev/null || fail "openssl does not read the private key"
openssl pkey -pubin -in keys/feed-key.pub.pem -noout 2>/dev/null || fail "openssl does not read the public key"
pin=$(openssl pkey -in keys/feed-key.pem -pubout -outform DER 2>/dev/null | tail -c 64 | od -An -v -tx1 | tr -d ' \n')
[ "$(cat keys/feed-key.pub.hex)" = "$pin" ] || fail "the pin file is not X and Y of the key: $(cat keys/feed-key.pub.hex)"
grep -q "^pin          keys/feed-key.pub.hex: $pin$" keygen.out || fail "keygen does not print the pin: $(cat keygen.out)"
cmp -s keys/feed-key.pub.pem <(openssl pkey -in keys/feed-key.pem -pubout 2>/dev/null) \
  || fail "the public key file is not what openssl writes for the key"
cp keys/feed-key.pem keygen-before.pem
refused "keygen over an existing key" "keys/feed-key.pem: exists already; a key is never written over" \
  feed keygen keys/feed-key.pem
cmp -s keys/feed-key.pem keygen-before.pem || fail "a refused keygen changed the key"
"$pack" feed keygen keys/other.pem >/dev/null || fail "a second keygen failed"

# ---- add: the done-when line, a feed that the openssl command line verifies ----
key=keys/feed-key.pem pub=keys/feed-key.pub.pem
installer=$work/v156.exe
installer_of 0.8.156 "$installer"
mkdir rel
"$pack" feed add rel "$installer" --channel stable --key $key --rollout '1%,25%@+1d,100%@+3d' \
  --mirrors https://mirror.example.org/stable >add.out || fail "add failed: $(cat add.out)"
[ "$(ls rel | tr '\n' ' ')" = "quev-setup-0.8.156.exe stable.json stable.json.sig " ] || fail "rel holds: $(ls rel)"
cmp -s rel/quev-setup-0.8.156.exe "$installer" || fail "the installer in the folder is not the one added"
verifies $pub rel/stable.json || fail "openssl does not verify the feed add wrote"
openssl dgst -sha256 -verify <(openssl pkey -in $key -pubout 2>/dev/null) -signature rel/stable.json.sig \
  rel/stable.json >/dev/null 2>&1 || fail "openssl does not verify the feed with the key's public half"
grep -q "\"sha256\": \"$(sha256sum <"$installer" | cut -c1-64)\"" rel/stable.json || fail "the feed's SHA-256 is wrong"
grep -q "\"size\": $(stat -c %s "$installer")," rel/stable.json || fail "the feed's size is wrong"
grep -q '"https://mirror.example.org/stable/quev-setup-0.8.156.exe"' rel/stable.json || fail "no mirror URL"
[ "$(grep -c '"percent"' rel/stable.json)" = 3 ] || fail "the rollout has not three stages: $(cat rel/stable.json)"
signed=$(field signed rel/stable.json) expires=$(field expires rel/stable.json)
[ $(( $(date -d "$expires" +%s) - $(date -d "$signed" +%s) )) = $((30 * 86400)) ] \
  || fail "the feed is not valid for 30 days: signed $signed, expires $expires"
seq1=$(field sequence rel/stable.json)
[ "$seq1" -ge "$(date -d "$signed" +%s)" ] || fail "the first sequence $seq1 is below the signing time"
"$pack" feed verify rel --public-key $pub >verify.out || fail "verify refused the feed: $(cat verify.out)"
"$pack" feed verify rel --public-key keys/feed-key.pub.hex >/dev/null || fail "verify refused the pin as key"
"$pack" feed list rel >list.out || fail "list failed: $(cat list.out)"
grep -q '^release   0.8.156  quev-setup-0.8.156.exe  ' list.out && grep -q '(now 1%)$' list.out \
  || fail "list does not show the release and its rollout: $(cat list.out)"

# The next release, and the same file in a second channel (copied once).
installer_of 0.8.157 v157.exe
"$pack" feed add rel v157.exe --channel stable --key $key >/dev/null || fail "add of 0.8.157 failed"
seq2=$(field sequence rel/stable.json)
[ "$seq2" -gt "$seq1" ] || fail "the sequence did not grow: $seq1, then $seq2"
verifies $pub rel/stable.json || fail "openssl does not verify the second feed"
[ "$(grep -o '"version": "[^"]*"' rel/stable.json | tr '\n' ' ')" = '"version": "0.8.157" "version": "0.8.156" ' ] \
  || fail "the releases are not newest first: $(cat rel/stable.json)"
"$pack" feed add rel rel/quev-setup-0.8.157.exe --channel beta --key $key >beta.out || fail "add to beta failed"
verifies $pub rel/beta.json || fail "openssl does not verify the beta feed"
grep -q '^rel/quev-setup-0.8.157.exe: copied' beta.out && fail "the beta add copied a file the folder holds"
"$pack" feed add rel v157.exe --channel beta --key $key >/dev/null 2>&1 && fail "beta took 0.8.157 twice"
refused "keygen in a release folder" "rel/new.pem: rel holds a feed (" feed keygen rel/new.pem
[ ! -e rel/new.pem ] || fail "keygen wrote a key into the release folder"

# ---- every change signs a new feed, with a higher sequence ----
last=$seq2
for step in "rollout rel 0.8.157 --rollout 5%,100%@+2d" "pause rel" "resume rel" "minimum rel 0.8.156" \
    "signers rel $(printf 'AB%.0s' {1..32})" "pull rel 0.8.157" "minimum rel none" "refresh rel --valid-days 3"; do
  read -r -a argv <<<"$step"
  "$pack" feed "${argv[@]}" --channel stable --key $key >step.out 2>&1 || fail "$step failed: $(cat step.out)"
  verifies $pub rel/stable.json || fail "openssl does not verify the feed after $step"
  now=$(field sequence rel/stable.json)
  [ "$now" -gt "$last" ] || fail "$step: the sequence did not grow ($last, then $now)"
  last=$now
done
grep -q '"pulled": true' rel/stable.json || fail "pull did not pull"
grep -q "\"$(printf 'ab%.0s' {1..32})\"" rel/stable.json || fail "signers did not write the thumbprint in lower case"
[ -z "$(field minimum rel/stable.json)" ] || fail "minimum none left a minimum"
[ $(( $(date -d "$(field expires rel/stable.json)" +%s) - $(date -d "$(field signed rel/stable.json)" +%s) )) \
  = $((3 * 86400)) ] || fail "--valid-days 3 did not give three days"
# A change that changes nothing writes nothing.
"$pack" feed pause rel --channel stable --key $key >/dev/null && cp rel/stable.json paused.json
out=$("$pack" feed pause rel --channel stable --key $key) || fail "a second pause failed: $out"
[[ "$out" == *"nothing to change"* ]] && cmp -s rel/stable.json paused.json || fail "a second pause wrote: $out"
"$pack" feed resume rel --channel stable --key $key >/dev/null

# A feed signed with the openssl command line verifies, and a change builds on it.
openssl dgst -sha256 -sign $key -out rel/stable.json.sig rel/stable.json
"$pack" feed verify rel --public-key $pub --channel stable >/dev/null || fail "verify refused a feed signed by openssl"
"$pack" feed refresh rel --channel stable --key $key >/dev/null || fail "refresh refused a feed signed by openssl"

# ---- refusals: each leaves the folder as it was ----
installer_of 0.8.158 v158.exe
installer_of 1.2-beta beta-stamp.exe
installer_of 0.8.156.0 v156-again.exe
printf 'not an installer' >text.exe
mkdir elsewhere
cp $key elsewhere/key.pem
chmod 600 elsewhere/key.pem
cp rel/stable.json elsewhere/stable.json
before=$(snapshot rel)
cp $key rel/key.pem
refused "a key in the folder" "rel/key.pem: the private key is in the release folder rel" \
  feed add rel v158.exe --channel stable --key rel/key.pem
rm rel/key.pem
mkdir rel/keys && cp $key rel/keys/k.pem
refused "a key in a folder below it" "the private key is in the release folder" \
  feed pause rel --channel stable --key rel/keys/k.pem
rm -r rel/keys
ln elsewhere/key.pem rel/hard-link.pem
refused "a hard link of the key in the folder" "elsewhere/key.pem: the private key is in the release folder" \
  feed add rel v158.exe --channel stable --key elsewhere/key.pem
rm rel/hard-link.pem
ln -s ../elsewhere/key.pem rel/link.pem
refused "a link to the key in the folder" "the private key is in the release folder" \
  feed add rel v158.exe --channel stable --key elsewhere/key.pem
rm rel/link.pem
cp $key rel/through.pem
ln -s ../rel elsewhere/into
refused "a key in the folder, given through a link to it" "the private key is in the release folder" \
  feed pause rel --channel stable --key elsewhere/into/through.pem
rm rel/through.pem elsewhere/into
[ "$(snapshot rel)" = "$before" ] || fail "a refusal of a key changed the folder"
ln v158.exe rel/stable.json.quev-pack-partial
refused "an output that is the installer" "rel/stable.json.quev-pack-partial: is the installer itself" \
  feed add rel v158.exe --channel stable --key $key
rm rel/stable.json.quev-pack-partial
ln v158.exe rel/quev-setup-0.8.158.exe.quev-pack-partial
refused "the installer's partial name is the installer" "rel/quev-setup-0.8.158.exe.quev-pack-partial: is the installer itself" \
  feed add rel v158.exe --channel stable --key $key
rm rel/quev-setup-0.8.158.exe.quev-pack-partial
ln $key rel/beta.json.sig.quev-pack-partial 2>/dev/null
refused "an output that is the key" "the private key is in the release folder" \
  feed refresh rel --channel beta --key $key
rm rel/beta.json.sig.quev-pack-partial
[ "$(snapshot rel)" = "$before" ] || fail "a refusal of an output changed the folder"
mv rel/stable.json stable.json.kept
ln -s ../elsewhere/stable.json rel/stable.json
refused "a link at the feed's name" "rel/stable.json: is a link" feed add rel v158.exe --channel stable --key $key
[ -L rel/stable.json ] && cmp -s elsewhere/stable.json stable.json.kept || fail "the link at the feed or its target changed"
rm rel/stable.json && mv stable.json.kept rel/stable.json
mv rel/stable.json.sig sig.kept && ln -s ../sig.kept rel/stable.json.sig
refused "a link at the signature's name" "rel/stable.json.sig: is a link" feed pause rel --channel stable --key $key
rm rel/stable.json.sig && mv sig.kept rel/stable.json.sig
ln -s ../v158.exe rel/quev-setup-0.8.158.exe
refused "a link at the installer's name" "rel/quev-setup-0.8.158.exe: is a link" \
  feed add rel v158.exe --channel stable --key $key
rm rel/quev-setup-0.8.158.exe
[ "$(snapshot rel)" = "$before" ] || fail "a refusal of a link changed the folder"
refused "a stamp that is not a version" \
  "installer beta-stamp.exe: its stamp \"1.2-beta\" is not a version (dotted decimal numbers, such as 0.8.156)" \
  feed add rel beta-stamp.exe --channel stable --key $key
refused "a version already in the feed" \
  "the stable feed holds version 0.8.156 already (quev-setup-0.8.156.exe); a released version is never replaced" \
  feed add rel "$installer" --channel stable --key $key
refused "a version already in the feed, written otherwise" "the stable feed holds version 0.8.156 already" \
  feed add rel v156-again.exe --channel stable --key $key
refused "a file that is no installer" "installer text.exe: no payload header" \
  feed add rel text.exe --channel stable --key $key
head -c 1000 v158.exe >cut.exe
refused "a cut installer" "installer cut.exe: no payload header" feed add rel cut.exe --channel stable --key $key
[ "$(snapshot rel)" = "$before" ] || fail "a refusal of an installer changed the folder"
printf 'other bytes' >rel/quev-setup-0.8.158.exe
before_other=$(snapshot rel)
refused "a released name with other bytes" \
  "rel/quev-setup-0.8.158.exe: holds other bytes than v158.exe; an installer once released is never replaced" \
  feed add rel v158.exe --channel stable --key $key
[ "$(snapshot rel)" = "$before_other" ] || fail "the refusal of other bytes changed the folder"
rm rel/quev-setup-0.8.158.exe
# The folder's feed, changed after it was signed, or signed with another key.
cp rel/stable.json good.json
sed -i 's/"paused": false/"paused": true /' rel/stable.json
before_changed=$(snapshot rel)
refused "a feed changed after signing" "rel/stable.json: its signature does not verify with the signing key" \
  feed add rel v158.exe --channel stable --key $key
out=$("$pack" feed verify rel --public-key $pub 2>&1) && fail "verify took a changed feed: $out"
[[ "$out" == *"problem   rel/stable.json.sig: does not verify rel/stable.json with the key of $pub"* ]] \
  || fail "verify does not name the changed feed: $out"
[ "$(snapshot rel)" = "$before_changed" ] || fail "a refused change of a changed feed changed the folder"
cp good.json rel/stable.json
openssl dgst -sha256 -sign keys/other.pem -out rel/stable.json.sig rel/stable.json
refused "a feed signed with another key" "its signature does not verify with the signing key" \
  feed refresh rel --channel stable --key $key
# ... which --previous-key accepts: the key change.
"$pack" feed refresh rel --channel stable --key $key --previous-key keys/other.pub.pem >/dev/null \
  || fail "refresh refused the previous key's feed"
verifies $pub rel/stable.json || fail "the feed after the key change does not verify with the new key"
before=$(snapshot rel)
chmod 640 elsewhere/key.pem
refused "a key others can read" "elsewhere/key.pem: others than its owner may read or change it (mode 0640" \
  feed pause rel --channel stable --key elsewhere/key.pem
openssl pkcs8 -topk8 -in $key -v2 aes256 -passout pass:x -out elsewhere/encrypted.pem && chmod 600 elsewhere/encrypted.pem
refused "an encrypted key" "signing key elsewhere/encrypted.pem: it is encrypted with a passphrase" \
  feed pause rel --channel stable --key elsewhere/encrypted.pem
refused "a rollout that falls" "--rollout: stage 2 \"5%@+1d\" offers the release to fewer installs" \
  feed rollout rel 0.8.156 --channel stable --key $key --rollout '25%,5%@+1d'
refused "a rollout of a release not in the feed" "the stable feed has no release 9.9" \
  feed rollout rel 9.9 --channel stable --key $key --rollout 100%
refused "a minimum that is no version" "\"latest\" is not a version" feed minimum rel latest --channel stable --key $key
refused "a channel name that is no name" "--channel: \"channel\" \"../x\" is not a channel name" \
  feed pause rel --channel ../x --key $key
[ "$(snapshot rel)" = "$before" ] || fail "a refused change changed the folder"
# Wrong command lines: status 2 and one line.
while IFS='|' read -r what args; do
  read -r -a argv <<<"$args"
  out=$("$pack" feed "${argv[@]}" 2>&1)
  status=$?
  [ $status -eq 2 ] || fail "$what: status $status, expected 2: $out"
  [[ "$out" == "quev-pack: "*"(quev-pack --help shows the usage)" ]] || fail "$what: $out"
done <<CASES
no --channel|pause rel --key $key
no --key|pause rel --channel stable
no installer|add rel --channel stable --key $key
--valid-days 0|refresh rel --channel stable --key $key --valid-days 0
an option add takes none of|pause rel --channel stable --key $key --rollout 5%
no --public-key|verify rel
an unknown command|promote rel
CASES
"$pack" --help | grep -q '^       quev-pack feed add FOLDER INSTALLER --channel C --key KEY.pem \[--rollout STAGES\]$' \
  || fail "quev-pack --help does not show the feed commands"

# ---- an expired feed: verify says so; refresh signs it again ----
mkdir old
printf '{"format":1,"channel":"stable","sequence":5,"signed":"2020-01-01T00:00:00Z","expires":"2020-01-31T00:00:00Z","releases":[]}' \
  >old/stable.json
openssl dgst -sha256 -sign $key -out old/stable.json.sig old/stable.json
out=$("$pack" feed verify old --public-key $pub 2>&1) && fail "verify took an expired feed"
[[ "$out" == *"problem   old/stable.json: expired 2020-01-31T00:00:00Z: clients refuse it"* ]] || fail "expired: $out"
"$pack" feed refresh old --channel stable --key $key >/dev/null && "$pack" feed verify old --public-key $pub >/dev/null \
  || fail "refresh did not make the expired feed good again"

# ---- a killed add: the old feed stays valid and names only files that exist ----
# (An installer of some 40 MB, the add stopped by the file size limit half way
# through its copy, as a kill or a full disk would stop it.)
head -c 40000000 /dev/urandom | cat "$image" - >big-image.exe
"$pack" pack --program "$program" --image big-image.exe --stamp 0.9.0 --output big.exe || fail "packing big failed"
cp rel/stable.json feed-before.json
cp rel/stable.json.sig sig-before
# (the outer subshell reports the signal, to nowhere)
( (ulimit -f 20000; exec "$pack" feed add rel big.exe --channel stable --key $key) >/dev/null 2>&1
  exit $? ) 2>/dev/null
status=$?
[ $status -gt 128 ] || fail "the add was not stopped by the file size limit (status $status)"
[ -f rel/quev-setup-0.9.0.exe.quev-pack-partial ] || fail "the add stopped before its copy: $(ls rel)"
cmp -s rel/stable.json feed-before.json && cmp -s rel/stable.json.sig sig-before || fail "the killed add changed the feed"
verifies $pub rel/stable.json || fail "the feed after a killed add does not verify"
for f in $(grep -o '"file": "[^"]*"' rel/stable.json | cut -d'"' -f4); do
  [ -f "rel/$f" ] || fail "the feed after a killed add names $f, which is not in the folder"
done
out=$("$pack" feed verify rel --public-key $pub) || fail "verify refused the folder after a killed add: $out"
[[ "$out" == *"note      rel/quev-setup-0.9.0.exe.quev-pack-partial: left by a stopped add"* ]] \
  || fail "verify does not tell of the killed add's partial copy: $out"
"$pack" feed add rel big.exe --channel stable --key $key >/dev/null || fail "the add after a killed one failed"
[ ! -e rel/quev-setup-0.9.0.exe.quev-pack-partial ] || fail "the add after a killed one left the partial file"
cmp -s rel/quev-setup-0.9.0.exe big.exe && verifies $pub rel/stable.json || fail "the add after a killed one is wrong"

# ---- stopped between the renames: the new signature beside the old feed ----
cp -a rel next
installer_of 0.9.1 v091.exe
"$pack" feed add next v091.exe --channel stable --key $key >/dev/null || fail "add into the copy failed"
cp next/quev-setup-0.9.1.exe rel/
cp rel/stable.json.sig old.sig
cp next/stable.json.sig rel/stable.json.sig
cp next/stable.json rel/stable.json.quev-pack-partial
verifies $pub rel/stable.json && fail "openssl took the old feed with the new signature"
cp next/stable.json mix.json && cp old.sig mix.json.sig
verifies $pub mix.json && fail "openssl took the new feed with the old signature"
out=$("$pack" feed verify rel --public-key $pub 2>&1) && fail "verify took the half-written pair"
[[ "$out" == *"note      rel/stable.json.quev-pack-partial: a change that a stopped run left"* ]] \
  || fail "verify does not say a change is pending: $out"
out=$("$pack" feed refresh rel --channel stable --key $key) || fail "refresh did not finish the stopped change: $out"
[[ "$out" == *"finished: rel/stable.json, which a stopped run had signed but not yet put in place"* ]] \
  || fail "refresh does not say it finished the stopped change: $out"
verifies $pub rel/stable.json && grep -q '"version": "0.9.1"' rel/stable.json && [ ! -e rel/stable.json.quev-pack-partial ] \
  || fail "the stopped change was not finished"
[ "$(field sequence rel/stable.json)" -gt "$(field sequence next/stable.json)" ] || fail "the sequence did not grow"
# A partial feed that goes with no signature is a stopped run's leftover, removed.
printf 'left over' >rel/stable.json.quev-pack-partial
printf 'left over' >rel/stable.json.sig.quev-pack-partial
"$pack" feed refresh rel --channel stable --key $key >/dev/null || fail "refresh refused over leftovers"
[ -z "$(ls rel | grep partial)" ] || fail "the leftovers stayed: $(ls rel)"

# ---- one change at a time ----
flock rel sleep 3 &
holder=$!
sleep 0.5
refused "a second run at once" "rel: another quev-pack feed command is changing this folder" \
  feed pause rel --channel stable --key $key
wait $holder

echo "$failures failure(s)"
[ $failures -eq 0 ]
