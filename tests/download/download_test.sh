#!/usr/bin/env bash
# The download tests under Wine beside nginx and the fault proxy (served.sh),
# with the links the tests need made from the Unix side first, where Wine cannot
# make them: a download folder that is a link to another folder, and a partial
# file that is a link to a file elsewhere.
#   download_test.sh WINE_RUN PROGRAM FAULT_PROXY [PROGRAM ARGS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = --inside ]; then
  shift
  s=$QUEV_TEST_SERVED
  mkdir -p "$s/elsewhere" "$s/linked-folder/MireloCloud/QuevClient" "$s/linked-partial/MireloCloud/QuevClient/downloads"
  printf keep >"$s/elsewhere/target.txt"
  ln -s "$s/elsewhere" "$s/linked-folder/MireloCloud/QuevClient/downloads"
  ln -s "$s/elsewhere/target.txt" \
    "$s/linked-partial/MireloCloud/QuevClient/downloads/$QUEV_TEST_RELEASE_SHA256.partial"
  exec "$@"
fi
wine_run=$1 program=$2 proxy=$3
shift 3
exec "$here/served.sh" "$proxy" -- "$0" --inside "$wine_run" "$program" "$@"
