#!/usr/bin/env bash
# Two clean builds of the same sources, copied to two different folders and each
# built in a folder of its own with the sample client as payload, give the same
# quev-setup.exe and quev-setup.exe.sha256: unsigned, and signed with a
# throw-away certificate at a fixed signing time; the unsigned builds also give
# the same release kit zip. The first tree is the shared setup's (WORK, made by
# signed_build_setup.sh), read from the copies it saved, since the signing test
# rebuilds that tree meanwhile; this test builds the second tree only, in other
# source and build folders, with the setup's PKI and signing time. Builds only the
# installer and the kit.
# Usage: reproducible_test.sh SOURCE_DIR WORK
set -u
src=$1
. "$(dirname "$0")/test-pki.sh"
. "$(dirname "$0")/release-trees.sh"
release_work_layout "$2"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
if [ ! -f "$unsigned_saved/quev-setup.exe" ] || [ ! -f "$signed_saved/quev-setup.exe" ]; then
  fail "no first tree's builds in $2: the setup Release.SignedBuild has not run, or failed"
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

# the second tree: the source copy and its build folder, outside it
copy=$work/a/second/place/src
dir=$work/elsewhere/out
copy_sources "$src" "$copy" || { fail "the sources could not be copied into $copy"; exit 1; }

# compare LABEL FIRST: the installers and their checksums of the first tree (the
# setup's copies in FIRST) and the second are the same.
compare() {
  local label=$1 a=$2 b=$dir
  if ! cmp -s "$a/quev-setup.exe" "$b/quev-setup.exe"; then
    fail "$label: the two quev-setup.exe differ in $(cmp -l "$a/quev-setup.exe" "$b/quev-setup.exe" | wc -l) byte(s)," \
         "first (offset, octal values): $(cmp -l "$a/quev-setup.exe" "$b/quev-setup.exe" | head -n 5 | tr -s ' \n' ' ')"
    cmp -s "$a/clients/sample-client.exe" "$b/clients/sample-client.exe" || echo "  (the sample clients differ too)"
  fi
  cmp -s "$a/quev-setup.exe.sha256" "$b/quev-setup.exe.sha256" || fail "$label: the checksum files differ"
  (cd "$a" && sha256sum --check --status quev-setup.exe.sha256) || fail "$label: quev-setup.exe.sha256 does not match"
  [ "$(pe_time_stamp "$a/quev-setup.exe")" = 0 ] || fail "$label: the PE header has a time stamp"
}

if build_unsigned "$copy" "$dir" "$work/build-unsigned.log"; then
  compare unsigned "$unsigned_saved"
  [ "$(pe_certificate_table_size "$unsigned_saved/quev-setup.exe")" = 0 ] || fail "an unsigned build has a certificate table"
  kits=("$unsigned_saved"/quev-release-kit-*.zip "$dir"/quev-release-kit-*.zip)
  if [ ! -f "${kits[0]}" ] || [ ! -f "${kits[1]}" ]; then
    fail "no release kit: ${kits[*]}"
  elif ! cmp -s "${kits[0]}" "${kits[1]}"; then
    fail "the two release kits differ"
    for kit in "${kits[@]}"; do unzip -v "$kit"; done
  fi
fi

# The same tree signed, with the setup's PKI at its signing time.
if build_signed "$copy" "$dir" "$work/build-signed.log"; then
  compare signed "$signed_saved"
  [ "$(pe_certificate_table_size "$signed_saved/quev-setup.exe")" != 0 ] || fail "the signed build has no certificate table"
fi

echo "$failures failure(s)"
[ $failures -eq 0 ]
