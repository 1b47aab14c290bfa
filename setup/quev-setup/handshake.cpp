#include "handshake.h"

#include "utf.h"

namespace quev {

namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at position i, or 0 (also for a byte that
// starts no well-formed sequence). The white-space characters are all at most
// three bytes long in UTF-8.
size_t whiteSpaceAt(std::string_view s, size_t i) {
    char32_t c = 0;
    const size_t n = decodeUtf8At(s, i, c);
    return n != 0 && isWhiteSpace(c) ? n : 0;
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
