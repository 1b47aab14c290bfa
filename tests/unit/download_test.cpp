// The download's portable parts: URLs and redirects, Retry-After, Content-Range,
// the validator kept beside a partial, the back-off, and the schedule of checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "quev_download.h"

namespace {

using namespace quev::client;
using namespace quev::client::detail;
using namespace std::chrono_literals;

TEST(DownloadUrl, ReadsHttpAndHttpsUrlsAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        bool ok;
        bool https;
        const char* host;
        unsigned port;
        const char* path;
    };
    const Case cases[] = {
        {"https://cdn.example.org/stable/quev-setup.exe", true, true, "cdn.example.org", 443,
         "/stable/quev-setup.exe"},
        {"HTTP://127.0.0.1:8080/a?b=1#frag", true, false, "127.0.0.1", 8080, "/a?b=1"},
        {"https://[::1]:8443/x", true, true, "::1", 8443, "/x"},
        {"https://host", true, true, "host", 443, "/"},
        {"https://host?x", true, true, "host", 443, "/?x"},
        {"ftp://host/x", false, false, "", 0, ""},
        {"https://user:secret@host/x", false, false, "", 0, ""},
        {"https:///x", false, false, "", 0, ""},
        {"https://host:0/x", false, false, "", 0, ""},
        {"https://host:65536/x", false, false, "", 0, ""},
        {"https://host:/x", false, false, "", 0, ""},
        {"https://ho st/x", false, false, "", 0, ""},
        {"https://host/a b", false, false, "", 0, ""},
        {"https://host\\x", false, false, "", 0, ""},
        {"//host/x", false, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        const std::optional<Url> url = parseUrl(c.text);
        ASSERT_EQ(url.has_value(), c.ok) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->https, c.https) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
    }
    EXPECT_EQ(parseUrl("https://[::1]:8443/x")->text(), "https://[::1]:8443/x");
    EXPECT_EQ(parseUrl("http://h:80/x")->text(), "http://h/x");
}

TEST(DownloadUrl, ALocationResolvesAgainstTheUrlItCameFrom) {
    const Url from = *parseUrl("https://cdn.example.org/stable/v1/quev-setup.exe?sig=1");
    const std::pair<const char*, const char*> cases[] = {
        {"https://mirror.example.net/x.exe", "https://mirror.example.net/x.exe"},
        {"//other.example.org/y.exe", "https://other.example.org/y.exe"},
        {"/top/z.exe", "https://cdn.example.org/top/z.exe"},
        {"other.exe", "https://cdn.example.org/stable/v1/other.exe"},
        {"../v2/./q.exe?a=b#f", "https://cdn.example.org/stable/v2/q.exe?a=b"},
        {"../../../../up.exe", "https://cdn.example.org/up.exe"},
        {"?sig=2", "https://cdn.example.org/stable/v1/quev-setup.exe?sig=2"},
        {"  http://plain.example.org/p.exe ", "http://plain.example.org/p.exe"},
    };
    for (const auto& [location, expected] : cases) {
        const std::optional<Url> to = resolveLocation(from, location);
        ASSERT_TRUE(to) << location;
        EXPECT_EQ(to->text(), expected) << location;
    }
    EXPECT_FALSE(resolveLocation(from, ""));
    EXPECT_FALSE(resolveLocation(from, "ftp://host/x"));
    EXPECT_FALSE(resolveLocation(from, "javascript:alert(1)"));
    EXPECT_FALSE(resolveLocation(from, "/a b"));
}

TEST(DownloadUrl, RedirectsGoToHttpsAndNeverFromHttpsToHttp) {
    const Url https = *parseUrl("https://a/x"), http = *parseUrl("http://a/x");
    EXPECT_TRUE(redirectAllowed(https, https, false));
    EXPECT_TRUE(redirectAllowed(http, https, false));
    EXPECT_FALSE(redirectAllowed(https, http, false));
    EXPECT_FALSE(redirectAllowed(https, http, true));
    EXPECT_FALSE(redirectAllowed(http, http, false));
    EXPECT_TRUE(redirectAllowed(http, http, true));
}

TEST(DownloadRetryAfter, TakesSecondsOrAnHttpDateInEachOfItsThreeForms) {
    // 1994-11-06 08:49:37 UTC, the date of RFC 9110's examples.
    const std::int64_t t = 784111777;
    EXPECT_EQ(parseRetryAfter("120", t), 120);
    EXPECT_EQ(parseRetryAfter(" 0 ", t), 0);
    EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", t - 30), 30);
    EXPECT_EQ(parseRetryAfter("Sunday, 06-Nov-94 08:49:37 GMT", t - 30), 30);
    EXPECT_EQ(parseRetryAfter("Sun Nov  6 08:49:37 1994", t - 30), 30);
    EXPECT_EQ(parseRetryAfter("Thu, 01 Jan 2037 00:00:00 GMT", 2114380800 - 5), 5);
    EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", t + 100), 0);  // past: at once
    for (const char* bad :
         {"", "-5", "1.5", "soon", "99999999999999999999", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT"})
        EXPECT_FALSE(parseRetryAfter(bad, t)) << bad;
}

TEST(DownloadRanges, ReadsAContentRangeAndChoosesTheValidator) {
    const auto r = parseContentRange("bytes 100-199/1000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 100u);
    EXPECT_EQ(r->last, 199u);
    EXPECT_EQ(r->total, std::optional<std::uint64_t>(1000));
    EXPECT_EQ(parseContentRange("bytes 0-9/*")->total, std::nullopt);
    for (const char* bad :
         {"bytes 9-0/10", "bytes 0-10/10", "items 0-1/2", "bytes 0-1", "bytes */10", "bytes -1/2"})
        EXPECT_FALSE(parseContentRange(bad)) << bad;

    EXPECT_EQ(ifRangeValidator("\"5f3a-1c\"", "Fri, 18 Dec 2026 02:00:00 GMT"), "\"5f3a-1c\"");
    EXPECT_EQ(ifRangeValidator("W/\"5f3a-1c\"", "Fri, 18 Dec 2026 02:00:00 GMT"), "Fri, 18 Dec 2026 02:00:00 GMT");
    EXPECT_EQ(ifRangeValidator("", ""), "");

    const PartialSource s{"https://a/b.exe", "\"x\""};
    EXPECT_EQ(formatPartialSource(s), "quev-client partial 1\nurl https://a/b.exe\nvalidator \"x\"\n");
    const auto back = parsePartialSource(formatPartialSource(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url, s.url);
    EXPECT_EQ(back->validator, s.validator);
    EXPECT_FALSE(parsePartialSource("quev-client partial 2\nurl a\nvalidator b\n"));
    EXPECT_FALSE(parsePartialSource("quev-client partial 1\nurl a\nvalidator b"));
}

TEST(DownloadNames, OnlyAPlainExeNameNamesTheDownload) {
    for (const char* good : {"quev-setup-0.8.157.exe", "Q_1.EXE", "a.exe"})
        EXPECT_TRUE(isPlainFileName(good)) << good;
    for (const char* bad :
         {"", ".exe", "-x.exe", "..\\x.exe", "a/b.exe", "x.exe.txt", "x exe.exe", "x:y.exe", "安装.exe"})
        EXPECT_FALSE(isPlainFileName(bad)) << bad;
    EXPECT_FALSE(isPlainFileName(std::string(125, 'a') + ".exe"));
}

TEST(DownloadBackOff, EachPauseIsDrawnUpToADoublingBoundThatStopsAtTheCap) {
    const auto first = 2000ms, cap = 120000ms;
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // The bound before try k + 1: 2 s, 4 s, 8 s, ... up to 2 min.
    const std::int64_t bounds[] = {2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000};
    for (int retry = 1; retry <= 8; ++retry) {
        const std::int64_t bound = bounds[retry - 1];
        EXPECT_EQ(retryDelay(retry, first, cap, 0).count(), 0);
        EXPECT_EQ(retryDelay(retry, first, cap, std::uint64_t(bound)).count(), bound);
        EXPECT_EQ(retryDelay(retry, first, cap, std::uint64_t(bound) + 1).count(), 0);
        EXPECT_LE(retryDelay(retry, first, cap, top).count(), bound);
    }
    EXPECT_EQ(retryDelay(1000, first, cap, 120000).count(), 120000);
    EXPECT_EQ(retryDelay(0, first, cap, 5).count(), 0);
    // The default options: 2 s first, 2 min at most.
    const DownloadOptions defaults;
    EXPECT_EQ(defaults.firstRetryDelay, 2s);
    EXPECT_EQ(defaults.maxRetryDelay, 2min);
    EXPECT_EQ(defaults.maxRetryAfter, 10min);
    EXPECT_EQ(defaults.triesPerPlace, 4);
    EXPECT_EQ(defaults.maxRedirects, 5);
    EXPECT_FALSE(defaults.allowPlainHttp);
}

TEST(NextCheck, ADayLaterWithADelayOfUpToAFifthOfIt) {
    const std::int64_t now = 1800000000;
    const CheckSchedule daily;
    EXPECT_EQ(daily.interval, 86400);
    EXPECT_EQ(daily.floor, 3600);
    EXPECT_EQ(nextCheckTime(now, 0, 0, daily, 0), now + 86400);
    EXPECT_EQ(nextCheckTime(now, 0, 0, daily, 17280), now + 86400 + 17280);  // a fifth of a day, the most
    EXPECT_EQ(nextCheckTime(now, 0, 0, daily, 17281), now + 86400);
    for (std::uint64_t r : {1ull, 999ull, 123456789ull, ~0ull}) {
        const std::int64_t next = nextCheckTime(now, 0, 0, daily, r);
        EXPECT_GE(next, now + 86400);
        EXPECT_LE(next, now + 86400 + 17280);
    }
    // The public call draws its own delay: within the same bounds, and not the same every time.
    std::int64_t lowest = now + 1000000, highest = 0;
    for (int i = 0; i < 200; ++i) {
        const std::int64_t next = nextCheckTime(now, 0);
        lowest = std::min(lowest, next);
        highest = std::max(highest, next);
    }
    EXPECT_GE(lowest, now + 86400);
    EXPECT_LE(highest, now + 86400 + 17280);
    EXPECT_GT(highest - lowest, 3600);
}

TEST(NextCheck, FailuresDoubleTheIntervalUpToAWeek) {
    const std::int64_t now = 1800000000;
    const CheckSchedule daily;
    EXPECT_EQ(daily.longest, 7 * 86400);
    EXPECT_EQ(nextCheckTime(now, 1, 0, daily, 0), now + 2 * 86400);
    EXPECT_EQ(nextCheckTime(now, 2, 0, daily, 0), now + 4 * 86400);
    EXPECT_EQ(nextCheckTime(now, 3, 0, daily, 0), now + 7 * 86400);
    EXPECT_EQ(nextCheckTime(now, 1000, 0, daily, 0), now + 7 * 86400);
}

TEST(NextCheck, NeverSoonerThanAnHourAndNotBeforeARetryAfterWithinReason) {
    const std::int64_t now = 1800000000;
    CheckSchedule often;
    often.interval = 60;  // a team that asks for a check every minute still gets an hour
    EXPECT_EQ(nextCheckTime(now, 0, 0, often, 0), now + 3600);
    EXPECT_EQ(nextCheckTime(now, 0, 0, often, 12), now + 3600);
    const CheckSchedule daily;
    EXPECT_EQ(nextCheckTime(now, 0, now + 3 * 86400, daily, 0), now + 3 * 86400);
    EXPECT_EQ(nextCheckTime(now, 0, now + 600, daily, 0), now + 86400);  // sooner than the schedule: the schedule
    // A Retry-After of a year is not obeyed: a server must not stop updates for good.
    EXPECT_EQ(nextCheckTime(now, 0, now + 365 * 86400, daily, 0), now + 86400);
}

}  // namespace
