// UTF-8 to UTF-16 and back: the converter agrees with a decoder written from the
// standard's table of well-formed sequences (one U+FFFD for each byte that
// starts none), its UTF-16 is always well formed, and well-formed text comes
// back unchanged. The same bytes read as UTF-16LE check the way back: only
// unpaired surrogates change, each into one U+FFFD.
// Input: any bytes.
#include <string>

#include "fuzz_support.h"
#include "utf.h"

namespace {

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(char16_t(cp));
    } else {
        out.push_back(char16_t(0xD800 | ((cp - 0x10000) >> 10)));
        out.push_back(char16_t(0xDC00 | ((cp - 0x10000) & 0x3FF)));
    }
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);

    std::u16string expected;
    bool wellFormed = true;
    for (size_t i = 0; i < in.size();) {
        char32_t cp = 0;
        const size_t n = fuzz::decodeUtf8At(in, i, cp);
        if (n == 0) {
            expected.push_back(u'\uFFFD');
            wellFormed = false;
            ++i;
        } else {
            appendUtf16(expected, cp);
            i += n;
        }
    }
    const std::u16string u16 = quev::utf8ToUtf16(in);
    FUZZ_CHECK(u16 == expected);
    FUZZ_CHECK(quev::isWellFormedUtf16(u16));
    const std::string back = quev::utf16ToUtf8(u16);
    FUZZ_CHECK(fuzz::isWellFormedUtf8(back));
    if (wellFormed) FUZZ_CHECK(back == in);
    FUZZ_CHECK(quev::utf8ToUtf16(back) == u16);

    const std::string le = quev::utf16le(u16);
    FUZZ_CHECK(le.size() == 2 * u16.size());
    for (size_t i = 0; i < u16.size(); ++i)
        FUZZ_CHECK(char16_t(uint8_t(le[2 * i]) | uint8_t(le[2 * i + 1]) << 8) == u16[i]);

    // The bytes as UTF-16LE code units.
    std::u16string units;
    for (size_t i = 0; i + 1 < in.size(); i += 2) units.push_back(char16_t(uint8_t(in[i]) | uint8_t(in[i + 1]) << 8));
    std::u16string repaired;
    bool paired = true;
    for (size_t i = 0; i < units.size(); ++i) {
        if (isHigh(units[i]) && i + 1 < units.size() && isLow(units[i + 1])) {
            repaired.append(units, i, 2);
            ++i;
        } else if (isHigh(units[i]) || isLow(units[i])) {
            repaired.push_back(u'\uFFFD');
            paired = false;
        } else {
            repaired.push_back(units[i]);
        }
    }
    FUZZ_CHECK(quev::isWellFormedUtf16(units) == paired);
    const std::string utf8 = quev::utf16ToUtf8(units);
    FUZZ_CHECK(fuzz::isWellFormedUtf8(utf8));
    FUZZ_CHECK(quev::utf8ToUtf16(utf8) == repaired);
    return 0;
}
