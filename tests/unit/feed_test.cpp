// The feed's text (docs/feed.md): the order of versions, the times, the strict
// reader and the writer it reads back.
#include <gtest/gtest.h>

#include <string>

#include "quev_feed.h"

namespace {

namespace feed = quev::client::feed;

// isVersion accepts one to eight dot-separated decimal parts with no empty part, no leading zero
// (except a lone "0"), no sign, no space and no suffix, each part at most 999999999; the pairs
// "999999999.0" / "1000000000.0" and 8 / 9 parts mark the two upper bounds.
TEST(FeedVersion, IsDottedDecimalNumbersAndNothingElse) {
    for (const char* good : {"0", "0.8.156", "1.2", "10.0.0.1", "999999999.0", "1.2.3.4.5.6.7.8"})
        EXPECT_TRUE(feed::isVersion(good)) << good;
    for (const char* bad : {"", ".", "1.", ".1", "1..2", "01.2", "1.02", "1.2a", "v1.2", "1.2-beta", "1,2", " 1.2",
                            "1.2 ", "1000000000.0", "1.2.3.4.5.6.7.8.9", "-1.2", "+1"})
        EXPECT_FALSE(feed::isVersion(bad)) << bad;
}

TEST(FeedVersion, ComparesNumbersFromTheLeftWithMissingOnesAsZero) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"0.8.157", "0.8.156", 1},  {"0.8.156", "0.8.157", -1}, {"0.8.1560", "0.8.157", 1},
        {"0.10.0", "0.9.99", 1},    {"1.2", "1.2.0", 0},        {"1.2.0.0", "1.2", 0},
        {"1.2.1", "1.2", 1},        {"2", "1.999", 1},          {"0.8.156", "0.8.156", 0},
    };
    // The result is checked as exactly -1, 0 or 1, not just by its sign.
    for (const Case& c : cases) EXPECT_EQ(feed::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// parseTime yields an optional count of seconds since the epoch; only the form with upper-case 'T'
// and 'Z' and no fraction or offset is taken, and the date is checked against the calendar, so
// 2024-02-29 parses while 2025-02-29 does not.
TEST(FeedTime, IsRfc3339InUtcToTheSecond) {
    EXPECT_EQ(feed::parseTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(feed::parseTime("2026-12-18T02:00:00Z"), 1797559200);
    EXPECT_EQ(feed::parseTime("2024-02-29T23:59:59Z"), 1709251199);
    // formatTime is the inverse of parseTime for whole seconds, giving back the same strict form.
    EXPECT_EQ(feed::formatTime(1797559200), "2026-12-18T02:00:00Z");
    EXPECT_EQ(feed::formatTime(1709251199), "2024-02-29T23:59:59Z");
    for (const char* bad : {"2026-12-18T02:00:00", "2026-12-18T02:00:00+00:00", "2026-12-18 02:00:00Z",
                            "2026-12-18T02:00:00.5Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                            "2026-12-32T00:00:00Z", "2026-12-18T24:00:00Z", "2026-12-18t02:00:00z", ""})
        EXPECT_FALSE(feed::parseTime(bad).has_value()) << bad;
}

// A complete valid feed that the reader tests share; releases run newest first, and the second,
// pulled one omits "urls" and "rollout" to show those keys are optional.
const char* const kFeed = R"({
  "format": 1,
  "channel": "stable",
  "sequence": 12,
  "signed": "2026-12-18T02:00:00Z",
  "expires": "2027-01-17T02:00:00Z",
  "paused": false,
  "minimum": "0.8.150",
  "signers": ["49da0c3b9c5d2e8f00112233445566778899aabbccddeeff0011223344556677"],
  "releases": [
    {
      "version": "0.8.157",
      "file": "quev-setup-0.8.157.exe",
      "size": 851957,
      "sha256": "3f0a0c3b9c5d2e8f00112233445566778899aabbccddeeff0011223344556677",
      "urls": ["https://mirror.example.org/stable/quev-setup-0.8.157.exe"],
      "rollout": [
        { "percent": 1, "from": "2026-12-18T02:00:00Z" },
        { "percent": 100, "from": "2026-12-21T02:00:00Z" }
      ],
      "pulled": false
    },
    {
      "version": "0.8.156",
      "file": "quev-setup-0.8.156.exe",
      "size": 851000,
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "pulled": true
    }
  ]
})";

TEST(FeedReader, ReadsEveryField) {
    std::string error;
    const std::optional<feed::Feed> f = feed::parse(kFeed, error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(f->format, 1);
    EXPECT_EQ(f->channel, "stable");
    EXPECT_EQ(f->sequence, 12u);
    EXPECT_EQ(f->signedAt, 1797559200);
    // The expiry is exactly 30 days after signing: 30 * 86400 = 2592000 seconds.
    EXPECT_EQ(f->expires, 1797559200 + 30 * 86400);
    EXPECT_FALSE(f->paused);
    EXPECT_EQ(f->minimum, "0.8.150");
    ASSERT_EQ(f->signers.size(), 1u);
    ASSERT_EQ(f->releases.size(), 2u);
    const feed::Entry& e = f->releases[0];
    EXPECT_EQ(e.version, "0.8.157");
    EXPECT_EQ(e.file, "quev-setup-0.8.157.exe");
    EXPECT_EQ(e.size, 851957u);
    EXPECT_EQ(e.urls, std::vector<std::string>{"https://mirror.example.org/stable/quev-setup-0.8.157.exe"});
    // Each Stage is {percent, start time}; the full rollout starts 3 days (259200 s) after the 1%
    // stage.
    EXPECT_EQ(e.rollout, (std::vector<feed::Stage>{{1, 1797559200}, {100, 1797559200 + 3 * 86400}}));
    EXPECT_FALSE(e.pulled);
    EXPECT_TRUE(f->releases[1].pulled);
    // Arrays left out of a release read back as empty vectors rather than failing the parse.
    EXPECT_TRUE(f->releases[1].rollout.empty());
    EXPECT_TRUE(f->releases[1].urls.empty());
}

// Writing, reading and writing again must give byte-identical text, so the writer's output is a
// fixed point of the pair; fields compared one by one guard against both writes losing the same
// data.
TEST(FeedReader, WhatItWritesItReadsBackTheSame) {
    std::string error;
    const std::optional<feed::Feed> f = feed::parse(kFeed, error);
    ASSERT_TRUE(f) << error;
    const std::string written = feed::write(*f);
    const std::optional<feed::Feed> again = feed::parse(written, error);
    ASSERT_TRUE(again) << error << "\n" << written;
    EXPECT_EQ(feed::write(*again), written);
    EXPECT_EQ(again->releases[0].rollout, f->releases[0].rollout);
    EXPECT_EQ(again->minimum, f->minimum);
    EXPECT_EQ(again->signers, f->signers);
    EXPECT_EQ(written.back(), '\n');
}

// Unknown keys are skipped at the top level and inside a release, with nested values of every JSON
// kind (string escapes, numbers with exponent and sign, null, booleans, objects and arrays).
TEST(FeedReader, IgnoresFieldsItDoesNotKnow) {
    std::string feedText = kFeed;
    feedText.insert(feedText.find("\"channel\""),
                    R"("notes": {"zh": "\u65b0\u7248", "list": [1, 2.5e3, -0.5, null, true, {"a": []}]}, )");
    // The first "file" key lies in the first release, so this tests skipping inside an entry.
    feedText.insert(feedText.find("\"file\""), R"("changelog": "https://example.org/notes", )");
    std::string error;
    EXPECT_TRUE(feed::parse(feedText, error)) << error;
}

// The feed with one text replaced (the first place it stands).
std::string with(const std::string& from, const std::string& to) {
    std::string s = kFeed;
    const std::size_t at = s.find(from);
    // A missing pattern records a failure but still returns the unchanged feed, so the case fails
    // visibly instead of indexing out of range.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Each case must fail and its error must contain the given fragment. Worked limits:
// 9007199254740992 is 2^53 itself and is refused; "012" stops after the 0 because a number may not
// have a leading zero; a second release of 0.8.155 below 0.8.156 breaks the strictly falling
// version order; a stage percent of 0 after 1 may not fall, and a stage starting at the same time
// as the one before it must be strictly later.
TEST(FeedReader, RefusesWhatIsNotStrictlyAFeed) {
    struct Case {
        std::string text;
        const char* error;  // a part of the refusal's text
    } cases[] = {
        {"\xEF\xBB\xBF" + std::string(kFeed), "byte-order mark"},
        {with("\"format\": 1", "\"format\": 2"), "format is 2"},
        {with("\"format\": 1", "\"format\": 0"), "format is 0"},
        {with("\"format\": 1,", ""), "\"format\" is missing"},
        {with("\"format\": 1", "\"format\": 1.0"), "\"format\" is not an integer"},
        {with("\"format\": 1", "\"format\": \"1\""), "\"format\" is not an integer"},
        {with("\"sequence\": 12", "\"sequence\": -12"), "\"sequence\" is not an integer"},
        {with("\"sequence\": 12", "\"sequence\": 9007199254740992"), "larger than 2^53"},
        {with("\"sequence\": 12", "\"sequence\": 012"), "no \",\" or \"}\""},
        {with("\"channel\": \"stable\"", "\"channel\": \"st able\""), "not a channel name"},
        {with("\"paused\": false,", "\"paused\": false, \"paused\": true,"), "\"paused\" is given twice"},
        {with("\"size\": 851957", "\"size\": 1, \"size\": 851957"), "\"size\" is given twice"},
        {with("\"signed\": \"2026-12-18T02:00:00Z\"", "\"signed\": \"2026-12-18\""), "not a time"},
        {with("\"expires\": \"2027-01-17T02:00:00Z\"", "\"expires\": \"2026-12-18T02:00:00Z\""), "expires"},
        {with("\"minimum\": \"0.8.150\"", "\"minimum\": \"0.8.150-rc1\""), "\"minimum\" \"0.8.150-rc1\" is not a version"},
        {with("\"version\": \"0.8.157\"", "\"version\": \"v0.8.157\""), "release 1: \"version\""},
        {with("\"version\": \"0.8.157\"", "\"version\": \"0.8.155\""), "not older than the release before it"},
        {with("\"file\": \"quev-setup-0.8.157.exe\"", "\"file\": \"..\\\\quev-setup.exe\""), "not a plain file name"},
        {with("\"file\": \"quev-setup-0.8.157.exe\"", "\"file\": \"dl/quev-setup.exe\""), "not a plain file name"},
        {with("\"file\": \"quev-setup-0.8.157.exe\"", "\"file\": \"quev-setup.bat\""), "not a plain file name"},
        {with("\"sha256\": \"3f0a", "\"sha256\": \"3F0A"), "64 lower-case hex digits"},
        {with("\"percent\": 1,", "\"percent\": 101,"), "above 100"},
        {with("{ \"percent\": 100, \"from\": \"2026-12-21T02:00:00Z\" }",
              "{ \"percent\": 0, \"from\": \"2026-12-21T02:00:00Z\" }"),
         "percent is lower"},
        {with("\"2026-12-21T02:00:00Z\"", "\"2026-12-18T02:00:00Z\""), "not later than the stage before it"},
        {with("\"urls\": [\"https://", "\"urls\": [\"//"), "not an absolute URL"},
        {with("\"pulled\": false", "\"pulled\": 0"), "\"pulled\" is not true or false"},
        {with("\"releases\": [", "\"releases\": 5, \"x\": ["), "\"releases\" is not an array"},
        // Not JSON at all, or not RFC 8259's.
        {with("\"paused\": false,", "\"paused\": false,,"), "line 7"},
        {with("\n  ]\n}", "\n  ],\n}"), "an object's key is not a string"},
        {with("\"stable\"", "'stable'"), "not a JSON value"},
        {with("\"stable\"", "\"st\\xable\""), "unknown escape"},
        {with("\"stable\"", "\"st\tble\""), "control character"},
        {with("\"stable\"", "\"st\xC3\""), "not UTF-8"},
        {with("\"stable\"", "\"st\xED\xA0\x80\""), "not UTF-8"},  // an encoded surrogate
        {with("\"stable\"", "\"st\\ud800able\""), "lone surrogate"},
        {with("\"stable\"", "\"st\\udc00able\""), "lone surrogate"},
        {std::string(kFeed) + " x", "text after the JSON value"},
        {std::string(kFeed) + "// comment", "text after the JSON value"},
        {"[" + std::string(kFeed) + "]", "not a JSON object"},
        {"", "ends where a value should be"},
    };
    // The error string is declared inside the loop so that text from an earlier case cannot
    // satisfy a later one.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(feed::parse(c.text, error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << "wanted \"" << c.error << "\" in: " << error;
    }
}

TEST(FeedReader, HasASizeAndADepthCap) {
    std::string error;
    std::string big = kFeed;
    // Padding by kMaxFeedSize bytes alone pushes the text past the cap of 4194304 bytes (4 MiB).
    big.insert(big.find("\"channel\""), "\"pad\": \"" + std::string(feed::kMaxFeedSize, 'x') + "\", ");
    EXPECT_FALSE(feed::parse(big, error));
    EXPECT_NE(error.find("more than 4194304"), std::string::npos) << error;

    // 16 levels are read (the feed itself is one); 17 are not.
    const auto nested = [](int levels) {
        // The top-level object counts as one level, so levels - 1 nested arrays are added:
        // nested(16) inserts 15 brackets for 16 levels in all.
        std::string s = std::string(kFeed);
        s.insert(s.find("\"channel\""), "\"deep\": " + std::string(std::size_t(levels - 1), '[') +
                                            std::string(std::size_t(levels - 1), ']') + ", ");
        return s;
    };
    // The same error string is reused here; a passing parse does not need to clear it.
    EXPECT_TRUE(feed::parse(nested(16), error)) << error;
    EXPECT_FALSE(feed::parse(nested(17), error));
    EXPECT_NE(error.find("deeper than 16"), std::string::npos) << error;
}

// A key built from every JSON escape, including a surrogate pair, beside a raw UTF-8 value; since
// the key is unknown and skipped, only a successful parse is checked.
TEST(FeedReader, ReadsEscapesAndNonAsciiText) {
    std::string error;
    const std::optional<feed::Feed> f = feed::parse(
        with("\"channel\"", "\"\\u00e9\\ud83d\\ude00\\\"\\/\\b\\f\\n\\r\\t\": \"\xE6\x96\xB0\", \"channel\""), error);
    EXPECT_TRUE(f) << error;
}

}  // namespace
