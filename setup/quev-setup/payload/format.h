#pragma once
// How an installer file carries its client: the installer program as linked, then
// a header, the version stamp and the client image. docs/payload.md gives the
// layout and the header's lines; kHeaderTemplate below is the header itself.
//
// Shared by the installer, which reads it, and the packing tool on the build
// machine, which writes it: standard library only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payload/sha256.h"

namespace quev::package {

inline constexpr size_t kHeaderSize = 217;

struct Header {
    uint64_t stampSize = 0;
    uint64_t imageSize = 0;
    Sha256Digest stampSha256{};
    Sha256Digest imageSha256{};
    int version = 2;  // 1: the older header, sizes only (its digests are all zeros)
};

// The header with its digits as '#' (the first run is the stamp's size, the
// second the image's) and its hex digits as '*' (the stamp's digest, then the
// image's).
inline constexpr std::string_view kHeaderTemplate =
    "QUEV-PAYLOAD 2\nstamp ################\nimage ################\n"
    "stamp-sha256 ****************************************************************\n"
    "image-sha256 ****************************************************************\n";
static_assert(kHeaderTemplate.size() == kHeaderSize);
inline constexpr size_t kImageDigitsFrom = 38;  // where the second line ends
inline constexpr size_t kImageHexFrom = 139;    // where the fourth line ends

// The older header, for the packing tool's look inside older installers.
inline constexpr size_t kHeaderSizeV1 = 61;
inline constexpr std::string_view kHeaderTemplateV1 =
    "QUEV-PAYLOAD 1\nstamp ################\nimage ################\n";
static_assert(kHeaderTemplateV1.size() == kHeaderSizeV1);

// The header's kHeaderSize bytes (written by the packing tool; inline, so the
// installer, which only reads headers, does not carry it).
inline std::string formatHeader(const Header& header) {
    std::string out(kHeaderTemplate);
    uint64_t values[2] = {header.stampSize, header.imageSize};
    for (size_t i = out.size(); i-- > 0;) {
        if (out[i] != '#') continue;
        uint64_t& v = values[i < kImageDigitsFrom ? 0 : 1];
        out[i] = char('0' + v % 10);
        v /= 10;
    }
    const std::string hex[2] = {toHex(header.stampSha256), toHex(header.imageSha256)};
    for (size_t i = 0, n = 0; i < out.size(); ++i)
        if (out[i] == '*') out[i] = hex[i < kImageHexFrom ? 0 : 1][n++ % 64];
    return out;
}
// The sizes and digests, when `bytes` is exactly a header as formatHeader writes it.
std::optional<Header> parseHeader(std::string_view bytes);
// The sizes, when `bytes` is exactly an older header (version 1).
std::optional<Header> parseHeaderV1(std::string_view bytes);

// How many leading bytes of the file `headBytes` must hold for endOfSections (the
// PE headers of any program the linker makes fit easily).
inline constexpr size_t kPeHeadSize = 4096;
// The file offset where the program's last section's raw data ends, from the
// first bytes of the file (up to kPeHeadSize); nothing when they are not the
// headers of a PE program.
std::optional<uint64_t> endOfSections(std::string_view headBytes);

}  // namespace quev::package
