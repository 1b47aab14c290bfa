#!/usr/bin/env bash
# Runs disk_full_tests.exe under wine-run with two small tmpfs for the install
# folder, and unmounts them whatever happens.  Usage: disk_full_test.sh WINE_RUN EXE
# Mounting needs root: for anyone else it exits 77, which ctest counts as skipped.
set -u
wine_run=$1
exe=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "disk_full_test: skipped, mounting a tmpfs needs root" >&2
  exit 77
fi
disk=$(mktemp -d "${TMPDIR:-/tmp}/quev-small-disk.XXXXXX")
two=$(mktemp -d "${TMPDIR:-/tmp}/quev-two-clients.XXXXXX")
cleanup() {
  umount "$disk" 2>/dev/null
  umount "$two" 2>/dev/null
  rmdir "$disk" "$two"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Room for the previous client, not for the sample client (about 850 KB).
mount -t tmpfs -o size=256k tmpfs "$disk" || { echo "disk_full_test: cannot mount a tmpfs" >&2; exit 1; }
# Room for about two and a half sample clients.
mount -t tmpfs -o size=2200k tmpfs "$two" || { echo "disk_full_test: cannot mount a tmpfs" >&2; exit 1; }
QUEV_SMALL_DISK=$disk QUEV_TWO_CLIENT_DISK=$two "$wine_run" "$exe"
