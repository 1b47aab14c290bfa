#!/usr/bin/env bash
# A pack stopped half way through the image (the file size limit kills quev-pack
# with SIGXFSZ, as a kill or a full disk would stop it), over an earlier, longer
# installer: neither the old header nor the new one is found in what is left, so
# "quev-pack info" refuses the file and so does the installer under Wine, before
# it changes anything; packing again gives the whole installer.
# Usage: stopped_pack_test.sh WINE_RUN PACKED_FILE_TESTS QUEV_PACK PROGRAM IMAGE STAMP_FILE INSTALLER
set -u
wine_run=$1 tests=$2 pack=$3 program=$4 image=$5 stamp=$6 installer=$7
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-stopped.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stopped=$work/quev-setup.exe
{ cat "$installer"; head -c 100000 /dev/urandom; } >"$stopped"
limit_kb=$(( ($(stat -c %s "$program") + 217 + 5 + $(stat -c %s "$image") / 2) / 1024 ))
# (the outer subshell reports the signal, to nowhere)
( (ulimit -f "$limit_kb"; exec "$pack" pack --program "$program" --image "$image" --stamp 9.9.9 --output "$stopped")
  exit $? ) 2>/dev/null
status=$?
[ $status -gt 128 ] || fail "the pack was not stopped by the file size limit (status $status)"
[ "$(stat -c %s "$stopped")" -gt $((limit_kb * 1024 / 2)) ] || fail "the pack stopped before the image"

out=$("$pack" info "$stopped" 2>&1) && fail "info accepted the file of a pack stopped half way: $out"
[[ "$out" == *"no payload header at byte $(stat -c %s "$program")"* ]] || fail "stopped pack: unexpected message: $out"
QUEV_STOPPED_INSTALLER=$stopped "$wine_run" "$tests" --gtest_filter='StoppedPack.*' \
  || fail "the installer did not refuse the file of a pack stopped half way"

"$pack" pack --program "$program" --image "$image" --stamp-file "$stamp" --output "$stopped" \
  && cmp -s "$stopped" "$installer" || fail "packing again over a stopped pack does not give the installer"

echo "$failures failure(s)"
[ $failures -eq 0 ]
