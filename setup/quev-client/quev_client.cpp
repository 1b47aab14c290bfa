// The client's side of the installer: see quev_client.h. The text helpers are
// portable; the file, process and signature work is Win32.
#include "quev_client.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sha256.h"
#include "whitespace.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "sysmessage.h"

// MSVC links the signature check's libraries by these lines; other compilers are
// given -lwintrust -lcrypt32.
#ifdef _MSC_VER
#pragma comment(lib, "wintrust.lib")
#pragma comment(lib, "crypt32.lib")
#endif
#endif

namespace quev::client {

namespace {

// Both letter cases count as hex here; `matches` below accepts only lower-case hex.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// Only A to Z are lowered; bytes of 0x80 and above pass unchanged, so file-name comparisons ignore
// case for ASCII letters only.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// What is unusual about the text's encoding for a .sha256 file: a byte-order mark,
// or UTF-16 (a mark of its own, or NUL bytes beside ASCII ones); null when nothing.
const char* unusualEncoding(std::string_view t) {
    // The checks run in order: the UTF-8 mark, then a UTF-16 mark, then a NUL in one of the first
    // two bytes. For example, "a\0b\0" (UTF-16LE without a mark) is caught by the third test
    // because t[1] is NUL.
    if (t.substr(0, 3) == "\xEF\xBB\xBF") return "starts with a UTF-8 byte-order mark (EF BB BF)";
    if (t.substr(0, 2) == "\xFF\xFE" || t.substr(0, 2) == "\xFE\xFF")
        return "is UTF-16 (it starts with the byte-order mark FF FE or FE FF, as PowerShell 5.1's \">\" saves it)";
    if (t.size() >= 2 && (t[0] == '\0' || t[1] == '\0'))
        return "is UTF-16 (NUL bytes between its letters, as PowerShell 5.1's \">\" saves it)";
    return nullptr;
}

// The name after the last "\" or "/".
std::string_view baseName(std::string_view path) {
    // Both separators count. For example, "dl\\sub/Setup.exe" gives "Setup.exe"; a path with
    // neither separator comes back whole.
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// This returns a view into `text`, so the caller's string has to outlive the result.
std::string_view trimWhiteSpace(std::string_view text) { return quev::trimWhiteSpace(text); }

// A missing file, an empty one or one holding only white space gives kFallbackVersion. Otherwise
// the trimmed text is used, so "  1.4.2\r\n" becomes "1.4.2".
std::string versionFrom(const std::optional<std::string>& versionFileContent) {
    const std::string_view version = versionFileContent ? trimWhiteSpace(*versionFileContent) : std::string_view();
    return std::string(version.empty() ? kFallbackVersion : version);
}

// Reads sha256sum's line format, "<64 hex digits><blank><blank or *><name>". The first bad line
// refuses the whole text. `error` is written only when nothing is returned.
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
        // A last line without '\n' has end == npos, so substr takes the rest and the whole
        // remainder is removed, which ends the loop.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // This accepts CRLF endings as well as LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are skipped but still counted, so a line number in an error matches the line
        // as an editor shows it.
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNumber);
        // sha256sum marks a name that holds escapes with a leading backslash; only then are "\\\\"
        // and "\\n" in the name decoded.
        const bool escaped = line.front() == '\\';
        if (escaped) line.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < line.size() && isHex(line[digits])) ++digits;
        // `digits` counts the whole run of hex digits, so 63 digits fail this test, and so does a
        // 65th hex character glued to the digest.
        if (digits != 64) {
            error = where + ": does not start with the 64 hex digits of a SHA-256";
            return std::nullopt;
        }
        // 67 is 64 digits plus the two separator characters plus at least one character of name. A
        // '*' as the second separator is sha256sum's binary-mode mark.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
            error = where + ": the digest is not followed by two blanks (or a blank and \"*\") and a file name";
            return std::nullopt;
        }
        // The digest is stored in lower case, so an upper-case digest in the text compares equal
        // to the lower-case one computed from the file.
        ChecksumEntry entry{lowerAscii(line.substr(0, 64)), std::string()};
        const std::string_view name = line.substr(66);
        for (std::size_t i = 0; i < name.size(); ++i) {
            // Only these two escapes are decoded; any other backslash is copied as it stands. For
            // example, the escaped name "a\\nb" becomes 'a', a newline, 'b'.
            if (escaped && name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == 'n')) {
                entry.fileName += name[i + 1] == 'n' ? '\n' : '\\';
                ++i;
            } else {
                entry.fileName += name[i];
            }
        }
        entries.push_back(std::move(entry));
    }
    // An empty text, or one with only blank lines, reaches this point with no entries and is
    // refused.
    if (entries.empty()) {
        error = "no checksum in it";
        return std::nullopt;
    }
    return entries;
}

// A text with a single entry gives its digest whatever name that entry carries. With several
// entries, the one whose base name equals the file's base name (ignoring ASCII case) wins; with
// duplicate names, the first one wins.
std::optional<std::string> expectedDigest(std::string_view sha256Text, std::string_view fileName,
                                          std::string& error) {
    const auto entries = parseSha256Sum(sha256Text, error);
    if (!entries) return std::nullopt;
    if (entries->size() == 1) return entries->front().digest;
    // For example, "C:\\dl\\Setup.EXE" matches an entry named "./setup.exe", since both reduce to
    // "setup.exe".
    const std::string wanted = lowerAscii(baseName(fileName));
    for (const ChecksumEntry& e : *entries)
        if (lowerAscii(baseName(e.fileName)) == wanted) return e.digest;
    error = "no checksum for \"" + std::string(baseName(fileName)) + "\" among its " +
            std::to_string(entries->size()) + " entries";
    return std::nullopt;
}

std::optional<std::string> expectedDigest(std::string_view sha256Text, const std::wstring& fileName,
                                          std::string& error) {
    // The wide name is turned into UTF-8 so that it compares byte for byte with the names in the
    // text.
    return expectedDigest(sha256Text, detail::utf8(fileName), error);
}

std::string StartReport::lastUpdateText() const {
    // Any value outside the two named cases falls through to the same text as nothingPending.
    switch (lastUpdate) {
        case LastUpdate::updated:
            return "updated to " + lastUpdateVersion;
        case LastUpdate::rolledBack:
            return "rolled back from " + lastUpdateVersion;
        case LastUpdate::nothingPending:
            break;
    }
    return "nothing pending";
}

namespace detail {

namespace {

void appendUtf8(std::string& out, std::uint32_t c) {
    // Surrogate halves and values above U+10FFFF become U+FFFD. For example, U+00E9 takes the
    // two-byte branch: 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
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

// The value of `digits` decimal digits at `at`, nothing when one is not a digit.
std::optional<std::uint64_t> decimalAt(std::string_view s, std::size_t at, std::size_t digits) {
    // For example, "0000000000000512" with 16 digits gives 512. The caller keeps at + digits
    // within s.
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(s[i] - '0');
    }
    return v;
}

std::uint64_t littleEndian(std::string_view b, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    // The loop runs from the highest byte down. For example, the bytes 80 00 00 00 give 0x80.
    for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The file offset where the program's last section ends, from its PE headers.
std::optional<std::uint64_t> endOfSections(std::string_view b) {
    // In the PE format, offset 0x3C holds the offset of the "PE\0\0" signature. Because `b` is
    // only what the caller read, the headers and the section table have to lie inside it.
    if (b.size() < 64 || b.substr(0, 2) != "MZ") return std::nullopt;
    const std::uint64_t pe = littleEndian(b, 0x3C, 4);
    if (pe + 24 > b.size() || b.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
    // The count of sections is at pe+6, and the size of the optional header is at pe+20. The
    // section table follows the 24 bytes of signature and file header, and each entry is 40 bytes
    // long.
    const std::uint64_t sections = littleEndian(b, pe + 6, 2);
    const std::uint64_t table = pe + 24 + littleEndian(b, pe + 20, 2);
    if (sections == 0 || table + 40 * sections > b.size()) return std::nullopt;
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < sections; ++i) {
        // In each 40-byte entry, the raw size sits at 16 and the raw file offset at 20.
        const std::uint64_t rawSize = littleEndian(b, table + 40 * i + 16, 4);
        const std::uint64_t rawOffset = littleEndian(b, table + 40 * i + 20, 4);
        // The result is the furthest raw end of any section that has raw data. For example,
        // sections at 0x400 (size 0x1000) and at 0x1400 (size 0x200) give 0x1600. Bytes after this
        // point are where the payload header is looked for.
        if (rawSize != 0 && rawOffset + rawSize > end) end = rawOffset + rawSize;
    }
    // A program whose sections have no raw data gives no place to look.
    if (end == 0) return std::nullopt;
    return end;
}

// The payload header's two forms (docs/payload.md): "#" a decimal digit, "*" a
// lower-case hex digit; the stamp's size is the first run of digits, its digest the
// first run of hex digits.
constexpr std::string_view kHeaderV2 =
    "QUEV-PAYLOAD 2\nstamp ################\nimage ################\n"
    "stamp-sha256 ****************************************************************\n"
    "image-sha256 ****************************************************************\n";
// The V1 header is the V2 header's first three lines with "1" in place of "2". The stamp size
// therefore sits at 21 in both: 15 for the first line plus 6 for "stamp ". The stamp digest sits
// at 74: 38 + 23 for the image line + 13 for "stamp-sha256 ".
constexpr std::string_view kHeaderV1 = "QUEV-PAYLOAD 1\nstamp ################\nimage ################\n";
constexpr std::size_t kStampSizeAt = 21, kStampDigestAt = 74;

// The length has to be equal. '#' accepts a decimal digit, '*' a lower-case hex digit, and every
// other character must match as it stands, so upper-case hex fails.
bool matches(std::string_view pattern, std::string_view bytes) {
    if (bytes.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = bytes[i];
        if (pattern[i] == '#'   ? !(c >= '0' && c <= '9')
            : pattern[i] == '*' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                : c != pattern[i])
            return false;
    }
    return true;
}

// A record field: "<name> <size> <bytes>\n" at the front of `text`, consumed.
std::optional<std::string> takeField(std::string_view& text, std::string_view name) {
    // The value is length-prefixed, so it may hold blanks or newlines. For example, "to 5 1.2.3\n"
    // gives "1.2.3". On failure `text` may already have lost the name, and callers drop it then.
    if (text.substr(0, name.size() + 1) != std::string(name) + " ") return std::nullopt;
    text.remove_prefix(name.size() + 1);
    std::size_t digits = 0;
    while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits >= text.size() || text[digits] != ' ') return std::nullopt;
    // Each of these digits was checked above, so decimalAt yields a value here.
    const std::size_t size = std::size_t(*decimalAt(text, 0, digits));
    text.remove_prefix(digits + 1);
    // The value has to be followed by exactly '\n'; a value that is too short or too long is
    // refused.
    if (text.size() < size + 1 || text[size] != '\n') return std::nullopt;
    std::string value(text.substr(0, size));
    text.remove_prefix(size + 1);
    return value;
}

// This must be the record's exact first line; anything else makes parseRecord refuse the text.
constexpr std::string_view kRecordFirstLine = "quev-client last-update 1\n";

}  // namespace

// Where wchar_t is 2 bytes, the text is UTF-16 and surrogate pairs are joined; a lone surrogate
// reaches appendUtf8 and becomes U+FFFD.
std::string utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(text[i]);
        if (sizeof(wchar_t) == 2) {
            // The mask keeps a signed or wider wchar_t value within 16 bits.
            c &= 0xFFFF;
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
                const std::uint32_t low = static_cast<std::uint32_t>(text[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

// This is strict UTF-8. Lead bytes C0, C1 and F5 and above are refused, as are truncated sequences
// and continuation bytes out of place.
bool isUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned c = b(i);
        std::size_t n = c < 0x80                   ? 1
                        : (c >= 0xC2 && c <= 0xDF) ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((b(i + k) & 0xC0) != 0x80) return false;
        // These cases refuse overlong three-byte forms (E0 followed by less than A0) and
        // surrogates (ED followed by A0 or more). For example, ED A0 80, which would be U+D800, is
        // refused.
        if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return false;
        // These cases refuse overlong four-byte forms (F0 below 90) and values past U+10FFFF (F4
        // at 90 or above).
        if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return false;
        i += n;
    }
    return true;
}

// Finds the stamp appended after the program's last section. The header comes first, then the
// stamp, and the stamp's digest is checked in the V2 form. `readAt` may return fewer bytes than
// asked near the end of the file, and each read is checked.
std::optional<std::string> installerStamp(
    const std::function<std::optional<std::string>(std::uint64_t offset, std::size_t count)>& readAt) {
    // The PE headers and section table have to lie within these first 4096 bytes.
    const std::optional<std::string> head = readAt(0, 4096);
    if (!head) return std::nullopt;
    const std::optional<std::uint64_t> at = endOfSections(*head);
    if (!at) return std::nullopt;
    const std::optional<std::string> header = readAt(*at, kHeaderV2.size());
    if (!header) return std::nullopt;
    std::string_view h = *header;
    const bool v2 = matches(kHeaderV2, h);
    // A V1 header is shorter, so the V2-sized read also takes in the start of the stamp; only its
    // first kHeaderV1.size() bytes are compared. A short read fails on length.
    if (!v2 && !matches(kHeaderV1, h.substr(0, kHeaderV1.size()))) return std::nullopt;
    // `matches` has already proven 16 digits at this place, so decimalAt gives a value.
    const std::uint64_t size = *decimalAt(h, kStampSizeAt, 16);
    // A size of zero, or one above kMaxStamp, is refused before anything is read, which bounds the
    // allocation.
    if (size == 0 || size > kMaxStamp) return std::nullopt;
    // The stamp follows the header directly, for example at end + 146 for V2.
    const std::uint64_t stampAt = *at + (v2 ? kHeaderV2.size() : kHeaderV1.size());
    std::optional<std::string> stamp = readAt(stampAt, std::size_t(size));
    // A file that ends before the stamp is complete gives no stamp.
    if (!stamp || stamp->size() != size) return std::nullopt;
    // Only V2 carries a digest; a V1 stamp is used unchecked.
    if (v2 && quev::toHex(quev::sha256(stamp->data(), stamp->size())) != h.substr(kStampDigestAt, 64))
        return std::nullopt;
    return stamp;
}

// Each field is length-prefixed. For example, to "1.2", from "1.1" and not reported give
// "quev-client last-update 1\nto 3 1.2\nfrom 3 1.1\nstate handed-over\n".
std::string formatRecord(const HandOverRecord& r) {
    return std::string(kRecordFirstLine) + "to " + std::to_string(r.to.size()) + " " + r.to + "\nfrom " +
           std::to_string(r.from.size()) + " " + r.from + "\nstate " + (r.reported ? "reported" : "handed-over") +
           "\n";
}

// This is the inverse of formatRecord. Fields come in fixed order, the state line must be all that
// remains, and `to` must not be empty, while `from` may be.
std::optional<HandOverRecord> parseRecord(std::string_view text) {
    if (text.substr(0, kRecordFirstLine.size()) != kRecordFirstLine) return std::nullopt;
    text.remove_prefix(kRecordFirstLine.size());
    HandOverRecord r;
    std::optional<std::string> to = takeField(text, "to");
    if (!to) return std::nullopt;
    std::optional<std::string> from = takeField(text, "from");
    if (!from) return std::nullopt;
    if (text == "state reported\n") r.reported = true;
    else if (text != "state handed-over\n") return std::nullopt;
    if (to->empty()) return std::nullopt;
    r.to = std::move(*to);
    r.from = std::move(*from);
    return r;
}

// For the running version: if it equals `to` and the record is unreported, the outcome is updated
// and the record is kept marked reported. If it equals `to` and the record is already reported,
// the outcome is nothing pending and the record is dropped. If it equals `from`, the outcome is
// rolled back and the record is dropped. Anything else drops the record with nothing pending. When
// to equals from, the first branch wins.
RecordDecision decide(const HandOverRecord& record, std::string_view runningVersion) {
    RecordDecision d;
    if (runningVersion == record.to) {
        if (!record.reported) {
            d.outcome = LastUpdate::updated;
            d.keep = record;
            d.keep->reported = true;
        }
    } else if (runningVersion == record.from) {
        d.outcome = LastUpdate::rolledBack;
    }
    return d;
}

}  // namespace detail

#ifdef _WIN32

namespace {

// A handle closed at the end of the scope; INVALID_HANDLE_VALUE and null are no handle.
class Handle {
public:
    // CreateFileW reports failure as INVALID_HANDLE_VALUE; turning that into null lets the bool
    // test cover both "no handle" values.
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_) CloseHandle(h_);
    }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE get() const { return h_; }
    // Ownership passes to the caller, and the destructor then closes nothing.
    HANDLE release() {
        const HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_;
};

// This uses the usual two-call pattern: the first call measures, the second converts. When
// conversion fails, an empty string comes back.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    // The size query and the fill use the same arguments, so `n` matches what the second call
    // writes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for an error code, on one line, in the user's language
// (which the system chooses), with the code beside it.
std::string systemText(DWORD code) {
    // For example, code 5 gives the system's text followed by " (0x00000005)"; with no text it
    // gives "error 0x00000005".
    const std::optional<std::wstring> message = quev::systemMessageIn(code, 0);
    const std::string text = message ? std::string(trimWhiteSpace(narrow(*message))) : std::string();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return text.empty() ? std::string("error ") + hex : text + " (" + hex + ")";
}

std::wstring envValue(const wchar_t* name) {
    // The first call gives the size including the terminating NUL, and the second gives the length
    // without it, so resize drops the NUL. A missing or empty variable gives an empty string.
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

// The file's bytes; nothing when it cannot be read or holds more than `limit`.
std::optional<std::string> readWhole(const std::wstring& path, std::size_t limit = std::string().max_size()) {
    // The wide sharing lets other processes write, rename or delete the file while it is read
    // here.
    Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return std::nullopt;
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f.get(), buffer, sizeof buffer, &got, nullptr)) {
        // A successful read of zero bytes is the end of the file. A failed ReadFile leaves the
        // loop and gives nothing.
        if (got == 0) return out;
        out.append(buffer, got);
        // The limit is tested after each append, so up to one buffer beyond `limit` is read before
        // the file is refused.
        if (out.size() > limit) return std::nullopt;
    }
    return std::nullopt;
}

// Every folder of the path from the drive (or share) on, where missing.
void makeFolders(const std::wstring& path) {
    // Starting at 3 skips "C:\\", so the drive root is never created. For "C:\\a\\b", the loop
    // creates "C:\\a" and then "C:\\a\\b".
    std::size_t from = 3;
    if (path.rfind(L"\\\\", 0) == 0) {  // \\server\share\ is not made
        // For a UNC path the start moves past "\\\\server\\share".
        from = path.find(L'\\', 2);
        from = from == std::wstring::npos ? path.size() : path.find(L'\\', from + 1);
        if (from == std::wstring::npos) from = path.size();
    }
    for (std::size_t i = from; i <= path.size(); ++i)
        if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// Writes the data as the whole file; 0, or the system's error code of the call that
// failed. With `flush`, the data is on the disk before the file is closed.
DWORD writeWhole(const std::wstring& path, std::string_view data, bool flush = false) {
    // CREATE_ALWAYS creates or truncates the file, and FILE_SHARE_READ lets readers in while it is
    // written.
    Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return GetLastError();
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile may write less than asked, so the loop carries on from the rest.
        if (!WriteFile(f.get(), data.data(), DWORD(data.size()), &written, nullptr)) return GetLastError();
        // A write that reports success with no bytes would otherwise loop forever.
        if (written == 0) return ERROR_WRITE_FAULT;
        data.remove_prefix(written);
    }
    if (flush && !FlushFileBuffers(f.get())) return GetLastError();
    return 0;
}

// The SHA-256 of the open file from its start, as hex; nothing after a failed read.
std::optional<std::string> hashOf(HANDLE file, DWORD& failure) {
    // This reads from the handle's current position, which is the start only for a freshly opened
    // handle, as in prepareChecked.
    quev::Sha256 hash;
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    for (;;) {
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            failure = GetLastError();
            return std::nullopt;
        }
        if (got == 0) return quev::toHex(hash.finish());
        hash.update(buffer.data(), got);
    }
}

// The pinned thumbprint as 64 lower-case hex digits (blanks and colons between
// the digits dropped); nothing when it is not one.
std::optional<std::string> thumbprintPin(std::string_view text) {
    // For example, "AB:CD ..." or "ab cd ..." both give "abcd...". Any other character refuses the
    // pin.
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':') continue;
        if (!isHex(c)) return std::nullopt;
        digits += lowerAscii(c);
    }
    if (digits.size() != 64) return std::nullopt;
    return digits;
}

// A distinguished name as Windows writes it: X.500 form, the most specific part
// first (what PowerShell shows as a certificate's Subject and Issuer).
std::string nameText(CERT_NAME_BLOB& name) {
    const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // The count includes the terminating NUL, so 1 or less means an empty name; the NUL is cut off
    // after the fill.
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name, flags, nullptr, 0);
    if (n <= 1) return {};
    std::wstring text(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &name, flags, text.data(), n);
    text.resize(n - 1);
    return narrow(text);
}

// The certificate's simple display name (its common name, as the file's
// properties show it).
std::string displayName(PCCERT_CONTEXT cert) {
    // The count includes the NUL, as in nameText.
    const DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (n <= 1) return {};
    std::wstring name(n, L'\0');
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
    name.resize(n - 1);
    return narrow(name);
}

// signerSubject alone is not a pin here, although signatureError still compares it once a check
// runs.
bool pinsSigner(const UpdateChecks& checks) {
    return !checks.signerSha256.empty() || !checks.signerSubjectDn.empty() || !checks.signerIssuerDn.empty();
}

// One WinVerifyTrust verification of the open file (Authenticode policy), its
// state kept for a look at the signer and closed at the end of the scope.
class Verification {
public:
    // VERIFY keeps WinVerifyTrust's state in hWVTStateData until the CLOSE in the destructor,
    // which signer() needs. Passing hFile checks the held handle's contents. INVALID_HANDLE_VALUE
    // as the window means no user interaction.
    Verification(const std::wstring& path, HANDLE file, DWORD revocationChecks) {
        fileInfo_.cbStruct = sizeof fileInfo_;
        fileInfo_.pcwszFilePath = path.c_str();
        fileInfo_.hFile = file;
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = revocationChecks;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &fileInfo_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        // Revocation from the cache alone, the root's left out (it has no issuer
        // to revoke it).
        data_.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
        status_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    Verification(const Verification&) = delete;
    Verification& operator=(const Verification&) = delete;
    // The state is closed whatever the verification's status was.
    ~Verification() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    LONG status() const { return status_; }
    // The signing certificate (the first of the signer's chain); null when none.
    PCCERT_CONTEXT signer() const {
        // The signing certificate is element 0 of the first signer's chain. The pointer belongs to
        // the verification state, so it is valid only while this object lives.
        if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData))
            if (CRYPT_PROVIDER_SGNR* s = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0))
                if (s->csCertChain > 0 && s->pasCertChain) return s->pasCertChain[0].pCert;
        return nullptr;
    }

private:
    // WINTRUST_ACTION_GENERIC_VERIFY_V2 is the Authenticode policy.
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO fileInfo_{};
    WINTRUST_DATA data_{};
    LONG status_ = 0;
};

// The Authenticode check of the open file and the pins of its signer (see
// UpdateChecks); the refusal's text, or nothing.
std::string signatureError(const std::wstring& path, HANDLE file, const std::string& what,
                           const UpdateChecks& checks) {
    // A malformed pin is refused before any verification runs.
    std::optional<std::string> thumbprint;
    if (!checks.signerSha256.empty() && !(thumbprint = thumbprintPin(checks.signerSha256)))
        return what + ": the pinned thumbprint \"" + checks.signerSha256 + "\" is not a SHA-256 (64 hex digits)";
    // Subject DN and issuer DN have to be both set or both empty.
    if (checks.signerSubjectDn.empty() != checks.signerIssuerDn.empty())
        return what + ": the signer is pinned by its " +
               (checks.signerIssuerDn.empty() ? "subject without its issuer" : "issuer without its subject") +
               " (signerSubjectDn and signerIssuerDn go together)";
    // std::optional lets the non-copyable Verification be closed and built again in place.
    std::optional<Verification> verified;
    verified.emplace(path, file, WTD_REVOKE_WHOLECHAIN);
    // Nothing in the cache to tell whether a certificate is revoked: as without
    // the revocation check (which a second verification shows alone).
    if (verified->status() == LONG(CERT_E_REVOCATION_FAILURE)) {
        // Resetting first closes the first verification's state before the second one opens.
        verified.reset();
        verified.emplace(path, file, WTD_REVOKE_NONE);
    }
    const LONG status = verified->status();
    if (status == LONG(TRUST_E_NOSIGNATURE)) return what + " is not signed";
    // The status is passed to systemText as an error code.
    if (status != ERROR_SUCCESS) return what + " has no valid signature: " + systemText(DWORD(status));
    // With no subject and no pin, a valid signature is enough.
    if (checks.signerSubject.empty() && !pinsSigner(checks)) return {};
    const PCCERT_CONTEXT cert = verified->signer();
    if (!cert) return what + " has no signing certificate to compare";
    // Comparisons run in order (display name, thumbprint, then subject and issuer DN), and the
    // first mismatch is the error returned.
    if (!checks.signerSubject.empty())
        if (const std::string subject = displayName(cert); subject != checks.signerSubject)
            return what + " is signed by \"" + subject + "\", not by \"" + checks.signerSubject + "\"";
    if (thumbprint)
        if (const std::string actual = quev::toHex(quev::sha256(cert->pbCertEncoded, cert->cbCertEncoded));
            actual != *thumbprint)
            return what + " is signed by the certificate with the SHA-256 thumbprint " + actual + ", not " +
                   *thumbprint;
    if (!checks.signerSubjectDn.empty()) {
        const std::string subject = nameText(cert->pCertInfo->Subject), issuer = nameText(cert->pCertInfo->Issuer);
        // Both names have to match exactly, as nameText writes them.
        if (subject != checks.signerSubjectDn || issuer != checks.signerIssuerDn)
            return what + " is signed by \"" + subject + "\" issued by \"" + issuer + "\", not by \"" +
                   checks.signerSubjectDn + "\" issued by \"" + checks.signerIssuerDn + "\"";
    }
    return {};
}

}  // namespace

namespace {

// These folders sit directly under LOCALAPPDATA.
std::wstring installFolder(const std::wstring& localAppData) {
    return localAppData + L"\\" + widen(kInstallFolder);
}
std::wstring clientFolder(const std::wstring& localAppData) { return localAppData + L"\\" + widen(kClientFolder); }
std::wstring recordPath(const std::wstring& localAppData) {
    return clientFolder(localAppData) + L"\\" + widen(kLastUpdateFile);
}

// The version a client runs as: version.txt of the install folder, trimmed.
std::string runningVersion(const std::wstring& localAppData) {
    // A missing version.txt gives kFallbackVersion.
    return versionFrom(readWhole(installFolder(localAppData) + L"\\" + widen(kVersionFile)));
}

// These mean another process has the file open without sharing, or has locked it;
// confirmStartReport retries only these.
bool isBusy(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

// A name part no other process, and no other call in this one, uses at the same time.
std::wstring uniqueSuffix() {
    // The process id keeps processes apart and the counter keeps calls apart, for example
    // ".4242-3".
    static std::atomic<unsigned> counter{0};
    return L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

// Puts the record at the path whole: written beside it and flushed, then renamed
// over it; with `replace` false only where there is none (a newer one stays).
bool putRecord(const std::wstring& path, const detail::HandOverRecord& record, bool replace) {
    // The unique temp name keeps writers running at the same time from clobbering each other's
    // file.
    const std::wstring temp = path + uniqueSuffix() + L".new";
    // Without MOVEFILE_REPLACE_EXISTING, the rename fails where a record exists.
    // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk. On any failure the temp
    // file is deleted.
    if (writeWhole(temp, detail::formatRecord(record), true) == 0 &&
        MoveFileExW(temp.c_str(), path.c_str(), (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH))
        return true;
    DeleteFileW(temp.c_str());
    return false;
}

// The last hand-over's outcome for a start of `version`, into the report. The
// record is taken by renaming it, so of several starts at once one reports it; it is
// then put back as decided (marked reported) or removed.
void takeLastUpdate(const std::wstring& localAppData, const std::string& version, StartReport& report) {
    // Renaming is the claim: only one process's rename of the record succeeds. With no record, the
    // report is left as it was.
    const std::wstring path = recordPath(localAppData);
    const std::wstring taken = path + uniqueSuffix() + L".taken";
    if (!MoveFileExW(path.c_str(), taken.c_str(), 0)) return;
    // The read is capped at 64 KiB.
    const std::optional<std::string> text = readWhole(taken, 64 * 1024);
    // A record that cannot be read or parsed leaves the report alone, and it is still deleted
    // below.
    if (const std::optional<detail::HandOverRecord> record = text ? detail::parseRecord(*text) : std::nullopt) {
        const detail::RecordDecision d = detail::decide(*record, version);
        // `replace` is false, so a record written by a commit after the take is not overwritten.
        if (d.keep) putRecord(path, *d.keep, false);
        report.lastUpdate = d.outcome;
        // The versions are filled in only for updated or rolled back.
        if (d.outcome != LastUpdate::nothingPending) {
            report.lastUpdateVersion = record->to;
            report.lastUpdateFrom = record->from;
        }
    }
    DeleteFileW(taken.c_str());
}

// Up to `count` bytes of the file from `offset` (fewer at its end), whatever its
// file pointer; nothing after a failed read.
std::optional<std::string> readAt(HANDLE file, std::uint64_t offset, std::size_t count) {
    // The offset in OVERLAPPED sets where each read starts, so the handle's file pointer does not
    // matter. Reads may come back short, so the loop continues until `count` bytes arrive or the
    // file ends.
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        OVERLAPPED at{};
        // For example, offset 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        at.Offset = DWORD((offset + got) & 0xFFFFFFFFu);
        at.OffsetHigh = DWORD((offset + got) >> 32);
        DWORD n = 0;
        if (!ReadFile(file, &out[got], DWORD(count - got), &n, &at)) {
            // A read at or past the end can fail with ERROR_HANDLE_EOF; that ends the data and is
            // not an error.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::nullopt;
        }
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

// This process's hand-over: none, one ready (prepared, not yet committed), or one
// committed; a process hands over once.
enum : int { kNoHandOver, kHandOverReady, kHandedOver };
// prepare, commit and abandon share this state; it allows one prepared hand-over at a time and
// none after a commit.
std::atomic<int> handOverState{kNoHandOver};

// HandOver keeps its handles as void*. Nulling the handle after closing it makes repeated calls do
// nothing.
void closeHandle(void*& h) {
    if (h) CloseHandle(static_cast<HANDLE>(h));
    h = nullptr;
}

}  // namespace

struct HandOverAccess {
    // A failed hand-over holds only its error text.
    static HandOver failed(std::string error) {
        HandOver h;
        h.error_ = std::move(error);
        return h;
    }
    // The three handles pass to the HandOver, which owns them from then on.
    static HandOver ready(HANDLE process, HANDLE thread, HANDLE file, DWORD processId, std::string version,
                          std::string what) {
        HandOver h;
        h.process_ = process;
        h.thread_ = thread;
        h.file_ = file;
        h.processId_ = processId;
        h.version_ = std::move(version);
        h.what_ = std::move(what);
        return h;
    }
};

namespace {

// The checks and the suspended process; `shown` is the path as the texts name it.
HandOver prepareChecked(const std::wstring& path, const std::string& shown, std::string_view expectedSha256,
                        const UpdateChecks& checks, void (*afterChecks)(void*), void* context) {
    // The steps run in this order: parse the checksum text, open the file with read-only sharing,
    // hash it, check the signature, read the stamp, call afterChecks, create the suspended
    // process, then give it a handle to the file.
    const std::string what = "the installer " + shown;
    std::string error;
    // The shown name selects the entry when the text lists several files.
    const std::optional<std::string> expected = expectedDigest(expectedSha256, shown, error);
    if (!expected) return HandOverAccess::failed("the checksum text for " + shown + " is not usable: " + error);
    if (path.empty()) return HandOverAccess::failed("no installer path given");
    // Read sharing only: nobody can write, replace, rename or delete the file
    // while it is held, so what was checked is what gets started.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return HandOverAccess::failed("cannot open " + what + ": " + systemText(GetLastError()));
    DWORD readFailure = 0;
    const std::optional<std::string> actual = hashOf(file.get(), readFailure);
    if (!actual) return HandOverAccess::failed("cannot read " + what + ": " + systemText(readFailure));
    // `expected` is lower case from the parser and `actual` comes from toHex on the file's bytes.
    if (*actual != *expected)
        return HandOverAccess::failed(what + " does not match its checksum: its SHA-256 is " + *actual +
                                      ", the .sha256 text gives " + *expected);
    // Any pin forces the signature check, even when checks.signature is false.
    if (checks.signature || pinsSigner(checks))
        if (std::string e = signatureError(path, file.get(), what, checks); !e.empty())
            return HandOverAccess::failed(e);
    const HANDLE held = file.get();
    // A missing stamp becomes an empty version below, which makes commit skip writing the record.
    const std::optional<std::string> stamp = detail::installerStamp(
        [held](std::uint64_t offset, std::size_t count) { return readAt(held, offset, count); });
    // afterChecks runs once all checks have passed and before any process exists.
    if (afterChecks) afterChecks(context);

    // Out of the caller's job where it allows that: a job that ends its processes
    // when the client's launcher closes it would end the installer too. A job that
    // allows no breakaway refuses the flag (access denied); then the installer
    // stays in it.
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    DWORD failure = 0;
    for (const DWORD breakaway : {DWORD(CREATE_BREAKAWAY_FROM_JOB), DWORD(0)}) {
        // The command line is rebuilt on each try because CreateProcessW may modify its buffer.
        std::wstring commandLine = L"\"" + path + L"\" --update";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started =
            CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | breakaway, nullptr, nullptr, &startup, &process);
        failure = started ? 0 : GetLastError();
        if (started || failure != ERROR_ACCESS_DENIED) break;
    }
    if (!started) return HandOverAccess::failed("cannot start " + what + ": " + systemText(failure));
    // These own the handles, so the early return below closes them.
    Handle processHandle(process.hProcess), threadHandle(process.hThread);
    // The installer's own handle to its file, which it never learns of, holds the
    // file as long as the installer runs, after this process has ended.
    HANDLE inInstaller = nullptr;
    // The duplicated handle's value is not passed on; it lives in the installer's process and
    // closes when that process ends.
    if (!DuplicateHandle(GetCurrentProcess(), file.get(), process.hProcess, &inInstaller, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        const DWORD e = GetLastError();
        // The suspended installer is ended so no process is left waiting; the wait is bounded at 5
        // seconds.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        return HandOverAccess::failed("cannot hold " + what + " for the installer's run: " + systemText(e));
    }
    return HandOverAccess::ready(processHandle.release(), threadHandle.release(), file.release(),
                                 process.dwProcessId, stamp.value_or(""), what);
}

HandOver prepare(const std::wstring& path, const std::string& shown, std::string_view expectedSha256,
                 const UpdateChecks& checks, void (*afterChecks)(void*), void* context) {
    // Only the move from kNoHandOver succeeds. On failure, `state` receives the current value,
    // which picks the message.
    int state = kNoHandOver;
    if (!handOverState.compare_exchange_strong(state, kHandOverReady))
        return HandOverAccess::failed(state == kHandOverReady
                                          ? "an update is already being handed over from this process"
                                          : "an update was already handed over from this process");
    HandOver h = prepareChecked(path, shown, expectedSha256, checks, afterChecks, context);
    // A failed preparation frees the slot for a later try; a ready one keeps it until commit or
    // abandon.
    if (!h.ready()) handOverState.store(kNoHandOver);
    return h;
}

HandOver prepareUtf8(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks,
                     void (*afterChecks)(void*), void* context) {
    // The path is checked before widen, because widen would quietly replace bytes that are not
    // UTF-8.
    if (!detail::isUtf8(installerPath))
        return HandOverAccess::failed(
            "the installer path is not UTF-8 text (a path in the ANSI code page, as std::filesystem::path::string() "
            "or an ...A function gives it?): pass it as UTF-8 or as a std::wstring");
    return prepare(widen(installerPath), installerPath, expectedSha256, checks, afterChecks, context);
}

Outcome commitPrepared(HandOver h) {
    // A failed preparation's error is passed through unchanged.
    if (!h.ready()) return {h.error()};
    return h.commit();
}

}  // namespace

// The steps run in order: find LOCALAPPDATA, read the running version, write the health file
// (retrying while busy), then take the last hand-over's record.
StartReport confirmStartReport() {
    StartReport report;
    const std::wstring localAppData = envValue(L"LOCALAPPDATA");
    // Without LOCALAPPDATA, nothing is written and no record is taken; the report carries the
    // fallback version.
    if (localAppData.empty()) {
        report.version = std::string(kFallbackVersion);
        report.systemError = ERROR_ENVVAR_NOT_FOUND;
        report.error = "no LOCALAPPDATA in this process's environment: update-health.txt was not written";
        return report;
    }
    const std::wstring folder = installFolder(localAppData);
    report.version = runningVersion(localAppData);
    makeFolders(folder);
    const std::wstring health = folder + L"\\" + widen(kHealthFile);
    // The health file holds the running version.
    DWORD failure = writeWhole(health, report.version);
    // There are at most kHealthWriteTries writes in all, with a sleep only between busy failures;
    // any other failure is not retried.
    for (int tries = 1; tries < kHealthWriteTries && isBusy(failure); ++tries) {
        Sleep(kHealthWriteRetryMs);
        failure = writeWhole(health, report.version);
    }
    report.written = failure == 0;
    if (!report.written) {
        report.systemError = failure;
        report.error = "cannot write " + narrow(health) + ": " + systemText(failure);
        if (isBusy(failure))
            report.error += ", still after " + std::to_string(kHealthWriteTries) + " tries " +
                            std::to_string(kHealthWriteRetryMs) + " ms apart";
    }
    // The record is taken even when the health file could not be written.
    takeLastUpdate(localAppData, report.version, report);
    return report;
}

// Only the version is kept; the report's error and hand-over outcome are dropped.
std::string confirmStart() { return confirmStartReport().version; }

HandOver::HandOver(HandOver&& o) noexcept
    : process_(o.process_),
      thread_(o.thread_),
      file_(o.file_),
      processId_(o.processId_),
      error_(std::move(o.error_)),
      version_(std::move(o.version_)),
      what_(std::move(o.what_)) {
    // The source's handles are nulled so that its destructor's abandon does not end the process
    // now owned here.
    o.process_ = o.thread_ = o.file_ = nullptr;
    o.processId_ = 0;
}

HandOver& HandOver::operator=(HandOver&& o) noexcept {
    if (this != &o) {
        // Any hand-over this object held before is abandoned first, which ends its suspended
        // installer.
        abandon();
        process_ = o.process_;
        thread_ = o.thread_;
        file_ = o.file_;
        processId_ = o.processId_;
        error_ = std::move(o.error_);
        version_ = std::move(o.version_);
        what_ = std::move(o.what_);
        o.process_ = o.thread_ = o.file_ = nullptr;
        o.processId_ = 0;
    }
    return *this;
}

HandOver::~HandOver() { abandon(); }

Outcome HandOver::commit() {
    // A HandOver that failed to prepare returns its own error.
    if (!ready()) return {error_.empty() ? "no update is prepared" : error_};
    // The record first: once the installer runs, this client may be ended any moment.
    const std::wstring localAppData = envValue(L"LOCALAPPDATA");
    bool recorded = false;
    // Without a stamp version or LOCALAPPDATA, no record is written, but the installer still
    // starts.
    if (!version_.empty() && !localAppData.empty()) {
        makeFolders(clientFolder(localAppData));
        // `from` is this client's running version, so the next start can tell an update from a
        // rollback; `replace` is true.
        recorded = putRecord(recordPath(localAppData), {version_, runningVersion(localAppData), false}, true);
    }
    // ResumeThread returns the previous suspend count, or -1 on failure.
    if (ResumeThread(static_cast<HANDLE>(thread_)) == DWORD(-1)) {
        const DWORD e = GetLastError();
        // The record is removed so that the next start does not report an update that never began.
        if (recorded) DeleteFileW(recordPath(localAppData).c_str());
        abandon();
        return {"cannot start " + what_ + ": " + systemText(e)};
    }
    closeHandle(thread_);
    closeHandle(process_);
    // Once resumed, the installer holds the file through its own duplicated handle.
    closeHandle(file_);  // the installer holds its own handle to it now
    // kHandedOver makes every later prepare in this process refuse.
    handOverState.store(kHandedOver);
    return {};
}

void HandOver::abandon() {
    if (!ready()) return;
    // Ending the suspended installer also closes its duplicated file handle. The wait is bounded
    // at 5 seconds.
    TerminateProcess(static_cast<HANDLE>(process_), 1);
    WaitForSingleObject(static_cast<HANDLE>(process_), 5000);
    closeHandle(thread_);
    closeHandle(process_);
    closeHandle(file_);
    processId_ = 0;
    // The slot is freed so that another prepare can run.
    handOverState.store(kNoHandOver);
}

HandOver prepareUpdate(const std::string& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks) {
    // The UTF-8 path is checked and then widened for the system calls.
    return prepareUtf8(installerPath, expectedSha256, checks, nullptr, nullptr);
}

HandOver prepareUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks) {
    // The wide path's UTF-8 form is the name used in texts and in the checksum lookup.
    return prepare(installerPath, detail::utf8(installerPath), expectedSha256, checks, nullptr, nullptr);
}

Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks) {
    // Prepares and commits in one call; a failed preparation's error is the outcome.
    return commitPrepared(prepareUtf8(installerPath, expectedSha256, checks, nullptr, nullptr));
}

Outcome startUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                    const UpdateChecks& checks) {
    // This is the same as the narrow form, for a wide path.
    return commitPrepared(prepareUpdate(installerPath, expectedSha256, checks));
}

namespace detail {

Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks,
                    void (*afterChecks)(void*), void* context) {
    // This variant also passes afterChecks, which runs between the checks and the process's
    // creation.
    return commitPrepared(prepareUtf8(installerPath, expectedSha256, checks, afterChecks, context));
}

HandOver prepareUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks, void (*afterChecks)(void*), void* context) {
    // This is the wide form with the afterChecks hook.
    return prepare(installerPath, utf8(installerPath), expectedSha256, checks, afterChecks, context);
}

}  // namespace detail

#endif  // _WIN32

}  // namespace quev::client
