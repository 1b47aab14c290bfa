#pragma once
// The one UTF-8 <-> UTF-16 converter of the program. Inside, text is UTF-8;
// Windows gets UTF-16 at the boundary, and the shortcut script is sent as UTF-16LE.
#include <string>
#include <string_view>

namespace quev {

// The well-formed sequence at in[i]: its length, with its code point in cp; 0
// when the byte there starts no well-formed sequence (overlong forms, surrogates
// and values past U+10FFFF are not well formed). i must be within in.
size_t decodeUtf8At(std::string_view in, size_t i, char32_t& cp);

// Well-formed sequences map to their code points (surrogate pairs above U+FFFF);
// each byte that starts no well-formed sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view in);

// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view in);

// True when every surrogate is half of a pair, so utf16ToUtf8 keeps the text
// exactly and the way back gives the same code units.
bool isWellFormedUtf16(std::u16string_view in);

// The UTF-16 code units as little-endian bytes, no byte-order mark.
std::string utf16le(std::u16string_view in);

}  // namespace quev
