#!/usr/bin/env bash
# quev-pack.exe, the Windows build, under Wine (one Wine run for all cases, from
# a batch file): an output that is one of the inputs, by another spelling (case,
# "..") or a hard or symbolic link, is refused by the file's identity and every
# input stays as it was; an installer or a folder as the image, a stamp file with
# a NUL, another control character, a byte-order mark or invalid UTF-8 are
# refused (blanks and letters are not); a failed extract leaves its output as it
# was and no temporary; info escapes a stamp's control bytes; a stamp longer than
# the installer reads of update-health.txt is refused; a pack into another name
# of a released installer (a hard link) leaves that installer as it was; so does
# one into a link Wine does not show as a link (a Unix link to a file, which Wine
# shows as the file), read-only or not: at the output the pack's file takes the
# link's place, at the partial name the pack writes first (pack and extract) the
# link is refused and left. The client's signature by WinVerifyTrust, and
# against authorities given (--ca): a signed client passes, a forgery whose
# digests all match, a table of another kind and, against an authority, another
# authority's signer do not.
# Usage: pack_tool_windows_test.sh WINE_RUN QUEV_PACK_EXE PROGRAM IMAGE INSTALLER FIXTURES FORGER
#   FIXTURES  tests/windows/make_signed_fixture.sh's folder (and forged-reporter.exe)
#   FORGER    tests/host/signature_forger.cpp, built
set -u
wine_run=$1 pack=$2 program=$3 image=$4 installer=$5 fixtures=$6 forger=$7
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-pack-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

same=$work/same
mkdir -p "$same/sub" "$work/out"
cp "$program" "$same/program.exe"
cp "$image" "$same/image.exe"
cp "$installer" "$same/installer.exe"
printf '0.8.156' >"$same/stamp.txt"
ln "$same/image.exe" "$same/image-hard-link.exe"
ln -s "$same/program.exe" "$same/program-link.exe"
ln -s "$same/installer.exe" "$same/installer-link.exe"
printf '1.2\0.3' >"$work/nul-stamp.txt"
printf '\xef\xbb\xbf1.2.3' >"$work/bom-stamp.txt"
printf '1.2\x1b[31m.3' >"$work/escape-stamp.txt"
printf '1.2.3\xff' >"$work/latin1-stamp.txt"
printf '1.2.3 版本 β' >"$work/letters-stamp.txt"
head -c 70006 /dev/zero | tr '\0' 7 >"$work/long-stamp.txt"
# A released installer and another name of it (a hard link) that a pack writes to.
mkdir "$work/released" "$work/into"
cp "$installer" "$work/released/quev-setup.exe"
touch -d '2020-01-01 00:00:00' "$work/released/quev-setup.exe"
ln "$work/released/quev-setup.exe" "$work/into/quev-setup.exe"
# Released installers, one read-only, and links to them at outputs and at the
# partial names of other outputs.
mkdir "$work/linked" "$work/linked-released"
for name in file read-only; do
  cp "$installer" "$work/linked-released/$name.exe"
  touch -d '2020-01-01 00:00:00' "$work/linked-released/$name.exe"
done
chmod a-w "$work/linked-released/read-only.exe"
for name in file read-only; do
  ln -s "$work/linked-released/$name.exe" "$work/linked/out-$name.exe"
  ln -s "$work/linked-released/$name.exe" "$work/linked/partial-$name.exe.quev-pack-partial"
done
head -c 1000 "$installer" >"$work/cut.exe"
echo "earlier client" >"$work/earlier.exe"
cp "$installer" "$work/escape.exe"
printf '\x1b[2J\x07..' | dd of="$work/escape.exe" bs=1 seek=$(( $(stat -c %s "$program") + 217 )) conv=notrunc status=none

W=$(winpath "$same")
upper=$(winpath "$same" | tr 'a-z' 'A-Z')
inputs="--program $W\\program.exe --image $W\\image.exe --stamp-file $W\\stamp.txt"
# arguments | expected status | expected output (exactly)
cases=(
  "pack $inputs --output $W\\program.exe|1|quev-pack: $W\\program.exe: is the installer program itself"
  "pack $inputs --output $upper\\PROGRAM.EXE|1|quev-pack: $upper\\PROGRAM.EXE: is the installer program itself"
  "pack $inputs --output $W\\sub\\..\\program.exe|1|quev-pack: $W\\sub\\..\\program.exe: is the installer program itself"
  "pack $inputs --output $W\\program-link.exe|1|quev-pack: $W\\program-link.exe: is the installer program itself"
  "pack $inputs --output $W\\image.exe|1|quev-pack: $W\\image.exe: is the client image itself"
  "pack $inputs --output $W\\image-hard-link.exe|1|quev-pack: $W\\image-hard-link.exe: is the client image itself"
  "pack $inputs --output $W\\stamp.txt|1|quev-pack: $W\\stamp.txt: is the stamp file itself"
  "pack $inputs --output $W\\sub|1|quev-pack: $W\\sub: is a folder"
  "pack --program $W\\program.exe --image $W\\installer.exe --stamp 1.0 --output $W\\x.exe|1|quev-pack: client image $W\\installer.exe: is an installer (it already carries a client)"
  "check --image $W\\sub|1|quev-pack: client image $W\\sub: is a folder"
  "check --stamp-file $(winpath "$work/nul-stamp.txt")|1|quev-pack: stamp file $(winpath "$work/nul-stamp.txt"): version stamp \"1.2\\x00.3\" contains a control character"
  "check --stamp-file $(winpath "$work/bom-stamp.txt")|1|quev-pack: stamp file $(winpath "$work/bom-stamp.txt"): version stamp \"\\ufeff1.2.3\" contains a byte-order mark (U+FEFF)"
  "check --stamp-file $(winpath "$work/escape-stamp.txt")|1|quev-pack: stamp file $(winpath "$work/escape-stamp.txt"): version stamp \"1.2\\x1b[31m.3\" contains a control character"
  "check --stamp-file $(winpath "$work/latin1-stamp.txt")|1|quev-pack: stamp file $(winpath "$work/latin1-stamp.txt"): version stamp \"1.2.3\\xff\" is not well-formed UTF-8"
  "check --stamp-file $(winpath "$work/letters-stamp.txt")|0|"
  "check --stamp-file $(winpath "$work/long-stamp.txt")|1|quev-pack: stamp file $(winpath "$work/long-stamp.txt"): version stamp is 70006 bytes long, longer than the 65536 bytes (64 KiB) of update-health.txt the installer reads: no client could confirm it"
  "pack --program $W\\program.exe --image $W\\image.exe --stamp-file $(winpath "$work/long-stamp.txt") --output $W\\x.exe|1|quev-pack: stamp file $(winpath "$work/long-stamp.txt"): version stamp is 70006 bytes long, longer than the 65536 bytes (64 KiB) of update-health.txt the installer reads: no client could confirm it"
  "pack --program $W\\program.exe --image $W\\image.exe --stamp 9.9.9 --output $(winpath "$work/into/quev-setup.exe")|0|"
  "extract $W\\installer.exe --output $W\\installer.exe|1|quev-pack: $W\\installer.exe: is the installer itself"
  "extract $W\\installer.exe --output $upper\\SUB\\..\\INSTALLER.EXE|1|quev-pack: $upper\\SUB\\..\\INSTALLER.EXE: is the installer itself"
  "extract $W\\installer-link.exe --output $W\\installer.exe|1|quev-pack: $W\\installer.exe: is the installer itself"
  "extract $(winpath "$work/cut.exe") --output $(winpath "$work/earlier.exe")|1|quev-pack: $(winpath "$work/cut.exe"): no payload header at byte $(stat -c %s "$program")"
  "extract $W\\installer.exe --output $W\\client.exe|0|"
)
L=$(winpath "$work/linked") R=$(winpath "$work/linked-released")
for name in file read-only; do
  cases+=(
    "pack --program $W\\program.exe --image $W\\image.exe --stamp 9.9.9 --output $L\\out-$name.exe|0|"
    "pack --program $W\\program.exe --image $W\\image.exe --stamp 9.9.9 --output $L\\partial-$name.exe|1|quev-pack: $L\\partial-$name.exe.quev-pack-partial: a link to $R\\$name.exe; quev-pack leaves both as they are (remove the link, then run it again)"
    "extract $W\\installer.exe --output $L\\partial-$name.exe|1|quev-pack: $L\\partial-$name.exe.quev-pack-partial: a link to $R\\$name.exe; quev-pack leaves both as they are (remove the link, then run it again)"
  )
done
# The client's signature: arguments | expected status | expected output (its start, when it ends in the system's reason)
F=$(winpath "$fixtures")
"$forger" table-type "$fixtures/signed-reporter.exe" "$work/other-kind.exe" 1 || fail "the forger could not change the table's type"
names='C=CN, O="Mirelo Test, Inc.", CN=Throw-away code signing'
signature_cases=(
  "check --image $F\\signed-reporter.exe --require-signed-client|0|"
  "check --image $F\\signed-reporter.exe --require-signed-client --ca $F\\test-ca.pem|0|"
  "pack $W\\program.exe $F\\signed-reporter.exe $W\\stamp.txt $W\\signed.exe --require-signed-client|0|"
  "info $W\\signed.exe --ca $F\\test-ca.pem|0|"
  "check --image $F\\forged-reporter.exe --require-signed-client|1|quev-pack: client image $F\\forged-reporter.exe: signature not intact: Windows does not verify the signature (WinVerifyTrust): "
  "check --image $(winpath "$work/other-kind.exe") --require-signed-client|1|quev-pack: client image $(winpath "$work/other-kind.exe"): signature not intact: the certificate table does not start with an Authenticode (PKCS#7) certificate; --require-signed-client wants a present and intact signature"
  "check --image $F\\signed-impostor.exe --require-signed-client --ca $F\\test-ca.pem|1|quev-pack: client image $F\\signed-impostor.exe: a signature block that names $names (issued by CN=Another test authority; no time stamp), not verified: its signature holds, but its certificate does not chain to the certificate authorities in $F\\test-ca.pem: "
)
{
  printf '@echo off\r\n'
  for n in "${!cases[@]}"; do
    printf '"%s" %s >"%s" 2>&1\r\n' "$(winpath "$pack")" "${cases[n]%%|*}" "$(winpath "$work/out/$n")"
    printf 'echo %%ERRORLEVEL%% >"%s"\r\n' "$(winpath "$work/out/$n.status")"
  done
  for n in "${!signature_cases[@]}"; do
    printf '"%s" %s >"%s" 2>&1\r\n' "$(winpath "$pack")" "${signature_cases[n]%%|*}" "$(winpath "$work/out/s$n")"
    printf 'echo %%ERRORLEVEL%% >"%s"\r\n' "$(winpath "$work/out/s$n.status")"
  done
  printf '"%s" info "%s" >"%s" 2>&1\r\n' "$(winpath "$pack")" "$(winpath "$work/escape.exe")" "$(winpath "$work/out/info")"
  printf 'exit /b 0\r\n'
} >"$work/cases.bat"
"$wine_run" cmd.exe /c "$(winpath "$work/cases.bat")" || fail "the batch of cases did not run under Wine"

for n in "${!cases[@]}"; do
  IFS='|' read -r args status expected <<<"${cases[n]}"
  got=$(tr -d '\r' <"$work/out/$n" 2>/dev/null) got_status=$(tr -d '\r ' <"$work/out/$n.status" 2>/dev/null)
  [ "$got_status" = "$status" ] || fail "quev-pack.exe $args: status ${got_status:-none}, expected $status: $got"
  [ "$got" = "$expected" ] || fail "quev-pack.exe $args: said [$got], expected [$expected]"
done
for n in "${!signature_cases[@]}"; do
  IFS='|' read -r args status expected <<<"${signature_cases[n]}"
  got=$(tr -d '\r' <"$work/out/s$n" 2>/dev/null) got_status=$(tr -d '\r ' <"$work/out/s$n.status" 2>/dev/null)
  [ "$got_status" = "$status" ] || fail "quev-pack.exe $args: status ${got_status:-none}, expected $status: $got"
  if [[ "$args" == info* ]]; then
    [[ "$got" == *$'\n'"client   signed by $names (issued by CN=Throw-away test authority; no time stamp), verified against the certificate authorities in $F\\test-ca.pem"$'\n'* ]] \
      || fail "quev-pack.exe $args: the client's signer not verified: $got"
  elif [ -z "$expected" ] || [[ "$expected" == *"; --require-signed-client wants "* ]]; then
    [ "$got" = "$expected" ] || fail "quev-pack.exe $args: said [$got], expected [$expected]"
  else
    [[ "$got" == "$expected"?*"; --require-signed-client wants "* && "$got" != *$'\n'* ]] \
      || fail "quev-pack.exe $args: said [$got], expected [$expected...]"
  fi
done
cmp -s "$same/program.exe" "$program" || fail "the program was changed"
cmp -s "$same/image.exe" "$image" || fail "the image was changed"
cmp -s "$same/installer.exe" "$installer" || fail "the installer was changed"
[ "$(cat "$same/stamp.txt")" = 0.8.156 ] || fail "the stamp file was changed"
[ ! -e "$same/x.exe" ] || fail "a refused pack left its output"
[ "$(cat "$work/earlier.exe")" = "earlier client" ] || fail "a refused extract changed its output"
[ -z "$(ls "$work" "$same" | grep partial)" ] || fail "an extract left a temporary"
cmp -s "$same/client.exe" "$image" || fail "the extract differs from the image"
# The pack into the hard link made a file of its own there; the released one is as it was.
cmp -s "$work/released/quev-setup.exe" "$installer" || fail "packing into a hard link changed the released installer"
[ "$(stat -c %Y "$work/released/quev-setup.exe")" = "$(date -d '2020-01-01 00:00:00' +%s)" ] \
  || fail "packing into a hard link changed the released installer's time"
[ "$(stat -c %h "$work/into/quev-setup.exe")" = 1 ] || fail "the pack's output still is the released installer"
cmp -s "$work/into/quev-setup.exe" "$installer" && fail "the pack into the hard link did not write the new stamp"
[ -z "$(ls "$work/into" | grep -v -x quev-setup.exe)" ] || fail "the pack left $(ls "$work/into")"
# Through links Wine shows as their files: the released installers as they were,
# read-only or not; the outputs files of their own now, the links at the partial
# names still there.
for name in file read-only; do
  cmp -s "$work/linked-released/$name.exe" "$installer" || fail "a pack through a link changed the released $name.exe"
  [ "$(stat -c %Y "$work/linked-released/$name.exe")" = "$(date -d '2020-01-01 00:00:00' +%s)" ] \
    || fail "a pack through a link changed the released $name.exe's time"
  [ -f "$work/linked/out-$name.exe" ] && [ ! -L "$work/linked/out-$name.exe" ] \
    && ! cmp -s "$work/linked/out-$name.exe" "$installer" || fail "out-$name.exe does not hold a pack of its own"
  [ -L "$work/linked/partial-$name.exe.quev-pack-partial" ] || fail "the link at the partial name partial-$name.exe went"
done
[ "$(stat -c %a "$work/linked-released/read-only.exe")" = 555 ] || fail "the released read-only.exe is not read-only any more"
[ -z "$(ls "$work/linked" | grep -v -x -e out-file.exe -e out-read-only.exe -e partial-file.exe.quev-pack-partial \
  -e partial-read-only.exe.quev-pack-partial)" ] || fail "the packs through links left $(ls "$work/linked")"
info=$(tr -d '\r' <"$work/out/info")
[[ "$info" == *'stamp    bytes '*': "\x1b[2J\x07.."'* ]] || fail "info does not escape the stamp: $info"
[[ "$info" != *$'\x1b'* && "$info" != *$'\x07'* ]] || fail "info printed a control byte raw"

echo "$failures failure(s)"
[ $failures -eq 0 ]
