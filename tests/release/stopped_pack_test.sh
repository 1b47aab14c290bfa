#!/usr/bin/env bash
# A pack stopped half way through the image (the file size limit kills quev-pack
# with SIGXFSZ, as a kill or a full disk would stop it), into the name of an
# earlier, longer installer: that installer is left as it was, and the partial
# file beside it, where the new one was being written, holds no header yet, so
# "quev-pack info" refuses it and so does the installer under Wine, before it
# changes anything; packing again gives the whole installer and no partial file.
# Usage: stopped_pack_test.sh WINE_RUN PACKED_FILE_TESTS QUEV_PACK PROGRAM IMAGE STAMP_FILE INSTALLER
set -u
wine_run=$1 tests=$2 pack=$3 program=$4 image=$5 stamp=$6 installer=$7
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-stopped.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stopped=$work/quev-setup.exe
partial=$stopped.quev-pack-partial
{ cat "$installer"; head -c 100000 /dev/urandom; } >"$stopped"
cp "$stopped" "$work/earlier.exe"
limit_kb=$(( ($(stat -c %s "$program") + 217 + 5 + $(stat -c %s "$image") / 2) / 1024 ))
# (the outer subshell reports the signal, to nowhere)
( (ulimit -f "$limit_kb"; exec "$pack" pack --program "$program" --image "$image" --stamp 9.9.9 --output "$stopped")
  exit $? ) 2>/dev/null
status=$?
[ $status -gt 128 ] || fail "the pack was not stopped by the file size limit (status $status)"
cmp -s "$stopped" "$work/earlier.exe" || fail "the stopped pack changed the earlier installer"
[ -f "$partial" ] && [ "$(stat -c %s "$partial")" -gt $((limit_kb * 1024 / 2)) ] \
  || fail "the pack stopped before the image"

out=$("$pack" info "$partial" 2>&1) && fail "info accepted the file of a pack stopped half way: $out"
[[ "$out" == *"no payload header at byte $(stat -c %s "$program")"* ]] || fail "stopped pack: unexpected message: $out"
cp "$partial" "$work/left.exe"
QUEV_STOPPED_INSTALLER=$work/left.exe "$wine_run" "$tests" --gtest_filter='StoppedPack.*' \
  || fail "the installer did not refuse the file of a pack stopped half way"

"$pack" pack --program "$program" --image "$image" --stamp-file "$stamp" --output "$stopped" \
  && cmp -s "$stopped" "$installer" || fail "packing again after a stopped pack does not give the installer"
[ ! -e "$partial" ] || fail "packing again left the partial file of the stopped pack"

echo "$failures failure(s)"
[ $failures -eq 0 ]
