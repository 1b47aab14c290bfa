// What quev-pack's feed commands change in a feed (feed_edit): the rollout as
// the command line writes it, the changes, and the next feed's sequence and times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed_edit.h"

namespace {

namespace feed = quev::client::feed;
namespace edit = quev::pack::feededit;

constexpr std::int64_t kNow = 1797559200;  // 2026-12-18T02:00:00Z
constexpr std::int64_t kHour = 3600, kDay = 86400;

TEST(FeedRollout, ReadsSharesAndWhenEachStarts) {
    const struct {
        const char* text;
        std::vector<feed::Stage> stages;
    } cases[] = {
        {"1%,5%@+1d,25%@+3d,100%@+7d",
         {{1, kNow}, {5, kNow + kDay}, {25, kNow + 3 * kDay}, {100, kNow + 7 * kDay}}},
        {"1%, 5%@+12h ,100%@+900m", {{1, kNow}, {5, kNow + 12 * kHour}, {100, kNow + 15 * kHour}}},
        {"10%@2026-12-19T00:00:00Z,100%@2026-12-21T02:00:00Z", {{10, kNow + 22 * kHour}, {100, kNow + 3 * kDay}}},
        {"100%", {}},  // everyone at once: no stages
        {"0%", {{0, kNow}}},
        {"100%@+1d", {{100, kNow + kDay}}},
        {"5%,5%@+1d", {{5, kNow}, {5, kNow + kDay}}},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<std::vector<feed::Stage>> stages = edit::parseRollout(c.text, kNow, error);
        ASSERT_TRUE(stages) << c.text << ": " << error;
        EXPECT_EQ(*stages, c.stages) << c.text;
    }
}

TEST(FeedRollout, NamesTheStageThatIsWrong) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "--rollout: stage 1 \"\" does not start with a share from 0% to 100%"},
        {"101%", "--rollout: stage 1 \"101%\" does not start with a share from 0% to 100%"},
        {"5", "--rollout: stage 1 \"5\" does not start with a share from 0% to 100%"},
        {"1%,", "--rollout: stage 2 \"\" does not start with a share from 0% to 100%"},
        {"1%,5%", "--rollout: stage 2 \"5%\" does not say when it starts (\"@+1d\", \"@2026-12-19T02:00:00Z\")"},
        {"5%+1d", "--rollout: stage 1 \"5%+1d\": after the share comes \"@\" and when it starts"},
        {"1%,5%@+1w",
         "--rollout: stage 2 \"5%@+1w\": \"+1w\" is neither a time such as 2026-12-19T02:00:00Z nor a "
         "time after now such as +1d, +12h or +30m"},
        {"1%,5%@tomorrow",
         "--rollout: stage 2 \"5%@tomorrow\": \"tomorrow\" is neither a time such as "
         "2026-12-19T02:00:00Z nor a time after now such as +1d, +12h or +30m"},
        {"5%@+2d,25%@+1d", "--rollout: stage 2 \"25%@+1d\" starts no later than the stage before it"},
        {"5%,25%@+0d", "--rollout: stage 2 \"25%@+0d\" starts no later than the stage before it"},
        {"5%@+12h,25%@+90m", "--rollout: stage 2 \"25%@+90m\" starts no later than the stage before it"},
        {"25%,5%@+1d",
         "--rollout: stage 2 \"5%@+1d\" offers the release to fewer installs than the stage before it"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(edit::parseRollout(c.text, kNow, error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

TEST(FeedRollout, SaysWhoIsOfferedARelease) {
    const std::vector<feed::Stage> stages = {{1, kNow}, {25, kNow + kDay}, {100, kNow + 3 * kDay}};
    EXPECT_EQ(edit::describeRollout(stages),
              "1% from 2026-12-18T02:00:00Z, 25% from 2026-12-19T02:00:00Z, 100% from 2026-12-21T02:00:00Z");
    EXPECT_EQ(edit::describeRollout({}), "everyone at once");
    EXPECT_EQ(edit::shareAt(stages, kNow - 1), 0);
    EXPECT_EQ(edit::shareAt(stages, kNow), 1);
    EXPECT_EQ(edit::shareAt(stages, kNow + kDay + 5), 25);
    EXPECT_EQ(edit::shareAt(stages, kNow + 30 * kDay), 100);
    EXPECT_EQ(edit::shareAt({}, kNow), 100);
}

feed::Entry release(const std::string& version) {
    feed::Entry e;
    e.version = version;
    e.file = edit::installerName(version);
    e.size = 1;
    e.sha256 = std::string(64, 'a');
    return e;
}

std::vector<std::string> versions(const feed::Feed& f) {
    std::vector<std::string> out;
    for (const feed::Entry& e : f.releases) out.push_back(e.version);
    return out;
}

TEST(FeedChange, AddsReleasesNewestFirstAndNeverAVersionTwice) {
    EXPECT_EQ(edit::installerName("0.8.157"), "quev-setup-0.8.157.exe");
    feed::Feed f = edit::newFeed("stable");
    for (const char* v : {"0.8.156", "0.8.1560", "0.8.157", "0.9"})
        EXPECT_EQ(edit::addRelease(f, release(v)), std::nullopt);
    EXPECT_EQ(versions(f), (std::vector<std::string>{"0.9", "0.8.1560", "0.8.157", "0.8.156"}));
    // The same version in another spelling is the same version.
    EXPECT_EQ(edit::addRelease(f, release("0.9.0")),
              "the stable feed holds version 0.9 already (quev-setup-0.9.exe)");
    EXPECT_EQ(f.releases.size(), 4u);
    std::string error;
    EXPECT_TRUE(feed::parse(feed::write([&] {
                                feed::Feed signedFeed = f;
                                edit::stamp(signedFeed, kNow, 30 * kDay);
                                return signedFeed;
                            }()),
                            error))
        << error;
}

TEST(FeedChange, ChangesOnlyAReleaseTheFeedHolds) {
    feed::Feed f = edit::newFeed("beta");
    ASSERT_EQ(edit::addRelease(f, release("1.2.0")), std::nullopt);
    const std::vector<feed::Stage> stages = {{5, kNow}};
    EXPECT_EQ(edit::setRollout(f, "1.3", stages), "the beta feed has no release 1.3");
    EXPECT_EQ(edit::pull(f, "1.3"), "the beta feed has no release 1.3");
    EXPECT_EQ(edit::setRollout(f, "1.2", stages), std::nullopt);
    EXPECT_EQ(f.releases[0].rollout, stages);
    EXPECT_EQ(edit::pull(f, "1.2"), std::nullopt);
    EXPECT_TRUE(f.releases[0].pulled);
    EXPECT_EQ(edit::setRollout(f, "1.2.0", {}),
              "1.2.0 is pulled: it is never offered again (add a newer release instead)");
    EXPECT_EQ(f.releases[0].rollout, stages);

    EXPECT_EQ(edit::setMinimum(f, "1.1.9"), std::nullopt);
    EXPECT_EQ(f.minimum, "1.1.9");
    EXPECT_EQ(edit::setMinimum(f, "1.1-beta"),
              "\"1.1-beta\" is not a version (dotted decimal numbers, such as 0.8.156)");
    EXPECT_EQ(edit::setMinimum(f, ""), std::nullopt);
    EXPECT_EQ(f.minimum, "");

    const std::string upper(64, 'A');
    EXPECT_EQ(edit::setSigners(f, {upper, std::string(64, '0'), std::string(64, 'a')}), std::nullopt);
    EXPECT_EQ(f.signers, (std::vector<std::string>{std::string(64, 'a'), std::string(64, '0')}));
    EXPECT_EQ(edit::setSigners(f, {std::string(63, 'a')}),
              "\"" + std::string(63, 'a') + "\" is not a SHA-256 thumbprint (64 hex digits)");
    EXPECT_EQ(f.signers.size(), 2u);
    EXPECT_EQ(edit::setSigners(f, {}), std::nullopt);
    EXPECT_TRUE(f.signers.empty());
}

// The sequence grows with every feed, and is at least the signing time in
// seconds: a feed made again from nothing still comes after the ones before.
TEST(FeedChange, TheNextFeedHasAHigherSequenceAndAFreshExpiry) {
    feed::Feed f = edit::newFeed("stable");
    edit::stamp(f, kNow, 30 * kDay);
    EXPECT_EQ(f.sequence, std::uint64_t(kNow));
    EXPECT_EQ(feed::formatTime(f.signedAt), "2026-12-18T02:00:00Z");
    EXPECT_EQ(feed::formatTime(f.expires), "2027-01-17T02:00:00Z");
    edit::stamp(f, kNow, kDay);  // twice in one second
    EXPECT_EQ(f.sequence, std::uint64_t(kNow) + 1);
    edit::stamp(f, kNow - 100, kDay);  // a clock set back
    EXPECT_EQ(f.sequence, std::uint64_t(kNow) + 2);
    edit::stamp(f, kNow + 3600, kDay);
    EXPECT_EQ(f.sequence, std::uint64_t(kNow) + 3600);
    EXPECT_EQ(f.expires, kNow + 3600 + kDay);
}

}  // namespace
