// The text helpers every unit shares (quev_common.h). Portable.
#include "quev_common.h"

#include <cstddef>
#include <cstdint>

#include "whitespace.h"

namespace quev::client {

namespace detail {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only the bytes A to Z change, so the bytes of a multi-byte UTF-8 character pass through
// unchanged; expectedDigest compares names through this, so only ASCII letters match regardless of
// case.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace detail

namespace {

using detail::isHexDigit;
using detail::lowerAscii;

// What is unusual about the text's encoding for a .sha256 file: a byte-order mark,
// or UTF-16 (a mark of its own, or NUL bytes beside ASCII ones); null when nothing.
const char* unusualEncoding(std::string_view t) {
    // The three-byte UTF-8 mark is tested before the two-byte UTF-16 marks.
    if (t.substr(0, 3) == "\xEF\xBB\xBF") return "starts with a UTF-8 byte-order mark (EF BB BF)";
    if (t.substr(0, 2) == "\xFF\xFE" || t.substr(0, 2) == "\xFE\xFF")
        return "is UTF-16 (it starts with the byte-order mark FF FE or FE FF, as PowerShell 5.1's \">\" saves it)";
    // A NUL in either of the first two bytes catches UTF-16 without a mark in both byte orders
    // ("a\0" or "\0a"); a one-byte text is never reported here.
    if (t.size() >= 2 && (t[0] == '\0' || t[1] == '\0'))
        return "is UTF-16 (NUL bytes between its letters, as PowerShell 5.1's \">\" saves it)";
    return nullptr;
}

// The name after the last "\" or "/".
std::string_view baseName(std::string_view path) {
    // Both separators count, so "C:\dl/setup.exe" gives "setup.exe"; a path ending in a separator
    // gives an empty name.
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Forwards to the installer's own trim so that both sides compare the same text.
std::string_view trimWhiteSpace(std::string_view text) { return quev::trimWhiteSpace(text); }

std::string versionFrom(const std::optional<std::string>& versionFileContent) {
    // A missing file and a file of blanks alike end empty here and give kFallbackVersion.
    const std::string_view version = versionFileContent ? trimWhiteSpace(*versionFileContent) : std::string_view();
    return std::string(version.empty() ? kFallbackVersion : version);
}

std::optional<std::vector<ChecksumEntry>> parseSha256Sum(std::string_view text, std::string& error) {
    if (const char* encoding = unusualEncoding(text)) {
        error = std::string("the text ") + encoding +
                "; save it as sha256sum writes it: ASCII, without a byte-order mark (sha256sum, or "
                "PowerShell's Set-Content -Encoding ASCII)";
        return std::nullopt;
    }
    std::vector<ChecksumEntry> entries;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        // The line is cut at "\n" and removed from the text together with its "\n"; a last line
        // without one takes the rest of the text.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // lineNumber also counts the blank lines that were skipped, so the number in an error is
        // the line's number in an editor.
        const std::string where = "line " + std::to_string(lineNumber);
        const bool escaped = line.front() == '\\';
        // Dropping the "\" puts the digest at the line's start again, and the flag limits the
        // unescaping below to this line.
        if (escaped) line.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < line.size() && isHexDigit(line[digits])) ++digits;
        // A run of 65 or more hex digits fails here as well as a short one.
        if (digits != 64) {
            error = where + ": does not start with the 64 hex digits of a SHA-256";
            return std::nullopt;
        }
        // 67 is 64 digits, a blank, a blank or "*", and at least one character of name, so an
        // empty name is refused.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
            error = where + ": the digest is not followed by two blanks (or a blank and \"*\") and a file name";
            return std::nullopt;
        }
        // The digest is stored in lower case, so it can be compared byte for byte with a
        // lower-case digest.
        ChecksumEntry entry{lowerAscii(line.substr(0, 64)), std::string()};
        const std::string_view name = line.substr(66);
        for (std::size_t i = 0; i < name.size(); ++i) {
            // Only "\\" and "\n" are unescaped; any other backslash stays as it is, so an escaped
            // name "a\nb" becomes "a", a newline, "b".
            if (escaped && name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == 'n')) {
                entry.fileName += name[i + 1] == 'n' ? '\n' : '\\';
                ++i;
            } else {
                entry.fileName += name[i];
            }
        }
        entries.push_back(std::move(entry));
    }
    // A text made only of blank lines ends here.
    if (entries.empty()) {
        error = "no checksum in it";
        return std::nullopt;
    }
    return entries;
}

std::optional<std::string> expectedDigest(std::string_view sha256Text, std::string_view fileName,
                                          std::string& error) {
    const auto entries = parseSha256Sum(sha256Text, error);
    if (!entries) return std::nullopt;
    // A single entry is taken whatever name it gives.
    if (entries->size() == 1) return entries->front().digest;
    const std::string wanted = lowerAscii(baseName(fileName));
    // Names are compared by base name and ASCII case, so "D:\Dl\Setup.EXE" matches "setup.exe";
    // among duplicates the first match wins.
    for (const ChecksumEntry& e : *entries)
        if (lowerAscii(baseName(e.fileName)) == wanted) return e.digest;
    error = "no checksum for \"" + std::string(baseName(fileName)) + "\" among its " +
            std::to_string(entries->size()) + " entries";
    return std::nullopt;
}

std::optional<std::string> expectedDigest(std::string_view sha256Text, const std::wstring& fileName,
                                          std::string& error) {
    return expectedDigest(sha256Text, detail::utf8(fileName), error);
}

namespace detail {

namespace {

void appendUtf8(std::string& out, std::uint32_t c) {
    // Out-of-range values and lone surrogates become U+FFFD, so the output is always well-formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        // For example, U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(text[i]);
        // With a 16-bit wchar_t, a high surrogate followed by a low one is combined: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate without its partner
        // passes on unchanged and becomes U+FFFD.
        if (sizeof(wchar_t) == 2) {
            c &= 0xFFFF;
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
                const std::uint32_t low = static_cast<std::uint32_t>(text[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

bool isUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned c = b(i);
        // Lead bytes C0 and C1 (overlong two-byte forms) and F5 and above (beyond U+10FFFF) get n
        // = 0.
        std::size_t n = c < 0x80                   ? 1
                        : (c >= 0xC2 && c <= 0xDF) ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
        // A sequence cut off by the end of the text fails here; an empty text is valid.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((b(i + k) & 0xC0) != 0x80) return false;
        // After E0 a second byte below A0 is an overlong form; after ED a second byte of A0 or
        // above encodes a surrogate.
        if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return false;
        // After F0 a second byte below 90 is overlong; after F4 a second byte of 90 or above lies
        // beyond U+10FFFF.
        if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return false;
        i += n;
    }
    return true;
}

}  // namespace detail

}  // namespace quev::client
