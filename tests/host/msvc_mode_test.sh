#!/usr/bin/env bash
# MSVC is not at hand: clang in MSVC mode (--target x86_64-pc-windows-msvc, which
# defines _MSC_VER and _M_X64) compiles sha256.cpp's MSVC branch against clang's
# own <intrin.h> and <immintrin.h>, with a few standard headers stubbed. The
# intrinsics are enabled for the whole file (-msha -msse4.1), as MSVC has them
# without a target attribute. It shows the branch is taken and well-formed, not
# that MSVC's code runs. Exit status 77 (skipped) without clang.
# Usage: msvc_mode_test.sh SOURCE_DIR
set -u
src=$1
clang=$(command -v clang++-14 || command -v clang++) || { echo "no clang: skipped"; exit 77; }
here=$src/tests/host/msvc-mode
"$clang" --target=x86_64-pc-windows-msvc -fms-compatibility -fms-extensions -std=c++17 -msha -msse4.1 \
  -Wall -Wextra -Werror -fsyntax-only -nostdinc++ -nostdlibinc -isystem "$here/std" \
  -I"$src/setup/quev-setup/payload" "$here/sha256_msvc.cpp" || { echo "FAIL: sha256.cpp's MSVC branch"; exit 1; }
echo "sha256.cpp's MSVC branch compiles in clang's MSVC mode"
