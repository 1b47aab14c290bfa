#!/usr/bin/env bash
# The release kit on its own: unpacked into an empty folder, its checksums hold;
# its Linux quev-pack alone (no compiler, no CMake) packs a test client into the
# same bytes as the CMake build's installer for that client and stamp, and so
# does its quev-pack.exe under Wine, into a folder with a long, non-ASCII name;
# quev-pack.exe answers every check, info and extract as the Linux build does;
# the installer packed with the kit installs under Wine. The kit's program that
# never starts PowerShell, packed by the kit's quev-pack with the sample client,
# gives the build's installer of that program and that client, and under Wine's
# relay trace it installs, starts no PowerShell and writes both links itself.
# The client library's files build a client with the README's lines. The kit's
# quev-pack writes a release feed that openssl and quev-pack.exe verify.
# Usage: kit_test.sh KIT_ZIP WINE_RUN PACKED_FILE_TESTS CLIENT STAMP INSTALLER
#                    SAMPLE_CLIENT OWN_INSTALLER OWN_TRACE_TESTS TRACED_RUN
#   OWN_INSTALLER    the build's installer of quev-setup-program-own with SAMPLE_CLIENT, stamp 0.8.156
#   OWN_TRACE_TESTS  tests/trace's own_shortcuts_trace_tests, run through TRACED_RUN (traced-run.sh)
set -u
zip=$1 wine_run=$2 tests=$3 client=$4 stamp=$5 installer=$6 sample=$7 own_installer=$8 own_tests=$9
traced_run=${10}
work=$(mktemp -d "${TMPDIR:-/tmp}/quev-kit.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/kit"
unzip -q "$zip" -d "$work/kit" || { fail "the kit does not unpack"; exit 1; }
kit=$(echo "$work"/kit/quev-release-kit-*)
[ "$(cd "$kit" && ls | tr '\n' ' ')" = "README.txt SHA256SUMS client quev-pack quev-pack.exe quev-setup-program-own.exe quev-setup-program.exe " ] \
  || fail "the kit holds: $(ls -R "$work/kit" | tr '\n' ' ')"
[ "$(cd "$kit/client" && ls | tr '\n' ' ')" = "example_client.cpp failedupdate.h privatefolder.h quev_checks.cpp quev_checks.h quev_client.h quev_common.cpp quev_common.h quev_download.cpp quev_download.h quev_feed.cpp quev_feed.h quev_handover.cpp quev_handover.h quev_start.cpp quev_start.h quev_win.h sha256.cpp sha256.h sysmessage.h whitespace.h " ] \
  || fail "the kit's client folder holds: $(ls "$kit/client" | tr '\n' ' ')"
(cd "$kit" && sha256sum --check --status SHA256SUMS) || fail "the kit's SHA256SUMS do not match"
others=$(cd "$kit" && find . -type f ! -name SHA256SUMS | wc -l)
[ "$(wc -l <"$kit/SHA256SUMS")" = "$others" ] || fail "SHA256SUMS does not cover the other $others files"
[ "$("$kit/quev-pack" --version)" = "quev-pack $(basename "$kit" | sed 's/^quev-release-kit-//')" ] \
  || fail "quev-pack --version does not give the kit's version"

# Linux: the kit's packer and program only.
mkdir "$work/linux"
env -i PATH=/usr/bin:/bin "$kit/quev-pack" pack --program "$kit/quev-setup-program.exe" --image "$client" \
  --stamp "$stamp" --output "$work/linux/quev-setup.exe" || fail "the kit's quev-pack refused to pack"
cmp -s "$work/linux/quev-setup.exe" "$installer" || fail "the kit's installer differs from the build's"
# and the program that never starts PowerShell, with the sample client.
mkdir "$work/own"
env -i PATH=/usr/bin:/bin "$kit/quev-pack" pack --program "$kit/quev-setup-program-own.exe" --image "$sample" \
  --stamp 0.8.156 --output "$work/own/quev-setup.exe" || fail "the kit's quev-pack refused the own-shortcuts program"
cmp -s "$work/own/quev-setup.exe" "$own_installer" || fail "the kit's own-shortcuts installer differs from the build's"

# Windows: one pack into a long folder name with Chinese letters and a blank,
# from the wide command line.
long="$work/发布 目录"/$(printf 'a%.0s' {1..120})/$(printf 'b%.0s' {1..120})
mkdir -p "$long"
"$wine_run" "$kit/quev-pack.exe" pack --program "$kit/quev-setup-program.exe" --image "$client" --stamp "$stamp" \
  --output "$long/quev-setup.exe" || fail "quev-pack.exe refused to pack"
cmp -s "$long/quev-setup.exe" "$installer" || fail "quev-pack.exe's installer differs from the build's"

# The same answers from both builds: each case run natively and, all in one Wine
# run, by quev-pack.exe from a batch file (Unix paths reach it through drive Z:).
printf 'text, not a program, long enough to hold a header ...................\n' >"$work/text.exe"
{ cat "$kit/quev-setup-program.exe"; printf 'symbols'; } >"$work/trailing.exe"
head -c 1000 "$installer" >"$work/cut.exe"
i=0
for s in "" '0.8.156\n' ' 0.8.156' '0.8.156\xc2\xa0' '\xe2\x80\xa80.8' "$stamp"; do
  printf "$s" >"$work/stamp-$i.txt"
  i=$((i + 1))
done
cases=(
  "check --image $client --stamp-file $work/stamp-5.txt"
  "check --image $work/absent.exe"
  "check --image $work"
  "check --image $work/text.exe"
  "check --image $kit/quev-pack"
  "check --stamp-file $work/stamp-0.txt"
  "check --stamp-file $work/stamp-1.txt"
  "check --stamp-file $work/stamp-2.txt"
  "check --stamp-file $work/stamp-3.txt"
  "check --stamp-file $work/stamp-4.txt"
  "check --stamp-file $work/absent.txt"
  "pack --program $installer --image $client --stamp 1.0 --output $work/refused.exe"
  "pack --program $work/trailing.exe --image $client --stamp 1.0 --output $work/refused.exe"
  "pack --program $kit/quev-setup-program.exe --image $client --stamp-file $work/stamp-2.txt --output $work/refused.exe"
  "info $installer"
  "info $work/own/quev-setup.exe"
  "check --image $client --require-signed-client"
  "info $work/cut.exe"
  "info $kit/quev-setup-program.exe"
  "extract $installer --output $work/client-WHO.exe"
  "extract $work/cut.exe --output $work/refused.exe"
  "check --image $client --colour"
  "frobnicate"
)
winpath() { printf 'Z:%s' "${1//\//\\}"; }
mkdir "$work/out"
{
  printf '@echo off\r\n'
  for n in "${!cases[@]}"; do
    printf '"%s" %s >"%s" 2>&1\r\n' "$(winpath "$kit/quev-pack.exe")" "${cases[n]//WHO/windows}" \
      "$(winpath "$work/out/$n.windows")"
    printf 'echo status %%ERRORLEVEL%% >"%s"\r\n' "$(winpath "$work/out/$n.windows-status")"
  done
  printf 'exit /b 0\r\n'
} >"$work/cases.bat"
"$wine_run" cmd.exe /c "$(winpath "$work/cases.bat")" || fail "the batch of cases did not run under Wine"
for n in "${!cases[@]}"; do
  read -r -a argv <<<"${cases[n]//WHO/linux}"
  "$kit/quev-pack" "${argv[@]}" >"$work/out/$n.linux" 2>&1
  echo $? >"$work/out/$n.linux-status"
  linux=$(cat "$work/out/$n.linux") windows=$(tr -d '\r' <"$work/out/$n.windows" 2>/dev/null)
  linux_status=$(cat "$work/out/$n.linux-status") windows_status=$(tr -d '\r' <"$work/out/$n.windows-status" 2>/dev/null | awk '{ print $2 }')
  [ "$linux_status" = "$windows_status" ] \
    || fail "quev-pack ${cases[n]}: status $linux_status on Linux, ${windows_status:-none} under Wine"
  [ "$linux" = "$windows" ] || fail "quev-pack ${cases[n]}: Linux said [$linux], Windows said [$windows]"
  [ -e "$work/refused.exe" ] && fail "quev-pack ${cases[n]}: a refused command left a file" && rm -f "$work/refused.exe"
done
cmp -s "$work/client-linux.exe" "$client" || fail "the Linux extract differs from the client"
cmp -s "$work/client-windows.exe" "$client" || fail "the Windows extract differs from the client"

# The release feed with the kit alone: its quev-pack makes a key and a feed of
# the kit's installer that openssl verifies, and quev-pack.exe verifies it with
# the pin.
mkdir "$work/feed-keys" "$work/feed"
env -i PATH=/usr/bin:/bin "$kit/quev-pack" feed keygen "$work/feed-keys/feed-key.pem" >/dev/null \
  || fail "the kit's quev-pack made no key"
env -i PATH=/usr/bin:/bin "$kit/quev-pack" feed add "$work/feed" "$work/linux/quev-setup.exe" --channel stable \
  --key "$work/feed-keys/feed-key.pem" --rollout '10%,100%@+1d' >/dev/null || fail "the kit's quev-pack wrote no feed"
openssl dgst -sha256 -verify "$work/feed-keys/feed-key.pub.pem" -signature "$work/feed/stable.json.sig" \
  "$work/feed/stable.json" >/dev/null || fail "openssl does not verify the kit's feed"
"$wine_run" "$kit/quev-pack.exe" feed verify "$(winpath "$work/feed")" \
  --public-key "$(winpath "$work/feed-keys/feed-key.pub.hex")" >"$work/feed-verify.out" 2>&1 \
  || fail "quev-pack.exe does not verify the kit's feed: $(cat "$work/feed-verify.out")"

# The kit's installer as users get it, under Wine.
QUEV_PACKED_INSTALLER=$work/linux/quev-setup.exe QUEV_PACKED_CLIENT=$client QUEV_PACKED_STAMP=$stamp \
  "$wine_run" "$tests" --gtest_filter='KitInstaller.*' || fail "the kit's installer does not install under Wine"

# The kit's own-shortcuts installer under Wine's relay trace: no PowerShell, both
# links the installer's own.
QUEV_PACKED_INSTALLER=$work/own/quev-setup.exe QUEV_PACKED_CLIENT=$sample \
  "$traced_run" "$wine_run" "$own_tests" || fail "the kit's own-shortcuts installer started PowerShell or left a link unwritten"

# The kit's client files build on their own into the example client: with every
# warning as an error, with the README's mingw line as it stands, and with its
# CMake lines (for mingw here; its MSVC line needs MSVC); the kit's check-client
# confirms its start.
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++)
mkdir "$work/client"
(cd "$kit/client" && "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -municode -mwindows -static \
  example_client.cpp quev_common.cpp quev_start.cpp quev_checks.cpp quev_handover.cpp quev_feed.cpp quev_download.cpp sha256.cpp -lwintrust -lcrypt32 -lwinhttp -o "$work/client/example.exe") \
  || fail "the kit's client files do not build on their own"
# A pin constant with a typo stops the client's build (example_client.cpp's
# static_assert on isThumbprintPin); the line openssl prints builds.
pin='sha256 Fingerprint=9B:1E:FA:E8:F6:39:C7:49:84:E2:6F:4C:C0:9E:02:0F:3D:27:C5:74:EB:AF:53:EF:1C:CC:46:59:50:3F:03:B4'
(cd "$kit/client" && "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -municode \
  "-DEXAMPLE_SIGNER_SHA256=\"$pin\"" example_client.cpp) || fail "the example client does not build with openssl's line as its pin"
if (cd "$kit/client" && "$cxx" -std=c++17 -fsyntax-only -municode "-DEXAMPLE_SIGNER_SHA256=\"${pin%?}O\"" \
  example_client.cpp) >"$work/typo.log" 2>&1; then
  fail "the example client builds with a pin that is no thumbprint"
fi
grep -q "is not a SHA-256 thumbprint" "$work/typo.log" || fail "a pin with a typo fails the build otherwise: $(cat "$work/typo.log")"
readme=$(tr -d '\r' <"$kit/README.txt")
mingw_line=$(printf '%s\n' "$readme" | grep -m1 '^ *x86_64-w64-mingw32-g++ ')
grep -q '^ *cl /std:c++17 ' <<<"$readme" || fail "the kit's README has no MSVC line"
cp -r "$kit/client" "$work/readme-line"
(cd "$work/readme-line" && sh -c "$mingw_line") && [ -s "$work/readme-line/MireloNativeUI.exe" ] \
  || fail "the README's mingw line does not build the example client: [$mingw_line]"
mkdir "$work/readme-cmake"
cp "$kit"/client/* "$work/readme-cmake"
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(client CXX)'
  printf '%s\n' "$readme" | sed -n '/^ *add_executable(MireloNativeUI /,/^ *endif()/p'
} >"$work/readme-cmake/CMakeLists.txt"
grep -q target_link_libraries "$work/readme-cmake/CMakeLists.txt" || fail "the kit's README has no CMake lines"
cmake -S "$work/readme-cmake" -B "$work/readme-cmake/build" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$cxx" \
  >"$work/readme-cmake.log" 2>&1 && cmake --build "$work/readme-cmake/build" >>"$work/readme-cmake.log" 2>&1 \
  && [ -s "$work/readme-cmake/build/MireloNativeUI.exe" ] \
  || { cat "$work/readme-cmake.log"; fail "the README's CMake lines do not build the example client"; }
verdict=$(set -o pipefail; "$wine_run" "$kit/quev-pack.exe" check-client --image "$(winpath "$work/client/example.exe")" \
  --stamp "$stamp" --seconds 3 2>/dev/null | tr -d '\r'); status=$?
[ $status -eq 0 ] && [ "${verdict#confirmed after }" != "$verdict" ] \
  || fail "check-client on the kit's example client: status $status, [$verdict]"

echo "$failures failure(s)"
[ $failures -eq 0 ]
