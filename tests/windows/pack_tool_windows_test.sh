#!/usr/bin/env bash
# quev-pack.exe, the Windows build, under Wine (one Wine run for all cases, from
# a batch file): an output that is one of the inputs, by another spelling (case,
# "..") or a hard or symbolic link, is refused by the file's identity and every
# input stays as it was; an installer or a folder as the image, a stamp file with
# a NUL, another control character, a byte-order mark or invalid UTF-8 are
# refused (blanks and letters are not); a failed extract leaves its output as it
# was and no temporary; info escapes a stamp's control bytes; a stamp longer than
# the installer reads of update-health.txt is refused; a pack into another name
# of a released installer (a hard link) leaves that installer as it was.
# Usage: pack_tool_windows_test.sh WINE_RUN QUEV_PACK_EXE PROGRAM IMAGE INSTALLER
set -u
wine_run=$1 pack=$2 program=$3 image=$4 installer=$5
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
{
  printf '@echo off\r\n'
  for n in "${!cases[@]}"; do
    printf '"%s" %s >"%s" 2>&1\r\n' "$(winpath "$pack")" "${cases[n]%%|*}" "$(winpath "$work/out/$n")"
    printf 'echo %%ERRORLEVEL%% >"%s"\r\n' "$(winpath "$work/out/$n.status")"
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
info=$(tr -d '\r' <"$work/out/info")
[[ "$info" == *'stamp    bytes '*': "\x1b[2J\x07.."'* ]] || fail "info does not escape the stamp: $info"
[[ "$info" != *$'\x1b'* && "$info" != *$'\x07'* ]] || fail "info printed a control byte raw"

echo "$failures failure(s)"
[ $failures -eq 0 ]
