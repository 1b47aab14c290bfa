#pragma once
// The White_Space trim of the start confirmation: the installer compares what
// the client wrote, trimmed, with the stamp (handshake.h), and the client library
// trims version.txt the same way before it writes it back, so that a client on
// the library confirms by the installer's own test. One source for both:
// standard library only, C++17, header-only, and shipped as it is in the release
// kit beside the library (a client's build lines name no file for it).
#include <cstddef>
#include <string_view>

namespace quev {

namespace whitespace_detail {

// The length of the White_Space character that starts the text, 0 if none (also
// for a byte that starts no well-formed UTF-8 sequence). They are all at most
// three bytes long in UTF-8.
inline std::size_t spaceAtStart(std::string_view t) {
    const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0u; };
    if (t.empty()) return 0;
    const unsigned c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) ||               // U+2000..U+200A
         b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))  // U+2028, U+2029, U+202F
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the White_Space character that ends the text, 0 if none.
inline std::size_t spaceAtEnd(std::string_view t) {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
        if (spaceAtStart(t.substr(t.size() - n)) == n) return n;
    return 0;
}

}  // namespace whitespace_detail

// The text without the Unicode White_Space characters at both ends (the
// byte-order mark U+FEFF is not one and stays).
inline std::string_view trimWhiteSpace(std::string_view text) {
    for (std::size_t n; (n = whitespace_detail::spaceAtStart(text)) > 0;) text.remove_prefix(n);
    for (std::size_t n; (n = whitespace_detail::spaceAtEnd(text)) > 0;) text.remove_suffix(n);
    return text;
}

}  // namespace quev
