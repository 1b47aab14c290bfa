#!/usr/bin/env bash
# The builds the release tests share, made by three ctest setups (all in WORK; the
# layout is release_work_layout's, release-trees.sh):
#   pki     WORK made afresh, a throw-away PKI and one fixed signing time, which
#           both signed builds use;
#   first   the sources copied into the first tree (the preset's own build folder
#           inside the copy) and built unsigned (installer and release kit, with the
#           sample client as payload), then signed;
#   second  the same in the second tree, in other source and build folders.
# The two trees build at the same time. Each build's artefacts are copied aside:
# the reproducibility test compares the two trees' copies, while the signing test
# goes on to rebuild the first tree. The logs stay in WORK.
# Usage: signed_build_setup.sh pki|first|second SOURCE_DIR WORK
set -u
mode=$1
src=$2
work=$3
. "$(dirname "$0")/test-pki.sh"
. "$(dirname "$0")/release-trees.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
release_work_layout "$work"

if [ "$mode" = pki ]; then
  rm -rf "$work" && mkdir -p "$work" || exit 1
  make_test_pki "$pki" || exit 1
  date +%s >"$sign_time_file" || exit 1
  exit 0
fi
if [ ! -f "$sign_time_file" ] || [ ! -f "$pki/sign.p12" ]; then
  fail "no PKI in $work: the setup Release.TestPki has not run, or failed"
  exit 1
fi
case $mode in
  first) copy=$first_copy build=$first_build unsigned=$unsigned_saved signed=$signed_saved ;;
  second) copy=$second_copy build=$second_build unsigned=$second_unsigned_saved signed=$second_signed_saved ;;
  *) echo "usage: $0 pki|first|second SOURCE_DIR WORK" >&2; exit 2 ;;
esac
rm -rf "$copy" "$build" "$unsigned" "$signed"
copy_sources "$src" "$copy" || { fail "the sources could not be copied into $copy"; exit 1; }

# save DIR: the tree's installer, its checksum and its sample client, copied into
# DIR as they lie in the build folder.
save() {
  mkdir -p "$1/clients" &&
    cp -p "$build/quev-setup.exe" "$build/quev-setup.exe.sha256" "$1/" &&
    cp -p "$build/clients/sample-client.exe" "$1/clients/"
}

build_unsigned "$copy" "$build" "$work/build-$mode-unsigned.log" || exit 1
save "$unsigned" || { fail "the unsigned build's files could not be copied aside"; exit 1; }
# and the release kit (a missing one is the reproducibility test's to report)
for kit in "$build"/quev-release-kit-*.zip; do
  [ ! -e "$kit" ] || cp -p "$kit" "$unsigned/" || { fail "$kit could not be copied aside"; exit 1; }
done

build_signed "$copy" "$build" "$work/build-$mode-signed.log" || exit 1
save "$signed" && cp -p "$(signed_client_of "$build")" "$signed/clients/" \
  || { fail "the signed build's files could not be copied aside"; exit 1; }

echo "$failures failure(s)"
[ $failures -eq 0 ]
