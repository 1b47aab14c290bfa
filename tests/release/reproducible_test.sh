#!/usr/bin/env bash
# Two clean builds of the same sources, copied to two different folders and each
# built in a folder of its own with the sample client as payload, give the same
# quev-setup.exe and quev-setup.exe.sha256: unsigned, and signed with a
# throw-away certificate at a fixed signing time; the unsigned builds also give
# the same release kit zip. The two trees are the shared setups' (WORK, made by
# signed_build_setup.sh first and second), read from the copies they saved, since
# the signing test rebuilds the first tree meanwhile.
# Usage: reproducible_test.sh WORK
set -u
. "$(dirname "$0")/test-pki.sh"
. "$(dirname "$0")/release-trees.sh"
release_work_layout "$1"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for saved in "$unsigned_saved" "$signed_saved" "$second_unsigned_saved" "$second_signed_saved"; do
  if [ ! -f "$saved/quev-setup.exe" ]; then
    fail "no build in $saved: the setups Release.SignedBuild and Release.SecondTree have not run, or failed"
    exit 1
  fi
done

# compare LABEL FIRST SECOND: the installers and their checksums of the first tree
# and the second (the setups' copies) are the same.
compare() {
  local label=$1 a=$2 b=$3
  if ! cmp -s "$a/quev-setup.exe" "$b/quev-setup.exe"; then
    fail "$label: the two quev-setup.exe differ in $(cmp -l "$a/quev-setup.exe" "$b/quev-setup.exe" | wc -l) byte(s)," \
         "first (offset, octal values): $(cmp -l "$a/quev-setup.exe" "$b/quev-setup.exe" | head -n 5 | tr -s ' \n' ' ')"
    cmp -s "$a/clients/sample-client.exe" "$b/clients/sample-client.exe" || echo "  (the sample clients differ too)"
  fi
  cmp -s "$a/quev-setup.exe.sha256" "$b/quev-setup.exe.sha256" || fail "$label: the checksum files differ"
  (cd "$a" && sha256sum --check --status quev-setup.exe.sha256) || fail "$label: quev-setup.exe.sha256 does not match"
  [ "$(pe_time_stamp "$a/quev-setup.exe")" = 0 ] || fail "$label: the PE header has a time stamp"
}

compare unsigned "$unsigned_saved" "$second_unsigned_saved"
[ "$(pe_certificate_table_size "$unsigned_saved/quev-setup.exe")" = 0 ] || fail "an unsigned build has a certificate table"
kits=("$unsigned_saved"/quev-release-kit-*.zip "$second_unsigned_saved"/quev-release-kit-*.zip)
if [ ! -f "${kits[0]}" ] || [ ! -f "${kits[1]}" ]; then
  fail "no release kit: ${kits[*]}"
elif ! cmp -s "${kits[0]}" "${kits[1]}"; then
  fail "the two release kits differ"
  for kit in "${kits[@]}"; do unzip -v "$kit"; done
fi

compare signed "$signed_saved" "$second_signed_saved"
[ "$(pe_certificate_table_size "$signed_saved/quev-setup.exe")" != 0 ] || fail "the signed build has no certificate table"

echo "$failures failure(s)"
[ $failures -eq 0 ]
