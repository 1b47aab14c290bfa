#!/usr/bin/env bash
# What the build refuses to embed: images that are missing or no PE32+ x86-64
# program, and version stamps the client could never confirm; each with its
# message, from "quev-pack check" (the one place of these rules) and from a
# configure that is given them.
# Usage: payload_checks_test.sh SOURCE_DIR SAMPLE_CLIENT QUEV_PACK INSTALLER
set -u
src=$1
client=$2
pack=$3
installer=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-checks.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# A copy of the client with `bytes` (printf escapes) written at `offset`.
patched() {
  local name=$1 offset=$2 bytes=$3
  cp "$client" "$work/$name"
  printf "$bytes" | dd of="$work/$name" bs=1 seek="$offset" conv=notrunc status=none
  echo "$work/$name"
}
pe=$(od -An -tu4 -j60 -N4 "$client" | tr -d ' ')
printf 'just text, long enough to read a header from it......................................\n' >"$work/text.exe"
{ printf 'MZ'; head -c 58 /dev/zero; printf '\x40\0\0\0'; printf 'NE\0\0'; head -c 64 /dev/zero; } >"$work/no-pe.exe"

# An installer given as the image (it would install an installer).
cp "$installer" "$work/installer.exe"

# image | expected message (a part of it); empty: accepted
while IFS='|' read -r image expected; do
  out=$("$pack" check --image "$image" 2>&1)
  status=$?
  if [ -z "$expected" ]; then
    [ $status -eq 0 ] && [ -z "$out" ] || { echo "FAIL: $image refused: $out"; failures=$((failures + 1)); }
  elif [ $status -ne 1 ] || [[ "$out" != "quev-pack: client image $image: "*"$expected" ]]; then
    echo "FAIL: $image: expected \"$expected\", got (status $status): $out"; failures=$((failures + 1))
  fi
done <<CASES
$client|
$work/absent.exe|no such file
$work|is a folder
$work/installer.exe|is an installer (it already carries a client)
$work/text.exe|not a Windows program (no MZ header)
$work/no-pe.exe|not a Windows program (no PE signature)
$(patched i386.exe $((pe + 4)) '\x4c\x01')|not built for x86-64 (machine 0x14c, expected 0x8664)
$(patched pe32.exe $((pe + 24)) '\x0b\x01')|not a PE32+ program (optional header magic 0x10b, expected 0x20b)
CASES

# stamp (printf escapes) | expected message; empty: accepted. Each stamp as text
# and as a file: the same rule and the same message (after the file's name).
while IFS='|' read -r stamp expected; do
  printf "$stamp" >"$work/stamp.txt"
  stamp=$(printf "$stamp"; printf .)
  stamp=${stamp%.}
  expected=$(printf "$expected")
  for form in "--stamp=$stamp" "--stamp-file=$work/stamp.txt"; do
    named=""  # a stamp from a file: the message names the file first
    [[ "$form" == --stamp-file=* ]] && named="stamp file $work/stamp.txt: "
    out=$("$pack" check "$form" 2>&1)
    status=$?
    if [ -z "$expected" ]; then
      [ $status -eq 0 ] || { echo "FAIL: stamp [$stamp] refused: $out"; failures=$((failures + 1)); }
    elif [ $status -ne 1 ] || [[ "$out" != "quev-pack: $named$expected" ]]; then
      echo "FAIL: ${form%%=*} [$stamp]: expected \"$expected\", got (status $status): $out"; failures=$((failures + 1))
    fi
  done
done <<'CASES'
0.8.156|
1.2.3-beta 4|
1.2.3 版本 β|
|version stamp is empty
0.8.156\n1|version stamp "0.8.156\\n1" contains a line break
0.8.156\r|version stamp "0.8.156\\r" contains a line break
0.8.156\xe2\x80\xa8|version stamp "0.8.156\xe2\x80\xa8" contains a line break
 0.8.156|version stamp " 0.8.156" has white space at its start or end
0.8.156\t|version stamp "0.8.156\\t" has white space at its start or end
0.8.156\v|version stamp "0.8.156\\x0b" has white space at its start or end
\xe3\x80\x800.8.156|version stamp "\xe3\x80\x800.8.156" has white space at its start or end
0.8.156\xc2\xa0|version stamp "0.8.156\xc2\xa0" has white space at its start or end
1.2.3\xef\xbb\xbf|version stamp "1.2.3\\ufeff" contains a byte-order mark (U+FEFF)
\xef\xbb\xbf1.2.3|version stamp "\\ufeff1.2.3" contains a byte-order mark (U+FEFF)
1.\xef\xbb\xbf2.3|version stamp "1.\\ufeff2.3" contains a byte-order mark (U+FEFF)
1.2\x1b[31m.3|version stamp "1.2\\x1b[31m.3" contains a control character
1.2\x07.3|version stamp "1.2\\x07.3" contains a control character
1.2\x7f.3|version stamp "1.2\\x7f.3" contains a control character
1.2\xc2\x9b.3|version stamp "1.2\\u009b.3" contains a control character
1.2.3\xff|version stamp "1.2.3\\xff" is not well-formed UTF-8
1.2.\xc0\xb3|version stamp "1.2.\\xc0\\xb3" is not well-formed UTF-8
1.2.\xed\xa0\x80|version stamp "1.2.\\xed\\xa0\\x80" is not well-formed UTF-8
1.2.\xe2\x82|version stamp "1.2.\\xe2\\x82" is not well-formed UTF-8
CASES

# A NUL can only come from a file.
printf '1.2\0.3' >"$work/stamp.txt"
out=$("$pack" check --stamp-file="$work/stamp.txt" 2>&1)
[ $? -eq 1 ] && [[ "$out" == "quev-pack: stamp file $work/stamp.txt: version stamp \"1.2\\x00.3\" contains a control character" ]] \
  || { echo "FAIL: a stamp file with a NUL: $out"; failures=$((failures + 1)); }

# The installer reads at most 64 KiB (65536 bytes) of update-health.txt, and the
# client writes the stamp alone there: a stamp of 65536 bytes fits, one byte more
# (or the 70006 bytes of a stamp that once packed and rolled every update back)
# could never be confirmed. As text and as a file.
for size in 65536 65537 70006; do
  long=$(head -c "$size" /dev/zero | tr '\0' 7)
  printf '%s' "$long" >"$work/long-stamp.txt"
  expected="version stamp is $size bytes long, longer than the 65536 bytes (64 KiB) of update-health.txt the installer reads: no client could confirm it"
  for form in "--stamp=$long" "--stamp-file=$work/long-stamp.txt"; do
    named=""
    [[ "$form" == --stamp-file=* ]] && named="stamp file $work/long-stamp.txt: "
    out=$("$pack" check "$form" 2>&1)
    status=$?
    if [ "$size" -eq 65536 ]; then
      [ $status -eq 0 ] || { echo "FAIL: ${form%%=*} of $size bytes refused: $out"; failures=$((failures + 1)); }
    elif [ $status -ne 1 ] || [ "$out" != "quev-pack: $named$expected" ]; then
      echo "FAIL: ${form%%=*} of $size bytes: expected \"$named$expected\", got (status $status): ${out:0:300}"
      failures=$((failures + 1))
    fi
  done
done

# The same checks stop a configure with a release engineer's image or stamp, and
# the installer and checksum an earlier build left in the folder go with it.
for args in "-DQUEV_CLIENT_IMAGE=$work/text.exe|QUEV_CLIENT_IMAGE: client image $work/text.exe: not a Windows program" \
            "-DQUEV_VERSION_STAMP= 1.2.3|quev-setup: version stamp \" 1.2.3\" has white space" \
            "-DQUEV_VERSION_STAMP=$(head -c 70006 /dev/zero | tr '\0' 7)|quev-setup: version stamp is 70006 bytes long, longer than the 65536 bytes (64 KiB) of update-health.txt"; do
  option=${args%%|*}
  shown=${option:0:80}  # (the long stamp is not shown whole)
  # (The build's own quev-pack, newer than its sources: the configure asks it
  # instead of building it again.)
  mkdir -p "$work/build/host"
  cp "$pack" "$work/build/host/quev-pack"
  echo stale >"$work/build/quev-setup.exe"
  (cd "$work/build" && sha256sum quev-setup.exe >quev-setup.exe.sha256)
  out=$(cd "$src" && cmake --preset windows -B "$work/build" "$option" 2>&1)
  status=$?
  for left in quev-setup.exe quev-setup.exe.sha256; do
    [ ! -e "$work/build/$left" ] || { echo "FAIL: configure $shown left $left"; failures=$((failures + 1)); }
  done
  out=$(echo "$out" | tr -s ' \n' '  ')
  if [ $status -eq 0 ] || [[ "$out" != *"${args#*|}"* ]]; then
    echo "FAIL: configure $shown: expected \"${args#*|}\", got (status $status): ${out:0:2000}"
    failures=$((failures + 1))
  fi
  rm -rf "$work/build"
done

echo "$failures failure(s)"
[ $failures -eq 0 ]
