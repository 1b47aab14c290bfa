#!/usr/bin/env bash
# Two clean builds of the same sources, copied to two different folders and each
# built in a folder of its own with the sample client as payload, give the same
# quev-setup.exe and quev-setup.exe.sha256: unsigned, and signed with a
# throw-away certificate at a fixed signing time; the unsigned builds also give
# the same release kit zip. Builds only the installer and the kit.
# Usage: reproducible_test.sh SOURCE_DIR
set -u
src=$1
. "$(dirname "$0")/test-pki.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# source copy | build folder (the first is the preset's own, inside the copy)
trees=("$work/one/quev|$work/one/quev/build/windows"
       "$work/a/second/place/src|$work/elsewhere/out")
for tree in "${trees[@]}"; do
  mkdir -p "${tree%%|*}"
  tar -C "$src" --exclude=./build --exclude=./.git --exclude=./bench/out -cf - . | tar -C "${tree%%|*}" -xf -
done

# build LABEL TARGETS [CMAKE-ARGS...]: configures and builds the targets in every
# tree; @BUILD@ in an argument is the tree's build folder.
build() {
  local label=$1 targets=$2 n copy dir log
  shift 2
  for n in "${!trees[@]}"; do
    copy=${trees[n]%%|*} dir=${trees[n]#*|} log=$work/build-$label-$n.log
    if ! (cd "$copy" && cmake --preset windows -B "$dir" "${@//@BUILD@/$dir}" && cmake --build "$dir" --target $targets) \
        >"$log" 2>&1; then
      fail "$label build in $dir:"
      tail -n 30 "$log"
      return 1
    fi
  done
}

# compare LABEL: the installers and their checksums of both trees are the same.
compare() {
  local label=$1 a=${trees[0]#*|} b=${trees[1]#*|}
  if ! cmp -s "$a/quev-setup.exe" "$b/quev-setup.exe"; then
    fail "$label: the two quev-setup.exe differ in $(cmp -l "$a/quev-setup.exe" "$b/quev-setup.exe" | wc -l) byte(s)," \
         "first (offset, octal values): $(cmp -l "$a/quev-setup.exe" "$b/quev-setup.exe" | head -n 5 | tr -s ' \n' ' ')"
    cmp -s "$a/clients/sample-client.exe" "$b/clients/sample-client.exe" || echo "  (the sample clients differ too)"
  fi
  cmp -s "$a/quev-setup.exe.sha256" "$b/quev-setup.exe.sha256" || fail "$label: the checksum files differ"
  (cd "$a" && sha256sum --check --status quev-setup.exe.sha256) || fail "$label: quev-setup.exe.sha256 does not match"
  [ "$(pe_time_stamp "$a/quev-setup.exe")" = 0 ] || fail "$label: the PE header has a time stamp"
}

if build unsigned "quev-setup release-kit"; then
  compare unsigned
  [ "$(pe_certificate_table_size "${trees[0]#*|}/quev-setup.exe")" = 0 ] || fail "an unsigned build has a certificate table"
  kits=("${trees[0]#*|}"/quev-release-kit-*.zip "${trees[1]#*|}"/quev-release-kit-*.zip)
  if [ ! -f "${kits[0]}" ] || [ ! -f "${kits[1]}" ]; then
    fail "no release kit: ${kits[*]}"
  elif ! cmp -s "${kits[0]}" "${kits[1]}"; then
    fail "the two release kits differ"
    for kit in "${kits[@]}"; do unzip -v "$kit"; done
  fi
fi

# The same trees signed, at one fixed signing time: the reconfigure signs them.
make_test_pki "$work/pki" || exit 1
# (a signed build carries a given client: each tree's own sample client, built above)
if build signed quev-setup -DQUEV_SIGN_PKCS12="$work/pki/sign.p12" -DQUEV_SIGN_PASSWORD_FILE="$work/pki/password.txt" \
    -DQUEV_SIGN_TIME="$(date +%s)" -DQUEV_CLIENT_IMAGE=@BUILD@/clients/sample-client.exe; then
  compare signed
  [ "$(pe_certificate_table_size "${trees[0]#*|}/quev-setup.exe")" != 0 ] || fail "the signed build has no certificate table"
fi

echo "$failures failure(s)"
[ $failures -eq 0 ]
