#!/usr/bin/env bash
# quev-pack on the build machine: packing the same inputs twice gives the same
# bytes (those of the build's installer), a program with bytes after its last
# section or a missing input is refused without leaving an output, and "info"
# tells a whole installer from a cut one.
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

{ cat "$program"; printf 'symbols'; } >"$work/trailing.exe"
out=$("$pack" pack "$work/trailing.exe" "$image" "$stamp" "$work/c.exe" 2>&1) && fail "a program with trailing bytes was packed"
[[ "$out" == *"but its last section ends at"* ]] || fail "trailing bytes: unexpected message: $out"
"$pack" pack "$program" "$work/absent.exe" "$stamp" "$work/c.exe" 2>/dev/null && fail "a missing image was packed"
[ ! -e "$work/c.exe" ] || fail "a refused pack left a file behind"

out=$("$pack" info "$installer") || fail "info refused the installer: $out"
[[ "$out" == *"stamp    bytes "*": \"$(cat "$stamp")\""* ]] || fail "info does not show the stamp: $out"
head -c $(( $(stat -c %s "$installer") - 1 )) "$installer" >"$work/cut.exe"
out=$("$pack" info "$work/cut.exe" 2>&1) && fail "info accepted a cut installer"
[[ "$out" == *"incomplete, 1 bytes missing"* ]] || fail "cut installer: unexpected message: $out"
"$pack" info "$program" >/dev/null 2>&1 && fail "info found a payload in the bare program"

echo "$failures failure(s)"
[ $failures -eq 0 ]
