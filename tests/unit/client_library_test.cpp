// The client library's portable part: the version a client confirms with and the
// reader of sha256sum's lines.
#include <gtest/gtest.h>

#include <string>

#include "quev_client.h"

namespace {

using quev::client::expectedDigest;
using quev::client::parseSha256Sum;
using quev::client::trimWhiteSpace;
using quev::client::versionFrom;

const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ClientVersion, IsTheFileTrimmedOfWhiteSpaceOrTheFallback) {
    struct Case {
        std::optional<std::string> content;
        std::string version;
    } cases[] = {
        {"0.8.156", "0.8.156"},
        {"0.8.156\r\n", "0.8.156"},
        {" \t0.8.156 \n", "0.8.156"},
        {"\xC2\xA0" "0.8.156\xE3\x80\x80", "0.8.156"},         // U+00A0, U+3000
        {"\xE2\x80\xA8" "1.2\xE2\x80\xAF", "1.2"},             // U+2028, U+202F
        {"\xE1\x9A\x80" "1.2\xE2\x81\x9F\xC2\x85", "1.2"},     // U+1680, U+205F, U+0085
        {"1.2 3", "1.2 3"},                                    // only the ends
        {"\xEF\xBB\xBF" "1.2", "\xEF\xBB\xBF" "1.2"},          // a BOM is no white space
        {"1.2\xE2\x80\x8B", "1.2\xE2\x80\x8B"},                // nor is U+200B
        {std::nullopt, "0.1.0"},                               // missing or unreadable
        {"", "0.1.0"},
        {" \r\n\t", "0.1.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(versionFrom(c.content), c.version) << (c.content ? *c.content : "(none)");
    EXPECT_EQ(quev::client::kFallbackVersion, "0.1.0");
}

TEST(ClientVersion, TrimsCutAndLoneBytesAsText) {
    EXPECT_EQ(trimWhiteSpace("\xE2\x80"), "\xE2\x80");  // a cut sequence stays
    EXPECT_EQ(trimWhiteSpace("\xC2"), "\xC2");
    EXPECT_EQ(trimWhiteSpace("a\xC2\xA0\xC2\xA0"), "a");
}

TEST(Sha256Sum, ReadsTheLinesSha256sumWrites) {
    std::string error;
    const auto one = parseSha256Sum(kDigest + "  quev-setup.exe\n", error);
    ASSERT_TRUE(one) << error;
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().digest, kDigest);
    EXPECT_EQ(one->front().fileName, "quev-setup.exe");

    const std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    const auto several = parseSha256Sum(upper + " *a b.exe\r\n\n" + kDigest + "  c\n\\" + kDigest + "  x\\\\y\\nz",
                                        error);
    ASSERT_TRUE(several) << error;
    ASSERT_EQ(several->size(), 3u);
    EXPECT_EQ((*several)[0].digest, kDigest);  // lower case
    EXPECT_EQ((*several)[0].fileName, "a b.exe");
    EXPECT_EQ((*several)[1].fileName, "c");
    EXPECT_EQ((*several)[2].fileName, "x\\y\nz");  // an escaped name
}

TEST(Sha256Sum, RefusesWhatIsNoChecksumLine) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "no checksum in it"},
        {"\n\r\n", "no checksum in it"},
        {kDigest.substr(1) + "  f\n", "line 1: does not start with the 64 hex digits of a SHA-256"},
        {kDigest + "0  f\n", "line 1: does not start with the 64 hex digits of a SHA-256"},
        {"g" + kDigest.substr(1) + "  f\n", "line 1: does not start with the 64 hex digits of a SHA-256"},
        {kDigest + "\n", "line 1: the digest is not followed by two blanks (or a blank and \"*\") and a file name"},
        {kDigest + " f\n", "line 1: the digest is not followed by two blanks (or a blank and \"*\") and a file name"},
        {kDigest + "  \n", "line 1: the digest is not followed by two blanks (or a blank and \"*\") and a file name"},
        {kDigest + "  f\n\nnot a line\n", "line 3: does not start with the 64 hex digits of a SHA-256"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseSha256Sum(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(Sha256Sum, TheDigestOfTheFileIsTheOnlyOneOrTheOneOfItsName) {
    std::string error;
    const std::string other(64, 'a');
    EXPECT_EQ(expectedDigest(kDigest + "  quev-setup.exe\n", "C:\\Downloads\\saved-as.exe", error), kDigest);
    const std::string two = other + "  other.exe\n" + kDigest + "  Quev-Setup.EXE\n";
    EXPECT_EQ(expectedDigest(two, "C:\\Downloads\\quev-setup.exe", error), kDigest);
    EXPECT_EQ(expectedDigest(two, "D:/x/other.exe", error), other);
    EXPECT_FALSE(expectedDigest(two, "C:\\Downloads\\third.exe", error));
    EXPECT_EQ(error, "no checksum for \"third.exe\" among its 2 entries");
    EXPECT_FALSE(expectedDigest("nonsense", "a.exe", error));
    EXPECT_EQ(error, "line 1: does not start with the 64 hex digits of a SHA-256");
}

}  // namespace
