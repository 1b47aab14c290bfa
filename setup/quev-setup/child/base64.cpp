/*
 * Encodes bytes as Base64 in one pass, appending four characters per three input bytes without
 * ever building a bit stream.
 */
#include "child/base64.h"

namespace quev {

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes takes four characters, so the size is known beforehand: 4
    // bytes reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Whole groups of three bytes give four characters each.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned long group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                    static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    // One or two bytes left: the missing bits are zero, the missing characters "=".
    const size_t left = bytes.size() - i;
    if (left > 0) {
        // The one or two bytes left sit at the top of a 24-bit group so that the same shifts
        // apply; the single byte 0xFF gives group 0xFF0000, slices 63 and 48, and so "/w==".
        unsigned long group = static_cast<unsigned long>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) group |= static_cast<unsigned long>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace quev
