#!/usr/bin/env bash
# MSVC is not at hand: clang in MSVC mode (--target x86_64-pc-windows-msvc, which
# defines _MSC_VER and _M_X64) compiles sha256.cpp's MSVC branch against clang's
# own <intrin.h> and <immintrin.h>, with a few standard headers stubbed. The
# intrinsics are enabled for the whole file (-msha -msse4.1), as MSVC has them
# without a target attribute. It shows the branch is taken and well-formed, not
# that MSVC's code runs. Then clang-cl, with the plain MSVC-style flags of the
# kit's cl line and nothing for the SHA instructions, compiles sha256.cpp as
# clang-cl reads it (its own branch), and the object must use the SHA
# instructions. Exit status 77 (skipped) without clang.
# Usage: msvc_mode_test.sh SOURCE_DIR
set -u
src=$1
clang=$(command -v clang++-14 || command -v clang++) || { echo "no clang: skipped"; exit 77; }
here=$src/tests/host/msvc-mode
"$clang" --target=x86_64-pc-windows-msvc -fms-compatibility -fms-extensions -std=c++17 -msha -msse4.1 \
  -Wall -Wextra -Werror -fsyntax-only -nostdinc++ -nostdlibinc -isystem "$here/std" \
  -I"$src/setup/quev-setup/payload" "$here/sha256_msvc.cpp" || { echo "FAIL: sha256.cpp's MSVC branch"; exit 1; }
echo "sha256.cpp's MSVC branch compiles in clang's MSVC mode"

clang_cl=$(command -v clang-cl-14 || command -v clang-cl) || { echo "no clang-cl: skipped"; exit 77; }
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump || command -v objdump)
obj=$(mktemp -d) || exit 1
trap 'rm -rf "$obj"' EXIT
"$clang_cl" --target=x86_64-pc-windows-msvc /std:c++17 /EHsc /W4 /WX /O2 /c /X -imsvc "$here/std" \
  "/I$src/setup/quev-setup/payload" "/Fo$obj/sha256.obj" -- "$src/setup/quev-setup/payload/sha256.cpp" \
  || { echo "FAIL: sha256.cpp does not build with clang-cl's MSVC-style flags"; exit 1; }
"$objdump" -d "$obj/sha256.obj" | grep -q sha256rnds2 \
  || { echo "FAIL: sha256.cpp built by clang-cl does not use the SHA instructions"; exit 1; }
echo "sha256.cpp builds with clang-cl's MSVC-style flags and uses the SHA instructions"
