#!/usr/bin/env bash
# Runs disk_full_tests.exe under wine-run with a small tmpfs for the install
# folder, and unmounts it whatever happens.  Usage: disk_full_test.sh WINE_RUN EXE
# Mounting needs root: for anyone else it exits 77, which ctest counts as skipped.
set -u
wine_run=$1
exe=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "disk_full_test: skipped, mounting a tmpfs needs root" >&2
  exit 77
fi
disk=$(mktemp -d "${TMPDIR:-/tmp}/quev-small-disk.XXXXXX")
cleanup() {
  umount "$disk" 2>/dev/null
  rmdir "$disk"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Room for the previous client, not for the sample client (about 700 KB).
mount -t tmpfs -o size=256k tmpfs "$disk" || { echo "disk_full_test: cannot mount a tmpfs" >&2; exit 1; }
QUEV_SMALL_DISK=$disk "$wine_run" "$exe"
