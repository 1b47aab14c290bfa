// sha256.cpp as MSVC sees it, compiled by clang in MSVC mode (msvc_mode_test.sh).
// clang defines __x86_64__ even there and its intrinsics' headers need it, so they
// come first; then the file is read without it, as MSVC reads it, and must take
// its MSVC branch (<intrin.h>'s __cpuid and __cpuidex, the SHA intrinsics without
// a target attribute).
#include <immintrin.h>
#include <intrin.h>
#undef __x86_64__
#include "sha256.cpp"
#ifndef QUEV_SHA256_MSVC
#error "sha256.cpp did not take its MSVC branch"
#endif
