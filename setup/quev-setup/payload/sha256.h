#pragma once
// SHA-256 (FIPS 180-4), standard library only. Where the processor has the SHA
// instructions (asked with cpuid when the first hash starts) the blocks are
// compressed with them, several times faster than the portable code, which
// runs everywhere else. Both give the same digests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quev {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    Sha256Digest finish();  // the object is spent afterwards

private:
    // Compresses `count` 64-byte blocks into the state: portable or SHA instructions.
    void (*compress_)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
    std::uint32_t state_[8];
    std::uint8_t block_[64];
    std::size_t blockUsed_ = 0;
    std::uint64_t total_ = 0;  // bytes hashed so far
};

Sha256Digest sha256(const void* data, std::size_t size);
std::string toHex(const Sha256Digest& digest);  // 64 lower-case hex digits

namespace sha256_detail {
// Whether this processor has the SHA instructions (and SSE4.1 beside them).
bool hasShaInstructions();
// Which compression the hashes started after this call use: the portable one
// when `portable` is true, else the SHA instructions where there are any. For
// tests of the portable path on a processor that has them.
void usePortable(bool portable);
// True when the hashes started now use the SHA instructions: what usePortable
// and the processor leave.
bool usesShaInstructions();
}  // namespace sha256_detail

}  // namespace quev
