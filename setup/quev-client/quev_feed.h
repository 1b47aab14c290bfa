#pragma once
// The feed: a release folder's signed list of releases for one channel
// (docs/feed.md), read strictly, and the check that decides which release, if
// any, this install is offered. The feed's text, its order of versions and its
// times are portable (quev-pack writes feeds with them); the check's signature
// verification and its state on disk are Win32.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quev::client {

// A release the check offers, as the download takes it and the hand-over checks
// the downloaded file against it.
struct Release {
    std::string version;   // the installer's own stamp (its payload header must say the same)
    std::string fileName;  // the installer's file name in the release folder
    std::uint64_t size = 0;
    std::string sha256;             // 64 lower-case hex digits
    std::vector<std::string> urls;  // tried in order: beside the feed first, then the feed's mirrors
    // The SHA-256 thumbprints (64 lower-case hex digits) of the certificates the
    // feed says sign its installers; empty when it names none.
    std::vector<std::string> signerSha256;
};

namespace feed {

// The highest feed format this library reads; a newer one is refused.
inline constexpr int kFormat = 1;
// The most bytes a feed file may have, and the deepest nesting of its JSON.
inline constexpr std::size_t kMaxFeedSize = 4 * 1024 * 1024;
inline constexpr int kMaxDepth = 16;

// A version: dotted decimal numbers ("0.8.156"), 1 to 8 of them, each 1 to 9
// digits without a leading zero (but "0" itself); nothing else. Versions are
// ordered by their numbers from the left, a missing number counting as 0, so
// "1.2" and "1.2.0" are the same version and "0.8.1560" is newer than "0.8.156".
bool isVersion(std::string_view text);
// Below 0, 0 or above 0 as `a` is older than, the same as or newer than `b`; both
// must be versions (isVersion).
int compareVersions(std::string_view a, std::string_view b);

// A time as the feed writes it, in seconds since 1970-01-01 00:00:00 UTC: RFC 3339
// in UTC to the second, "2026-12-18T02:00:00Z", nothing else.
std::optional<std::int64_t> parseTime(std::string_view text);
std::string formatTime(std::int64_t secondsSince1970);

// One stage of a rollout: from `from` on, `percent` (0 to 100) of the installs
// are offered the release.
struct Stage {
    int percent = 100;
    std::int64_t from = 0;
    bool operator==(const Stage& o) const { return percent == o.percent && from == o.from; }
};

// A release as the feed lists it.
struct Entry {
    std::string version;
    std::string file;  // a plain file name: letters, digits, ".", "-", "_", ending in ".exe"
    std::uint64_t size = 0;
    std::string sha256;             // 64 lower-case hex digits
    std::vector<std::string> urls;  // further places of the same file, absolute URLs, tried in order
    // The rollout's stages, their times rising and their percentages not falling;
    // empty: every install at once.
    std::vector<Stage> rollout;
    bool pulled = false;
};

struct Feed {
    int format = kFormat;
    std::string channel;
    std::uint64_t sequence = 0;  // only grows from one feed of a channel to the next
    std::int64_t signedAt = 0;
    std::int64_t expires = 0;
    bool paused = false;
    std::string minimum;               // a version, or empty: none
    std::vector<std::string> signers;  // thumbprints of the installers' certificates
    std::vector<Entry> releases;       // newest first
};

// The feed in `bytes`, read strictly: RFC 8259 JSON in UTF-8 without a byte-order
// mark, no key twice in an object, at most kMaxFeedSize bytes and kMaxDepth deep,
// fields this library does not know ignored, every field it knows of its type and
// form, a format no newer than kFormat. Nothing, with `error` saying what and where,
// otherwise.
std::optional<Feed> parse(std::string_view bytes, std::string& error);
// The feed as parse reads it back: the fields in a fixed order, two blanks of
// indent, a line break at the end.
std::string write(const Feed& feed);

}  // namespace feed

}  // namespace quev::client
