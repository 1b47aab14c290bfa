#!/bin/sh
# The build machine's quev-pack cannot run a Windows client: check-client says
# so (status 1) and names the Windows tool; a wrong command line is still status 2.
pack=$1
out=$("$pack" check-client --image client.exe --stamp 1.2.3 2>&1); status=$?
[ $status -eq 1 ] || { echo "status $status, expected 1: $out"; exit 1; }
case $out in
  "quev-pack: check-client runs the client, so it needs Windows or Wine: run quev-pack.exe check-client there"*) ;;
  *) echo "unexpected: $out"; exit 1 ;;
esac
"$pack" check-client --stamp 1.2.3 >/dev/null 2>&1; status=$?
[ $status -eq 2 ] || { echo "without --image: status $status, expected 2"; exit 1; }
echo ok
