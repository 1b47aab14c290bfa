#!/usr/bin/env bash
# quev-pack on the build machine: packing the same inputs twice gives the same
# bytes (those of the build's installer), whichever command-line form and stamp
# form is used; "extract" gives the image back; a program that is no installer
# program, or one that already carries a payload, or a bad image or stamp is
# refused without leaving an output; "info" tells a whole installer from a cut
# one, shows the image's SHA-256, reads older installers and escapes control
# bytes of the stamp; an output that is one of the inputs (by any spelling or
# link) is refused and left as it was, and "extract" never leaves a half
# output; every wrong use gets one line and status 2. (A pack stopped half way:
# tests/release/stopped_pack_test.sh.)
# Usage: pack_tool_test.sh QUEV_PACK PROGRAM IMAGE STAMP_FILE INSTALLER
set -u
pack=$1 program=$2 image=$3 stamp=$4 installer=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$pack" pack "$program" "$image" "$stamp" "$work/a.exe" || fail "pack refused the build's inputs"
# b.exe first holds something longer: packing over it leaves nothing of it.
head -c $(( $(stat -c %s "$installer") + 5000 )) /dev/urandom >"$work/b.exe"
"$pack" pack "$program" "$image" "$stamp" "$work/b.exe" || fail "pack refused the build's inputs"
cmp -s "$work/a.exe" "$work/b.exe" || fail "two packs of the same inputs differ"
cmp -s "$work/a.exe" "$installer" || fail "the pack differs from the build's installer"
[ -x "$work/a.exe" ] || fail "the installer is not executable like its program"
# The options, with the stamp as text or as a file, over an earlier installer.
cp "$installer" "$work/o.exe"
for stamp_option in "--stamp=$(cat "$stamp")" "--stamp-file=$stamp"; do
  "$pack" pack --output "$work/o.exe" --image "$image" "$stamp_option" --program "$program" \
    || fail "pack $stamp_option refused the build's inputs"
  cmp -s "$work/o.exe" "$installer" || fail "pack $stamp_option differs from the build's installer"
done
"$pack" extract "$installer" --output "$work/client.exe" || fail "extract refused the installer"
cmp -s "$work/client.exe" "$image" || fail "the extracted image differs from the packed one"

{ cat "$program"; printf 'symbols'; } >"$work/trailing.exe"
LC_ALL=C sed 's/QUEV-PAYLOAD 2/QUEV-PAYLOAD 9/' "$program" >"$work/other.exe"
cmp -s "$work/other.exe" "$program" && fail "the program has no payload reader to change"
printf 'MZ' >"$work/mz.exe"
printf '0.8.156\n' >"$work/stamp-line.txt"
# More than the installer reads of update-health.txt (64 KiB), where the client echoes it.
head -c 70006 /dev/zero | tr '\0' 7 >"$work/stamp-long.txt"
# what goes wrong | arguments after "pack" | expected message (a part of it)
while IFS='|' read -r what args expected; do
  rm -f "$work/c.exe"
  read -r -a argv <<<"$args"
  out=$("$pack" pack "${argv[@]}" --output "$work/c.exe" 2>&1)
  status=$?
  [ $status -eq 1 ] || fail "$what: status $status, expected 1: $out"
  [[ "$out" == "quev-pack: "*"$expected"* && "$out" != *$'\n'* ]] || fail "$what: unexpected message: $out"
  [ ! -e "$work/c.exe" ] || fail "$what: a refused pack left a file behind"
done <<CASES
trailing bytes|--program $work/trailing.exe --image $image --stamp-file $stamp|installer program $work/trailing.exe: $(( $(stat -c %s "$program") + 7 )) bytes, but its last section ends at
an installer as program|--program $installer --image $image --stamp-file $stamp|installer program $installer: already carries a payload
another program|--program $work/other.exe --image $image --stamp-file $stamp|installer program $work/other.exe: not a quev-setup installer program
not a program at all|--program $work/mz.exe --image $image --stamp-file $stamp|installer program $work/mz.exe: not a PE program
a missing program|--program $work/absent.exe --image $image --stamp-file $stamp|installer program $work/absent.exe:
a missing image|--program $program --image $work/absent.exe --stamp-file $stamp|client image $work/absent.exe: no such file
an image that is no program|--program $program --image $stamp --stamp-file $stamp|client image $stamp: not a Windows program
a missing stamp file|--program $program --image $image --stamp-file $work/absent.txt|stamp file $work/absent.txt:
a stamp file with a line break|--program $program --image $image --stamp-file $work/stamp-line.txt|version stamp "0.8.156\\n" contains a line break
a stamp no client can confirm|--program $program --image $image --stamp-file $work/stamp-long.txt|stamp file $work/stamp-long.txt: version stamp is 70006 bytes long, longer than the 65536 bytes (64 KiB) of update-health.txt the installer reads: no client could confirm it
CASES

out=$("$pack" info "$installer") || fail "info refused the installer: $out"
[[ "$out" == *"stamp    bytes "*": \"$(cat "$stamp")\""* ]] || fail "info does not show the stamp: $out"
[[ "$out" == *"header   bytes $(stat -c %s "$program") to $(( $(stat -c %s "$program") + 217 )) (version 2)"* ]] \
  || fail "info does not show the header's place and version: $out"
[[ "$out" == *$'\n'"sha256   $(sha256sum <"$image" | cut -c1-64) "* ]] || fail "info does not show the image's SHA-256: $out"
# An installer packed before the checksums: the three-line header of version 1.
{ cat "$program"; printf 'QUEV-PAYLOAD 1\nstamp %016d\nimage %016d\n' 5 "$(stat -c %s "$image")"; printf '1.2.3'
  cat "$image"; } >"$work/v1.exe"
out=$("$pack" info "$work/v1.exe") || fail "info refused an installer of version 1: $out"
[[ "$out" == *"(version 1, no checksums)"*"stamp    bytes $(( $(stat -c %s "$program") + 61 )) to "*': "1.2.3"'* ]] \
  || fail "info shows a version 1 installer wrongly: $out"
[[ "$out" != *"sha256 "* ]] || fail "info shows a digest a version 1 header does not carry: $out"
"$pack" extract "$work/v1.exe" --output "$work/v1-client.exe" && cmp -s "$work/v1-client.exe" "$image" \
  || fail "extract of a version 1 installer does not give the image"
# A stamp of control bytes (a crafted file) is shown escaped, never raw.
cp "$installer" "$work/escape.exe"
printf '\x1b[2J\x07\x9b.' | dd of="$work/escape.exe" bs=1 seek=$(( $(stat -c %s "$program") + 217 )) conv=notrunc status=none
out=$("$pack" info "$work/escape.exe") || fail "info refused the installer with a crafted stamp: $out"
[[ "$out" == *'stamp    bytes '*': "\x1b[2J\x07\x9b."'* ]] || fail "info does not escape the stamp: $out"
[[ "$out" != *$'\x1b'* && "$out" != *$'\x07'* && "$out" != *$'\x9b'* ]] || fail "info printed a control byte raw"
head -c $(( $(stat -c %s "$installer") - 1 )) "$installer" >"$work/cut.exe"
out=$("$pack" info "$work/cut.exe" 2>&1) && fail "info accepted a cut installer"
[[ "$out" == *"incomplete, 1 bytes missing"* ]] || fail "cut installer: unexpected message: $out"
"$pack" extract "$work/cut.exe" --output "$work/cut-client.exe" 2>/dev/null && fail "extract took a cut installer"
[ ! -e "$work/cut-client.exe" ] || fail "a refused extract left a file behind"
"$pack" info "$program" >/dev/null 2>&1 && fail "info found a payload in the bare program"

# An output that is no plain file, or is the image itself, is refused and left alone.
mkfifo "$work/fifo.exe"
cp "$image" "$work/image.exe"
for output in "$work/fifo.exe" "$work/image.exe"; do
  "$pack" pack --program "$program" --image "$work/image.exe" --stamp-file "$stamp" --output "$output" 2>/dev/null \
    && fail "pack wrote over $output"
done
[ -p "$work/fifo.exe" ] || fail "a refused pack removed the pipe it was given as output"
cmp -s "$work/image.exe" "$image" || fail "a pack over its own image changed the image"

# An output that is another name of a released installer (a hard link), or a
# symbolic link to one, read-only or not: the pack goes into a new file that
# takes the output's name, and the released file keeps its bytes, its time and
# its mode. So does one that a symbolic link at the output's partial name (where
# the pack writes first) leads to: the link goes, as a link.
mkdir "$work/released" "$work/out"
for name in quev-setup.exe linked.exe read-only.exe partial.exe partial-read-only.exe; do
  cp "$installer" "$work/released/$name"
  touch -d '2020-01-01 00:00:00' "$work/released/$name"
done
chmod a-w "$work/released/read-only.exe" "$work/released/partial-read-only.exe"
ln "$work/released/quev-setup.exe" "$work/out/quev-setup.exe"
ln -s "$work/released/linked.exe" "$work/out/linked.exe"
ln -s "$work/released/read-only.exe" "$work/out/read-only.exe"
for name in partial.exe partial-read-only.exe; do
  ln -s "$work/released/$name" "$work/out/$name.quev-pack-partial"
done
for name in quev-setup.exe linked.exe read-only.exe partial.exe partial-read-only.exe; do
  "$pack" pack --program "$program" --image "$image" --stamp 9.9.9 --output "$work/out/$name" \
    || fail "pack refused out/$name, linked to a released installer"
  cmp -s "$work/released/$name" "$installer" || fail "packing into out/$name changed the released file"
  [ "$(stat -c %Y "$work/released/$name")" = "$(date -d '2020-01-01 00:00:00' +%s)" ] \
    || fail "packing into out/$name changed the released file's time"
  [ -f "$work/out/$name" ] && [ ! -L "$work/out/$name" ] && [ "$(stat -c %h "$work/out/$name")" = 1 ] \
    || fail "out/$name is not a file of its own after the pack"
  "$pack" info "$work/out/$name" | grep -q '^stamp    bytes .*: "9.9.9"$' || fail "out/$name does not hold the new pack"
done
[ "$(stat -c %h "$work/released/quev-setup.exe")" = 1 ] || fail "the released installer still has another name"
for name in read-only.exe partial-read-only.exe; do
  [ "$(stat -c %a "$work/released/$name")" = 555 ] || fail "packing into out/$name changed the released file's mode"
done
[ -z "$(ls "$work/out" | grep -v -x -e quev-setup.exe -e linked.exe -e read-only.exe -e partial.exe \
  -e partial-read-only.exe)" ] || fail "pack left $(ls "$work/out")"

# An output that is one of the inputs, by another spelling or a link, is refused
# before it is opened, and every input stays as it was.
mkdir "$work/same" "$work/same/sub"
cp "$program" "$work/same/program.exe"
cp "$image" "$work/same/image.exe"
cp "$installer" "$work/same/installer.exe"
cp "$stamp" "$work/same/stamp.txt"
ln "$work/same/image.exe" "$work/same/image-hard-link.exe"
ln -s "$work/same/program.exe" "$work/same/program-link.exe"
ln -s "$work/same/installer.exe" "$work/same/installer-link.exe"
inputs="--program $work/same/program.exe --image $work/same/image.exe --stamp-file $work/same/stamp.txt"
# what | command | expected message
while IFS='|' read -r what args expected; do
  read -r -a argv <<<"$args"
  out=$("$pack" "${argv[@]}" 2>&1)
  status=$?
  [ $status -eq 1 ] || fail "$what: status $status, expected 1: $out"
  [ "$out" = "quev-pack: $expected" ] || fail "$what: unexpected message: $out"
  cmp -s "$work/same/program.exe" "$program" || fail "$what: the program was changed"
  cmp -s "$work/same/image.exe" "$image" || fail "$what: the image was changed"
  cmp -s "$work/same/installer.exe" "$installer" || fail "$what: the installer was changed"
  cmp -s "$work/same/stamp.txt" "$stamp" || fail "$what: the stamp file was changed"
  [ -z "$(ls "$work/same" | grep -v -x -e program.exe -e image.exe -e installer.exe -e stamp.txt -e sub \
    -e image-hard-link.exe -e program-link.exe -e installer-link.exe)" ] || fail "$what: left $(ls "$work/same")"
done <<CASES
output is the program|pack $inputs --output $work/same/program.exe|$work/same/program.exe: is the installer program itself
output is the program, other spelling|pack $inputs --output $work/same/sub/../program.exe|$work/same/sub/../program.exe: is the installer program itself
output is the program, through a link|pack $inputs --output $work/same/program-link.exe|$work/same/program-link.exe: is the installer program itself
output is the image, hard link|pack $inputs --output $work/same/image-hard-link.exe|$work/same/image-hard-link.exe: is the client image itself
output is the stamp file|pack $inputs --output $work/same/stamp.txt|$work/same/stamp.txt: is the stamp file itself
output is a folder|pack $inputs --output $work/same/sub|$work/same/sub: is a folder
an installer as image|pack --program $work/same/program.exe --image $work/same/installer.exe --stamp 1.0 --output $work/same/x.exe|client image $work/same/installer.exe: is an installer (it already carries a client)
extract over the installer|extract $work/same/installer.exe --output $work/same/installer.exe|$work/same/installer.exe: is the installer itself
extract over it, other spelling|extract $work/same/installer.exe --output $work/same/./sub/../installer.exe|$work/same/./sub/../installer.exe: is the installer itself
extract over it, through a link|extract $work/same/installer-link.exe --output $work/same/installer.exe|$work/same/installer.exe: is the installer itself
CASES
# Nor is the installer the temporary that extract writes beside its output.
cp "$installer" "$work/c.exe.quev-pack-partial"
out=$("$pack" extract "$work/c.exe.quev-pack-partial" --output "$work/c.exe" 2>&1) && fail "extract wrote over its installer"
[ "$out" = "quev-pack: $work/c.exe.quev-pack-partial: is the installer itself" ] || fail "extract into itself: $out"
cmp -s "$work/c.exe.quev-pack-partial" "$installer" || fail "extract changed the installer it wrote beside"
[ ! -e "$work/c.exe" ] || fail "a refused extract left its output"
# A failed extract leaves an existing output as it was, and no temporary.
echo "earlier client" >"$work/same/earlier.exe"
"$pack" extract "$work/cut.exe" --output "$work/same/earlier.exe" 2>/dev/null && fail "extract took a cut installer"
[ "$(cat "$work/same/earlier.exe")" = "earlier client" ] || fail "a refused extract changed its output"
"$pack" extract "$work/same/installer.exe" --output "$work/same/earlier.exe" && cmp -s "$work/same/earlier.exe" "$image" \
  || fail "extract over an earlier file does not give the image"
[ -z "$(ls "$work/same" | grep partial)" ] || fail "extract left a temporary"

# Help and version go to standard output with status 0.
"$pack" --help | grep -q '^usage: quev-pack pack --program' || fail "--help shows no usage"
"$pack" --version | grep -Eq '^quev-pack [0-9]+(\.[0-9]+)*$' || fail "--version shows no version"
# Wrong use: one line on standard error, status 2, nothing written.
while IFS= read -r args; do
  read -r -a argv <<<"$args"
  out=$(cd "$work" && "$pack" "${argv[@]}" 2>&1 >/dev/null)
  status=$?
  [ $status -eq 2 ] || fail "quev-pack $args: status $status, expected 2"
  [[ "$out" == "quev-pack: "*"(quev-pack --help shows the usage)" && "$out" != *$'\n'* ]] \
    || fail "quev-pack $args: not one line of error: $out"
done <<CASES

frobnicate
pack
pack --program $program --image $image --output w1.exe
pack --program $program --stamp 1.0 --output w2.exe
pack --program $program --image $image --stamp 1.0
pack --program $program --image $image --stamp 1.0 --stamp-file $stamp --output w3.exe
pack --program $program --image $image --stamp 1.0 --stamp 1.1 --output w4.exe
pack --program $program --image $image --stamp 1.0 --output w5.exe --colour
pack --program $program --image $image --stamp 1.0 --output
pack --program $program --image $image --stamp 1.0 --output w6.exe stray
check
check --output w7.exe
info
info $installer $installer
extract $installer
CASES
[ -z "$(ls "$work" | grep '^w[0-9]')" ] || fail "a wrong use wrote a file"

echo "$failures failure(s)"
[ $failures -eq 0 ]
