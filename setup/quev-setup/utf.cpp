/*
 * Converts text between UTF-8 and UTF-16 and checks UTF-16 form. decodeUtf8At checks and decodes
 * one UTF-8 sequence; utf8ToUtf16 loops over it, turning each bad byte into U+FFFD and splitting
 * code points above U+FFFF into surrogate pairs. utf16ToUtf8 joins pairs and encodes by hand,
 * turning unpaired surrogates into U+FFFD, and isWellFormedUtf16 tells beforehand whether that
 * would happen. utf16le lays the code units out as bytes.
 */
#include "utf.h"

namespace quev {

namespace {

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t decodeUtf8At(std::string_view in, size_t i, char32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(in[i + k]); };
    // left is at least 1 by the precondition; each branch checks it before reading further, so a
    // sequence cut off at the end gives 0 instead of a read past the view.
    const size_t left = in.size() - i;
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, so they fall to the final 0,
    // as do 0x80..0xBF and 0xF5..0xFF.
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || !isCont(b(1))) return 0;
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !isCont(b(1)) || !isCont(b(2))) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !isCont(b(1)) || !isCont(b(2)) || !isCont(b(3))) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
        return 4;
    }
    return 0;
}

std::u16string utf8ToUtf16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        char32_t cp = 0;
        const size_t n = decodeUtf8At(in, i, cp);
        if (n == 0) {
            out.push_back(u'\uFFFD');
            // One byte at a time: a cut-off three-byte sequence such as E4 B8 at the end yields
            // two U+FFFD.
            ++i;
            continue;
        }
        i += n;
        // For example, U+1F600 leaves 0xF600, which gives 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view in) {
    std::string out;
    // Only a lower bound: units outside ASCII take two to four bytes.
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool isWellFormedUtf16(std::u16string_view in) {
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] < 0xD800 || in[i] > 0xDFFF) continue;
        // Fails on a low surrogate first, or a high surrogate that is last or not followed by a
        // low one.
        if (in[i] > 0xDBFF || i + 1 == in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
        ++i;
    }
    return true;
}

std::string utf16le(std::u16string_view in) {
    std::string out;
    out.reserve(in.size() * 2);
    for (char16_t u : in) {
        // Low byte first: u'A' becomes 0x41 0x00.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

}  // namespace quev
