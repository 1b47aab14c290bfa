#pragma once
// The note an update run leaves in the install folder when it failed before its
// new client ran (the client could not be moved aside, the new one not written or
// not started): the stamp it was to install and the failure text its dialog
// showed. The client's next start reads it to tell such a failure, which says
// nothing against the release, from a rollback of a client that did not confirm.
// One source for the installer, which writes it, and the client library, which
// reads it: portable, the standard library only, C++17, header-only, and shipped
// as it is in the release kit beside the library.
//
// The note is three lines, each value given with its size in bytes, so any bytes
// may be in it:
//   quev-setup update-failed 1
//   stamp <size> <stamp>
//   text <size> <text>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quev {

// The note's name in the install folder.
inline constexpr std::string_view kFailedUpdateFile = "update-failed.txt";

struct FailedUpdate {
    std::string stamp;  // the version the update was to install
    std::string text;   // the installer's failure text
    bool operator==(const FailedUpdate& o) const { return stamp == o.stamp && text == o.text; }
};

namespace failedupdate {

inline constexpr std::string_view kFirstLine = "quev-setup update-failed 1\n";
// A value of more bytes than this is no value of a note (a note is read whole).
inline constexpr std::size_t kMaxValue = 32768;

inline void appendField(std::string& out, std::string_view name, std::string_view value) {
    char digits[24];
    std::size_t n = 0;
    for (std::size_t v = value.size(); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
    out.append(name).push_back(' ');
    while (n > 0) out.push_back(digits[--n]);
    out.push_back(' ');
    out.append(value).push_back('\n');
}

// "<name> <size> <bytes>\n" at the front of `text`, consumed; nothing when it is
// not there whole.
inline std::optional<std::string> takeField(std::string_view& text, std::string_view name) {
    if (text.size() <= name.size() || text.substr(0, name.size()) != name || text[name.size()] != ' ')
        return std::nullopt;
    text.remove_prefix(name.size() + 1);
    std::size_t size = 0, digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        size = size * 10 + std::size_t(text[digits] - '0');
        if (size > kMaxValue) return std::nullopt;
    }
    if (digits == 0 || digits >= text.size() || text[digits] != ' ') return std::nullopt;
    text.remove_prefix(digits + 1);
    if (text.size() < size + 1 || text[size] != '\n') return std::nullopt;
    std::string value(text.substr(0, size));
    text.remove_prefix(size + 1);
    return value;
}

}  // namespace failedupdate

inline std::string formatFailedUpdate(std::string_view stamp, std::string_view text) {
    std::string out(failedupdate::kFirstLine);
    failedupdate::appendField(out, "stamp", stamp);
    failedupdate::appendField(out, "text", text);
    return out;
}

// Nothing for a text that is not exactly what formatFailedUpdate writes (a note
// cut short, of another form, or with anything after it).
inline std::optional<FailedUpdate> parseFailedUpdate(std::string_view note) {
    if (note.substr(0, failedupdate::kFirstLine.size()) != failedupdate::kFirstLine) return std::nullopt;
    note.remove_prefix(failedupdate::kFirstLine.size());
    std::optional<std::string> stamp = failedupdate::takeField(note, "stamp");
    if (!stamp) return std::nullopt;
    std::optional<std::string> text = failedupdate::takeField(note, "text");
    if (!text || !note.empty()) return std::nullopt;
    return FailedUpdate{std::move(*stamp), std::move(*text)};
}

}  // namespace quev
