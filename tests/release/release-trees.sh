# Sourced by the release tests and their shared setups. A tree is a copy of the
# sources and a build folder of its own; the setups (signed_build_setup.sh) build two
# trees in a shared work folder, and the tests read what they left there.

# release_work_layout WORK: the shared work folder's parts, as variables.
#   first_copy, first_build    the first tree (the preset's own build folder, inside the copy)
#   second_copy, second_build  the second tree (its build folder outside the copy)
#   pki                        the throw-away PKI (make_test_pki) both signed builds use
#   sign_time_file             the one signing time both signed builds use
#   unsigned_saved             the first tree's unsigned quev-setup.exe, its .sha256, the
#                              release kit zip and clients/sample-client.exe, copied aside
#   signed_saved               the same of its signed build (no kit: that build makes none;
#                              its client is the signed one, signed_client_of)
#   second_unsigned_saved, second_signed_saved   the same of the second tree
# The setups' logs are WORK/*.log.
release_work_layout() {
  first_copy=$1/one/quev
  first_build=$first_copy/build/windows
  second_copy=$1/a/second/place/src
  second_build=$1/elsewhere/out
  pki=$1/pki
  sign_time_file=$1/sign-time
  unsigned_saved=$1/unsigned
  signed_saved=$1/signed
  second_unsigned_saved=$1/second-unsigned
  second_signed_saved=$1/second-signed
}

# copy_sources SOURCE_DIR COPY: the sources without the build folders, .git and the
# benchmark output.
copy_sources() {
  mkdir -p "$2" &&
    tar -C "$1" --exclude=./build --exclude=./.git --exclude=./bench/out -cf - . | tar -C "$2" -xf -
}

# configure_and_build COPY DIR LOG TARGETS [CMAKE-ARGS...]: configures the copy into
# DIR with the preset and the arguments, and builds the targets; all output to LOG.
configure_and_build() {
  local copy=$1 dir=$2 log=$3 targets=$4
  shift 4
  (cd "$copy" && cmake --preset windows -B "$dir" "$@" && cmake --build "$dir" --target $targets) >"$log" 2>&1
}

# build_tree LABEL COPY DIR LOG TARGETS [CMAKE-ARGS...]: configure_and_build, and on
# failure says so (the caller's fail) with the end of the log, and returns 1.
build_tree() {
  local label=$1 dir=$3 log=$4
  shift
  configure_and_build "$@" && return 0
  fail "$label build in $dir:"
  tail -n 30 "$log"
  return 1
}

# build_unsigned COPY DIR LOG [CMAKE-ARGS...]: the installer and the release kit.
build_unsigned() {
  local copy=$1 dir=$2 log=$3
  shift 3
  build_tree unsigned "$copy" "$dir" "$log" "quev-setup release-kit" "$@"
}

# sign_client IN OUT: the client image signed as a release signs it, with the
# shared PKI at the shared signing time (so both trees sign it alike).
sign_client() {
  mkdir -p "$(dirname "$2")" &&
    osslsigncode sign -pkcs12 "$pki/sign.p12" -readpass "$pki/password.txt" -h sha256 \
      -time "$(cat "$sign_time_file")" -in "$1" -out "$2.part" >/dev/null &&
    mv "$2.part" "$2"
}

# signed_client_of DIR: where build_signed puts the tree's signed sample client.
signed_client_of() { echo "$1/signed-client/sample-client.exe"; }

# build_signed COPY DIR LOG [CMAKE-ARGS...]: the unsigned tree reconfigured to sign
# with the shared PKI at the shared signing time (the reconfigure signs it), the
# installer built. A signed build carries a given, signed client: the tree's own
# sample client, built by its unsigned build and signed with the same PKI.
build_signed() {
  local copy=$1 dir=$2 log=$3
  shift 3
  sign_client "$dir/clients/sample-client.exe" "$(signed_client_of "$dir")" \
    || { fail "the sample client of $dir could not be signed"; return 1; }
  build_tree signed "$copy" "$dir" "$log" quev-setup -DQUEV_SIGN_PKCS12="$pki/sign.p12" \
    -DQUEV_SIGN_PASSWORD_FILE="$pki/password.txt" -DQUEV_SIGN_TIME="$(cat "$sign_time_file")" \
    -DQUEV_CLIENT_IMAGE="$(signed_client_of "$dir")" "$@"
}
