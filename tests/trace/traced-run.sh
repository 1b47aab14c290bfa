#!/usr/bin/env bash
# Runs a Windows test program through the Wine emulator with its Unix standard
# error (where Wine writes the relay trace of the programs it starts) sent into a
# temp file, named to the program in QUEV_TRACE_LOG. On failure the lines that are
# not trace lines are shown, so Wine's own complaints are not lost.
# Usage: traced-run.sh <wine-run> <program.exe> [arguments...]
set -u
wine_run=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/quev-trace.XXXXXX")
trap 'rm -f "$log"' EXIT
# An X protocol error that ends a Wine process fails the run for a reason of
# Wine's and the X server's (wine-run explains): such a run is made once more
# with an empty trace, here rather than in wine-run, so the test reads one run.
run() {
  : >"$log"
  QUEV_TRACE_LOG=$log QUEV_WINE_NO_RETRY=1 "$wine_run" "$@" 2>>"$log"
}
run "$@"
rc=$?
if [ "$rc" -ne 0 ] && grep -aq -F 'X Error of failed request' "$log"; then
  grep -a -A4 -F 'X Error of failed request' "$log" | head -n 5
  echo "traced-run: a Wine process ended on the X protocol error above, not on anything of the program's:" \
    "running it once more with a fresh trace"
  run "$@"
  rc=$?
fi
if [ "$rc" -ne 0 ]; then
  echo "--- standard error apart from the trace ($(wc -l <"$log") lines in all):"
  grep -av -e ':Call ' -e ':Ret  ' -e ':trace:' -e ':Starting thread proc ' "$log" | tail -n 40
fi
exit $rc
