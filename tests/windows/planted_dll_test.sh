#!/usr/bin/env bash
# The planted-DLL probe: runs planted_dll_tests.exe under wine-run with Wine's
# loader trace on, then checks the trace: no DLL search of the installer may
# look in the folder it was started from, and no code of a file there but the
# installer's own may be mapped.
# Usage: planted_dll_test.sh WINE_RUN EXE
set -u
wine_run=$1
exe=$2
trace=$(mktemp "${TMPDIR:-/tmp}/quev-loaddll.XXXXXX")
# QUEV_LOADDLL_TRACE=FILE keeps a copy of the trace for a look by hand.
trap '[ -n "${QUEV_LOADDLL_TRACE:-}" ] && cp "$trace" "$QUEV_LOADDLL_TRACE"; rm -f "$trace"' EXIT
WINEDEBUG=+loaddll,+module "$wine_run" "$exe" 2>"$trace"
rc=$?
[ $rc -eq 0 ] || { grep -v ':trace:' "$trace" >&2; echo "planted_dll_test: the test program failed ($rc)" >&2; exit 1; }

# The folder is named in the test program; Wine writes paths with doubled backslashes.
loads=$(grep ':loaddll:' "$trace" | grep -i 'quev-planted')
echo "modules mapped from the installer's folder:"
echo "$loads"
if ! grep -qi 'quev-planted\\\\quev-setup.exe' <<<"$loads"; then
  echo "planted_dll_test: the trace shows no start of the installer" >&2
  exit 1
fi
if ! grep -i 'user32.dll' "$trace" | grep -q ':loaddll:'; then
  echo "planted_dll_test: the trace shows no dialog (user32.dll)" >&2
  exit 1
fi
# A search by name of the installer's (LoadLibrary, and the system DLLs' own
# loads by name) must not have the folder on its path. Without
# SetDefaultDllDirectories that path starts with the folder: uxtheme.dll and
# imm32.dll are then looked for there when the dialog comes up.
searched=$(grep ':module:load_dll looking for' "$trace" | grep -i ' in L"C:\\\\t\\\\quev-planted')
if [ -n "$searched" ]; then
  echo "planted_dll_test: DLLs were looked for in the installer's folder:" >&2
  head -n 5 <<<"$searched" >&2
  exit 1
fi
# Wine's own loads without a path (its delay-loads, 'looking for ... in (null)')
# go through the process's search path, which starts at the installer's folder
# whatever SetDefaultDllDirectories set; Wine then maps its builtin DLL under the
# planted name ("builtin" above), so no code of the planted file runs. A planted
# file's own code ("native") must never be mapped.
planted=$(grep -vi 'quev-planted\\\\quev-setup.exe' <<<"$loads" | grep ': native$')
if [ -n "$planted" ]; then
  echo "planted_dll_test: a planted DLL was loaded:" >&2
  echo "$planted" >&2
  exit 1
fi
exit 0
