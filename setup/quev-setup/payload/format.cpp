#include "payload/format.h"

namespace quev::package {

namespace {

uint64_t le(std::string_view b, size_t at, size_t size) {
    uint64_t v = 0;
    for (size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

}  // namespace

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not what formatHeader writes
}

// `bytes` read against `pattern`: its other characters exactly, a decimal digit
// for each '#', a lower-case hex digit for each '*'.
std::optional<Header> parseWith(std::string_view pattern, std::string_view bytes) {
    if (bytes.size() != pattern.size()) return std::nullopt;
    Header h;
    uint64_t values[2] = {0, 0};  // 16 digits cannot overflow 64 bits
    size_t hexAt = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = bytes[i];
        if (pattern[i] == '#') {
            if (c < '0' || c > '9') return std::nullopt;
            uint64_t& v = values[i < kImageDigitsFrom ? 0 : 1];
            v = v * 10 + uint64_t(c - '0');
        } else if (pattern[i] == '*') {
            const int d = hexDigit(c);
            if (d < 0) return std::nullopt;
            Sha256Digest& digest = hexAt < 64 ? h.stampSha256 : h.imageSha256;
            const size_t at = hexAt % 64;
            digest[at / 2] = uint8_t(digest[at / 2] | (at % 2 ? d : d << 4));
            ++hexAt;
        } else if (c != pattern[i]) {
            return std::nullopt;
        }
    }
    h.stampSize = values[0];
    h.imageSize = values[1];
    return h;
}

}  // namespace

std::optional<Header> parseHeader(std::string_view bytes) { return parseWith(kHeaderTemplate, bytes); }

std::optional<Header> parseHeaderV1(std::string_view bytes) {
    std::optional<Header> h = parseWith(kHeaderTemplateV1, bytes);
    if (h) h->version = 1;
    return h;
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
