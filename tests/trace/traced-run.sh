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
QUEV_TRACE_LOG=$log "$wine_run" "$@" 2>>"$log"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- standard error apart from the trace ($(wc -l <"$log") lines in all):"
  grep -av -e ':Call ' -e ':Ret  ' -e ':trace:' -e ':Starting thread proc ' "$log" | tail -n 40
fi
exit $rc
