#include "format.h"

namespace quev::package {

namespace {

uint64_t le(std::string_view b, size_t at, size_t size) {
    uint64_t v = 0;
    for (size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

}  // namespace

std::optional<Header> parseHeader(std::string_view bytes) {
    if (bytes.size() != kHeaderSize) return std::nullopt;
    uint64_t values[2] = {0, 0};  // 16 digits cannot overflow 64 bits
    for (size_t i = 0; i < kHeaderSize; ++i) {
        const char c = bytes[i];
        if (kHeaderTemplate[i] != '#') {
            if (c != kHeaderTemplate[i]) return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            uint64_t& v = values[i < kImageDigitsFrom ? 0 : 1];
            v = v * 10 + uint64_t(c - '0');
        } else {
            return std::nullopt;
        }
    }
    return Header{values[0], values[1]};
}

std::optional<uint64_t> endOfSections(std::string_view b) {
    if (b.size() < 64 || b.substr(0, 2) != "MZ") return std::nullopt;
    const uint64_t pe = le(b, 0x3C, 4);
    // PE signature, then the file header: section count at +6, optional header
    // size at +20; the section table follows the optional header.
    if (pe + 24 > b.size() || b.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
    const uint64_t sections = le(b, pe + 6, 2);
    const uint64_t table = pe + 24 + le(b, pe + 20, 2);
    if (sections == 0 || table + 40 * sections > b.size()) return std::nullopt;
    uint64_t end = 0;
    for (uint64_t i = 0; i < sections; ++i) {
        const uint64_t s = table + 40 * i;
        const uint64_t rawSize = le(b, s + 16, 4), rawOffset = le(b, s + 20, 4);
        if (rawSize != 0 && rawOffset + rawSize > end) end = rawOffset + rawSize;
    }
    if (end == 0) return std::nullopt;
    return end;
}

}  // namespace quev::package
