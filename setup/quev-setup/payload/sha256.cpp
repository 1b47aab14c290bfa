#include "sha256.h"

#include <cstring>

// The SHA instructions: with GCC and clang through <cpuid.h> and functions
// compiled for them by a target attribute; with MSVC, which defines neither
// __x86_64__ nor __i386__ and needs no attribute, through <intrin.h> (64-bit
// builds; a 32-bit MSVC build takes the portable code). clang-cl (clang in MSVC
// mode) asks the processor as MSVC does (<intrin.h>'s __cpuid, which <cpuid.h>'s
// macro of that name would hide) and needs the target attribute as clang does; its
// <immintrin.h> declares the SSSE3, SSE4.1 and SHA intrinsics in MSVC mode only
// when the whole file is built for them (-mssse3 -msse4.1 -msha), so their own
// headers are included after it, which declare them whatever the flags.
#if defined(__clang__) && defined(_MSC_VER) && defined(__x86_64__)
#include <immintrin.h>
#include <intrin.h>
#include <shaintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>
#define QUEV_SHA256_X86 1
#define QUEV_SHA256_MSVC 1
#define QUEV_SHA256_TARGET __attribute__((target("sha,sse4.1")))
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUEV_SHA256_X86 1
#define QUEV_SHA256_TARGET __attribute__((target("sha,sse4.1")))
#elif defined(_MSC_VER) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#define QUEV_SHA256_X86 1
#define QUEV_SHA256_MSVC 1
#define QUEV_SHA256_TARGET
#endif

namespace quev {

namespace {

using Compress = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compressPortable(std::uint32_t state[8], const std::uint8_t* p, std::size_t count) {
    for (; count > 0; --count, p += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = std::uint32_t(p[4 * t]) << 24 | std::uint32_t(p[4 * t + 1]) << 16 |
                   std::uint32_t(p[4 * t + 2]) << 8 | std::uint32_t(p[4 * t + 3]);
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef QUEV_SHA256_X86

// The SHA instructions keep the state as two vectors, ABEF and CDGH, and take
// the message four words at a time; each group of four rounds is two
// sha256rnds2 steps. Written out group by group so that it stays in registers
// whatever the optimisation level.
QUEV_SHA256_TARGET void compressSha(std::uint32_t state[8], const std::uint8_t* p, std::size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));   // DCBA
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                           // CDAB
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                         // EFGH
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                 // ABEF
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                      // CDGH

    for (; count > 0; --count, p += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byteSwap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byteSwap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byteSwap);

// Four rounds with the message words in `m`, the round constants from `group`.
#define QUEV_ROUNDS(m, group)                                                                                 \
    do {                                                                                                      \
        __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * (group)]))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);                                                          \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));                                 \
    } while (0)
// The next four message words into `a` (the oldest four), from the twelve after them.
#define QUEV_SCHEDULE(a, b, c, d) \
    a = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(a, b), _mm_alignr_epi8(d, c, 4)), d)

        QUEV_ROUNDS(m0, 0);
        QUEV_ROUNDS(m1, 1);
        QUEV_ROUNDS(m2, 2);
        QUEV_ROUNDS(m3, 3);
        QUEV_SCHEDULE(m0, m1, m2, m3);
        QUEV_ROUNDS(m0, 4);
        QUEV_SCHEDULE(m1, m2, m3, m0);
        QUEV_ROUNDS(m1, 5);
        QUEV_SCHEDULE(m2, m3, m0, m1);
        QUEV_ROUNDS(m2, 6);
        QUEV_SCHEDULE(m3, m0, m1, m2);
        QUEV_ROUNDS(m3, 7);
        QUEV_SCHEDULE(m0, m1, m2, m3);
        QUEV_ROUNDS(m0, 8);
        QUEV_SCHEDULE(m1, m2, m3, m0);
        QUEV_ROUNDS(m1, 9);
        QUEV_SCHEDULE(m2, m3, m0, m1);
        QUEV_ROUNDS(m2, 10);
        QUEV_SCHEDULE(m3, m0, m1, m2);
        QUEV_ROUNDS(m3, 11);
        QUEV_SCHEDULE(m0, m1, m2, m3);
        QUEV_ROUNDS(m0, 12);
        QUEV_SCHEDULE(m1, m2, m3, m0);
        QUEV_ROUNDS(m1, 13);
        QUEV_SCHEDULE(m2, m3, m0, m1);
        QUEV_ROUNDS(m2, 14);
        QUEV_SCHEDULE(m3, m0, m1, m2);
        QUEV_ROUNDS(m3, 15);
#undef QUEV_ROUNDS
#undef QUEV_SCHEDULE

        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);      // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // DCHG
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // DCBA
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), cdgh);
}

#ifdef QUEV_SHA256_MSVC
bool cpuHasSha() {
    int r[4] = {};  // EAX, EBX, ECX, EDX
    __cpuid(r, 0);
    if (r[0] < 7) return false;
    __cpuidex(r, 1, 0);
    const bool ssse3 = r[2] & (1 << 9), sse41 = r[2] & (1 << 19);
    __cpuidex(r, 7, 0);
    return ssse3 && sse41 && (r[1] & (1 << 29));
}
#else
bool cpuHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

#else

bool cpuHasSha() { return false; }

#endif

bool forcePortable = false;

Compress chosenCompress() {
#ifdef QUEV_SHA256_X86
    if (!forcePortable && sha256_detail::hasShaInstructions()) return compressSha;
#endif
    return compressPortable;
}

}  // namespace

namespace sha256_detail {

bool hasShaInstructions() {
    static const bool has = cpuHasSha();
    return has;
}

void usePortable(bool portable) { forcePortable = portable; }

bool usesShaInstructions() { return chosenCompress() != compressPortable; }

}  // namespace sha256_detail

Sha256::Sha256() : compress_(chosenCompress()) { std::memcpy(state_, kInitial, sizeof state_); }

void Sha256::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    total_ += size;
    if (blockUsed_ > 0) {
        const std::size_t take = size < 64 - blockUsed_ ? size : 64 - blockUsed_;
        std::memcpy(block_ + blockUsed_, p, take);
        blockUsed_ += take;
        p += take;
        size -= take;
        if (blockUsed_ < 64) return;
        compress_(state_, block_, 1);
        blockUsed_ = 0;
    }
    if (size >= 64) {
        compress_(state_, p, size / 64);
        p += size / 64 * 64;
        size %= 64;
    }
    if (size > 0) {
        std::memcpy(block_, p, size);
        blockUsed_ = size;
    }
}

Sha256Digest Sha256::finish() {
    const std::uint64_t bits = total_ * 8;
    block_[blockUsed_++] = 0x80;
    if (blockUsed_ > 56) {
        std::memset(block_ + blockUsed_, 0, 64 - blockUsed_);
        compress_(state_, block_, 1);
        blockUsed_ = 0;
    }
    std::memset(block_ + blockUsed_, 0, 56 - blockUsed_);
    for (int i = 0; i < 8; ++i) block_[56 + i] = std::uint8_t(bits >> (56 - 8 * i));
    compress_(state_, block_, 1);
    Sha256Digest out;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = std::uint8_t(state_[i] >> (24 - 8 * j));
    return out;
}

Sha256Digest sha256(const void* data, std::size_t size) {
    Sha256 h;
    h.update(data, size);
    return h.finish();
}

std::string toHex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    return out;
}

}  // namespace quev
