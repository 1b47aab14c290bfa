#!/usr/bin/env bash
# The planted-DLL probe: runs planted_dll_tests.exe under wine-run with Wine's
# loader trace on, then checks the trace: no DLL search of the installer may
# look in the folder it was started from, and no code of a file there but the
# installer's own may be mapped.
# Usage: planted_dll_test.sh WINE_RUN EXE [control]
# control: the test program plants a build of the installer that does not narrow
# its DLL search; the probe must then find it out (this script fails when it
# does not).
set -u
wine_run=$1
exe=$2
control=${3:-}
trace=$(mktemp "${TMPDIR:-/tmp}/quev-loaddll.XXXXXX")
# QUEV_LOADDLL_TRACE=FILE keeps a copy of the trace for a look by hand.
trap '[ -n "${QUEV_LOADDLL_TRACE:-}" ] && cp "$trace" "$QUEV_LOADDLL_TRACE"; rm -f "$trace"' EXIT
if [ -n "$control" ]; then export QUEV_PLANTED_CONTROL=1; fi
out=$(WINEDEBUG=+pid,+loaddll,+module "$wine_run" "$exe" 2>"$trace")
rc=$?
echo "$out"
# In the control a planted DLL may upset the run itself; the trace still tells.
if [ $rc -ne 0 ]; then
  grep -v ':trace:' "$trace" | tail -n 40 >&2
  echo "planted_dll_test: the test program failed ($rc)" >&2
  [ -n "$control" ] || exit 1
fi

# The folder is named in the test program; Wine writes paths with doubled backslashes.
loads=$(grep ':loaddll:' "$trace" | grep -i 'quev-planted')
echo "modules mapped from the installer's folder:"
echo "$loads"
installer_loads=$(grep -i 'quev-planted\\\\quev-setup.exe' <<<"$loads")
if [ -z "$installer_loads" ]; then
  echo "planted_dll_test: the trace shows no start of the installer" >&2
  exit 1
fi
if ! grep -i 'user32.dll' "$trace" | grep -q ':loaddll:'; then
  echo "planted_dll_test: the trace shows no dialog (user32.dll)" >&2
  exit 1
fi
# The installer's processes (one per run), by the pid before each load line.
installer_pids=$(cut -d: -f1 <<<"$installer_loads" | sort -u)

findings=0
finding() { echo "planted_dll_test: $1" >&2; findings=$((findings + 1)); }

# A search by name of the installer's (LoadLibrary, and the system DLLs' own
# loads by name) must not have the folder on its path. Without
# SetDefaultDllDirectories that path starts with the folder: uxtheme.dll and
# imm32.dll are then looked for there when the dialog comes up.
searched=$(grep ':module:load_dll looking for' "$trace" | grep -i ' in L"C:\\\\t\\\\[^";]*\\\\quev-planted')
if [ -n "$searched" ]; then
  finding "DLLs were looked for in the installer's folder:"
  head -n 5 <<<"$searched" >&2
fi
# A planted file's own code ("native") must never be mapped.
planted=$(grep -vi 'quev-planted\\\\quev-setup.exe' <<<"$loads" | grep ': native$')
if [ -n "$planted" ]; then
  finding "a planted DLL was loaded:"
  echo "$planted" >&2
fi
# Wine's own loads without a path ('looking for ... in (null)') go through the
# process's search path, which starts at the installer's folder whatever
# SetDefaultDllDirectories set; Wine then maps its builtin DLL (the file in the
# system folder) under the planted name, so no code of the planted file runs.
# Seen for the dialog of a failing run: imm32.dll's delay-load of ole32.dll,
# and ole32's own loads of combase.dll and rpcrt4.dll; at process start, the
# installer's static import of advapi32.dll (a known DLL on Windows, always taken
# from the system folder there) with Wine's builtin advapi32's own imports,
# sechost.dll and ucrtbase.dll. That is allowed only in the installer's own
# processes and only for those six; anything else mapped from the folder is a
# finding.
allowed='^(ole32|combase|rpcrt4|advapi32|sechost|ucrtbase)\.dll$'
while IFS= read -r line; do
  [ -n "$line" ] || continue
  pid=${line%%:*}
  name=$(sed -n 's/.*quev-planted\\\\\([^"]*\)".*/\1/Ip' <<<"$line" | tr 'A-Z' 'a-z')
  [ "$name" = quev-setup.exe ] && continue
  if ! grep -qx "$pid" <<<"$installer_pids"; then
    finding "a module of the installer's folder was mapped in another process: $line"
  elif ! grep -Eq "$allowed" <<<"$name"; then
    finding "a module of the installer's folder outside the allowance was mapped: $line"
  fi
done <<<"$loads"
# The test program's own check: a marker file left by a planted copy's code.
if grep -q '^planted marker: ' <<<"$out"; then
  finding "planted DLLs ran: $(grep '^planted marker: ' <<<"$out" | tr '\n' ' ')"
fi

if [ -n "$control" ]; then
  if [ $findings -eq 0 ]; then
    echo "planted_dll_test: the build without SetDefaultDllDirectories passed the probe: the probe sees nothing" >&2
    exit 1
  fi
  echo "the build without SetDefaultDllDirectories was found out ($findings finding(s)), as it must be"
  exit 0
fi
[ $findings -eq 0 ]
