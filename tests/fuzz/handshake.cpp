// The confirmation test: for any content and stamp, it confirms exactly when the
// content, with the White_Space characters at both ends removed, equals the
// stamp. The reference here decodes the content from the front and strips whole
// characters by the list of the Unicode character database.
// Input: the stamp, a NUL, then the content (which may hold further NULs).
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "handshake.h"

namespace {

// The White_Space property (PropList.txt); U+180E, U+200B and U+FEFF are not in it.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                    0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                    0x3000};

bool isWhiteSpace(char32_t cp) {
    for (char32_t w : kWhiteSpace)
        if (cp == w) return true;
    return false;
}

std::string_view referenceTrim(std::string_view s) {
    // Each character: where it starts, and whether it is white space. A byte that
    // starts no well-formed sequence is a character of its own that is not.
    struct Char {
        size_t at, len;
        bool space;
    };
    std::vector<Char> chars;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t n = fuzz::decodeUtf8At(s, i, cp);
        chars.push_back({i, n ? n : 1, n != 0 && isWhiteSpace(cp)});
        i += n ? n : 1;
    }
    size_t first = 0, last = chars.size();
    while (first < last && chars[first].space) ++first;
    while (last > first && chars[last - 1].space) --last;
    if (first == last) return s.substr(0, 0);
    return s.substr(chars[first].at, chars[last - 1].at + chars[last - 1].len - chars[first].at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> f = fuzz::fields(fuzz::text(data, size), 2);
    const std::string_view stamp = f[0], content = fuzz::field(f, 1);

    const std::string_view trimmed = referenceTrim(content);
    FUZZ_CHECK(quev::trimWhiteSpace(content) == trimmed);
    FUZZ_CHECK(quev::isConfirmed(content, stamp) == (trimmed == stamp));
    // The content confirms its own trimmed text, and the stamp wrapped in the
    // white space the content has at its ends confirms the stamp.
    FUZZ_CHECK(quev::isConfirmed(content, trimmed));
    const size_t head = size_t(trimmed.data() - content.data());
    const std::string wrapped = std::string(content.substr(0, head)) + std::string(stamp) +
                                std::string(content.substr(head + trimmed.size()));
    FUZZ_CHECK(quev::isConfirmed(wrapped, stamp) == (referenceTrim(wrapped) == stamp));
    return 0;
}
