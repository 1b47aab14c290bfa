#pragma once
// What every unit of the client library shares: the folder and file names below
// LOCALAPPDATA that the installer and the client agree on, the text helpers, and
// the result of a call that can fail. Portable: it builds natively too.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quev::client {

// The two folder names below LOCALAPPDATA that the installer and the client share.
inline constexpr std::string_view kInstallFolder = "MireloCloud\\Quev";
inline constexpr std::string_view kVersionFile = "version.txt";
inline constexpr std::string_view kHealthFile = "update-health.txt";
// The version a client runs as when the install folder has no usable version.txt.
inline constexpr std::string_view kFallbackVersion = "0.1.0";
// The library's own folder below LOCALAPPDATA, beside the install folder and not in
// it (the install folder's contents are the installer's), and the record of the
// last hand-over in it.
inline constexpr std::string_view kClientFolder = "MireloCloud\\QuevClient";
inline constexpr std::string_view kLastUpdateFile = "last-update.txt";

struct [[nodiscard]] Outcome {
    std::string error;  // empty: done
    bool ok() const { return error.empty(); }
};

// What confirmStart would write for version.txt's content (nothing: missing or
// unreadable): the content trimmed, or "0.1.0" when that leaves nothing.
std::string versionFrom(const std::optional<std::string>& versionFileContent);

// The text without the Unicode White_Space characters at both ends (the
// byte-order mark U+FEFF is not white space and stays): the installer's own trim
// (whitespace.h), which it applies to update-health.txt before it compares.
std::string_view trimWhiteSpace(std::string_view text);

// One line of sha256sum's output: "<64 hex digits>  <file name>" (text mode) or
// "<64 hex digits> *<file name>" (binary mode).
struct ChecksumEntry {
    std::string digest;  // 64 lower-case hex digits
    std::string fileName;
};

// The entries of a .sha256 text as sha256sum writes it: one line per file, each
// ending in "\n" (or "\r\n"; the last one may end the text without it); empty
// lines are skipped, a line that starts with "\" (a name sha256sum escaped) has
// its "\\" and "\n" unescaped. Nothing, with `error` set, for a text with a line
// that is not such an entry, or with no entry at all; a text behind a byte-order
// mark, or in UTF-16 (as PowerShell 5.1's ">" saves it), is refused by that name.
std::optional<std::vector<ChecksumEntry>> parseSha256Sum(std::string_view text, std::string& error);

// The digest a .sha256 text gives for the file: its only entry, whatever name it
// names (a download is often saved under another name), or among several the one
// of this file name (compared without regard to ASCII case, as Windows compares
// names). Nothing, with `error` set, when the text gives none.
std::optional<std::string> expectedDigest(std::string_view sha256Text, std::string_view fileName,
                                          std::string& error);
std::optional<std::string> expectedDigest(std::string_view sha256Text, const std::wstring& fileName,
                                          std::string& error);

namespace detail {
// The text as UTF-8: UTF-16 where wchar_t has 16 bits (Windows), UTF-32 elsewhere;
// an unpaired surrogate or a value beyond U+10FFFF becomes U+FFFD.
std::string utf8(std::wstring_view text);
// True for well-formed UTF-8 (no overlong form, no surrogate, nothing beyond U+10FFFF).
bool isUtf8(std::string_view text);
// ASCII letters in lower case, every other byte as it is.
std::string lowerAscii(std::string_view text);
bool isHexDigit(char c);
}  // namespace detail

}  // namespace quev::client
