// The client library's text helpers, for any input: its trim is the installer's
// (a client that confirms through the library confirms by the installer's own
// test), and a .sha256 text it reads gives entries of 64 lower-case hex digits
// that, written back in sha256sum's format (names escaped as sha256sum escapes
// them), read back as the same entries. A hand-over record it reads is exactly
// what it writes for it, and the stamp it finds in a file is within its bound.
#include <string>

#include "fuzz_support.h"
#include "handshake.h"
#include "quev_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);

    FUZZ_CHECK(quev::client::trimWhiteSpace(in) == quev::trimWhiteSpace(in));
    const std::string version = quev::client::versionFrom(std::string(in));
    FUZZ_CHECK(quev::isConfirmed(version, version));
    FUZZ_CHECK(quev::trimWhiteSpace(in).empty() ? version == "0.1.0" : quev::isConfirmed(in, version));

    if (const auto record = quev::client::detail::parseRecord(in))
        FUZZ_CHECK(quev::client::detail::formatRecord(*record) == in);
    const auto stamp = quev::client::detail::installerStamp(
        [&](std::uint64_t offset, std::size_t count) -> std::optional<std::string> {
            if (offset >= in.size()) return std::string();
            return std::string(in.substr(std::size_t(offset), count));
        });
    if (stamp) FUZZ_CHECK(!stamp->empty() && stamp->size() <= quev::client::detail::kMaxStamp);

    std::string error;
    const auto entries = quev::client::parseSha256Sum(in, error);
    FUZZ_CHECK(entries.has_value() == error.empty());
    if (!entries) return 0;
    FUZZ_CHECK(!entries->empty());
    std::string again;
    for (const quev::client::ChecksumEntry& e : *entries) {
        FUZZ_CHECK(e.digest.size() == 64);
        for (const char c : e.digest) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        FUZZ_CHECK(!e.fileName.empty());
        std::string name;
        bool escape = false;
        for (const char c : e.fileName) {
            if (c == '\\' || c == '\n') escape = true;
            name += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
        }
        // A name that ends in "\r" cannot be written on a line of its own.
        if (!e.fileName.empty() && e.fileName.back() == '\r') return 0;
        again += (escape ? "\\" : "") + e.digest + "  " + (escape ? name : e.fileName) + "\n";
    }
    const auto reread = quev::client::parseSha256Sum(again, error);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->size() == entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
        FUZZ_CHECK((*reread)[i].digest == (*entries)[i].digest);
        FUZZ_CHECK((*reread)[i].fileName == (*entries)[i].fileName);
    }
    return 0;
}
