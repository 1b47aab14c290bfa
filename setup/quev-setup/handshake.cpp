#include "handshake.h"

namespace quev {

namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The white-space characters are all at most three bytes long in UTF-8; a lead
// byte tells the length and continuation bytes are checked before decoding.
size_t whiteSpaceAt(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const size_t left = s.size() - i;
    if (b(0) < 0x80) return isWhiteSpace(b(0)) ? 1 : 0;
    if (b(0) == 0xC2 && left >= 2 && (b(1) & 0xC0) == 0x80)
        return isWhiteSpace(char32_t(0x80 | (b(1) & 0x3F))) ? 2 : 0;
    if ((b(0) == 0xE1 || b(0) == 0xE2 || b(0) == 0xE3) && left >= 3 && (b(1) & 0xC0) == 0x80 &&
        (b(2) & 0xC0) == 0x80) {
        const char32_t c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return isWhiteSpace(c) ? 3 : 0;
    }
    return 0;
}

// Length of a white-space character ending right before position end, or 0.
size_t whiteSpaceBefore(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        if (whiteSpaceAt(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = whiteSpaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t n = whiteSpaceBefore(text.substr(0, end), end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

bool isConfirmed(std::string_view healthContent, std::string_view versionStamp) {
    return trimWhiteSpace(healthContent) == versionStamp;
}

}  // namespace quev
