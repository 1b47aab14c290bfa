#!/usr/bin/env bash
# Runs short_read_tests.exe under wine-run with a copy of the installer in a
# folder of its own, and cuts that copy in half (inside the client image: the
# program is a small part of the file) while the installer waits in its stand-in
# taskkill; then lets it go on.  Usage: short_read_test.sh WINE_RUN EXE INSTALLER
set -u
wine_run=$1
exe=$2
installer=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/quev-short-read.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp "$installer" "$dir/quev-setup.exe"
half=$(( $(stat -c %s "$dir/quev-setup.exe") / 2 ))
QUEV_SHORT_READ_DIR=$dir "$wine_run" "$exe" &
pid=$!
# The gate stands open after a minute on its own; the test then fails.
for _ in $(seq 1200); do
  [ -e "$dir/gate.waiting" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -e "$dir/gate.waiting" ]; then
  truncate -s "$half" "$dir/quev-setup.exe"
  touch "$dir/gate.open"
fi
wait "$pid"
rc=$?
pid=
exit $rc
