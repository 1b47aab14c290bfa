#pragma once
// What every fuzz target shares: a property check that stops the run (so the
// fuzzer keeps the input), the input cut into text fields, and small readings
// of the rules written here apart from the product, to check it against.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property that must hold for every input; a failure aborts, which the fuzzer
// reports as a crash with the input saved, and the replay as a failed test.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __LINE__))

namespace fuzz {

[[noreturn]] inline void fail(const char* what, int line) {
    std::fprintf(stderr, "line %d: property does not hold: %s\n", line, what);
    std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at each NUL into at most `max` fields; the last field keeps any
// further NULs. An empty input is one empty field.
inline std::vector<std::string_view> fields(std::string_view in, size_t max) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < max) {
        const size_t nul = in.find('\0');
        if (nul == std::string_view::npos) break;
        out.push_back(in.substr(0, nul));
        in.remove_prefix(nul + 1);
    }
    out.push_back(in);
    return out;
}

inline std::string_view field(const std::vector<std::string_view>& f, size_t i) {
    return i < f.size() ? f[i] : std::string_view();
}

// Well-formed UTF-8 by the table of the Unicode standard (one row per lead-byte
// range, with the allowed range of each following byte). Returns the length of
// the sequence at s[i] and its code point, or 0 when no well-formed sequence
// starts there.
inline size_t decodeUtf8At(std::string_view s, size_t i, char32_t& cp) {
    struct Row {
        unsigned char lo[4], hi[4];
        size_t len;
    };
    static constexpr Row rows[] = {
        {{0x00}, {0x7F}, 1},
        {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
        {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
        {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
        {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
        {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
        {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
    };
    for (const Row& r : rows) {
        if (s.size() - i < r.len) continue;
        bool match = true;
        for (size_t k = 0; k < r.len && match; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + k]);
            match = b >= r.lo[k] && b <= r.hi[k];
        }
        if (!match) continue;
        static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        cp = static_cast<unsigned char>(s[i]) & leadMask[r.len];
        for (size_t k = 1; k < r.len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        return r.len;
    }
    return 0;
}

inline bool isWellFormedUtf8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = decodeUtf8At(s, i, cp)) == 0) return false;
    return true;
}

// A path that names the same place whatever the current drive and directory:
// "X:" then a separator, or two separators, a server name, a separator and the
// first character of a share name.
inline bool isAbsoluteReading(std::string_view p) {
    const auto sep = [](char c) { return c == '\\' || c == '/'; };
    const auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && sep(p[2])) return true;
    if (p.size() < 2 || !sep(p[0]) || !sep(p[1])) return false;
    size_t i = 2;
    const size_t server = i;
    while (i < p.size() && !sep(p[i])) ++i;
    return i > server && i + 1 < p.size() && !sep(p[i + 1]);
}

}  // namespace fuzz
