#!/usr/bin/env bash
# The signed build the release tests share. WORK is made afresh; the sources are
# copied into the first tree there and built unsigned (installer and release kit,
# with the sample client as payload); then a throw-away PKI is made and the same
# tree is built signed at one fixed signing time. Each build's artefacts are copied
# aside: the reproducibility test compares its own tree with these copies, while the
# signing test goes on to rebuild the first tree. The logs stay in WORK; the layout
# is release_work_layout's (release-trees.sh).
# Usage: signed_build_setup.sh SOURCE_DIR WORK
set -u
src=$1
work=$2
. "$(dirname "$0")/test-pki.sh"
. "$(dirname "$0")/release-trees.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work" || exit 1
release_work_layout "$work"
copy_sources "$src" "$first_copy" || { fail "the sources could not be copied into $first_copy"; exit 1; }

# save DIR: the first tree's installer, its checksum and its sample client, copied
# into DIR as they lie in the build folder.
save() {
  mkdir -p "$1/clients" &&
    cp -p "$first_build/quev-setup.exe" "$first_build/quev-setup.exe.sha256" "$1/" &&
    cp -p "$first_build/clients/sample-client.exe" "$1/clients/"
}

build_unsigned "$first_copy" "$first_build" "$work/build-unsigned.log" || exit 1
save "$unsigned_saved" || { fail "the unsigned build's files could not be copied aside"; exit 1; }
# and the release kit (a missing one is the reproducibility test's to report)
for kit in "$first_build"/quev-release-kit-*.zip; do
  [ ! -e "$kit" ] || cp -p "$kit" "$unsigned_saved/" || { fail "$kit could not be copied aside"; exit 1; }
done

make_test_pki "$pki" || exit 1
date +%s >"$sign_time_file" || exit 1
build_signed "$first_copy" "$first_build" "$work/build-signed.log" || exit 1
save "$signed_saved" || { fail "the signed build's files could not be copied aside"; exit 1; }

echo "$failures failure(s)"
[ $failures -eq 0 ]
