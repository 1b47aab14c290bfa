#include "child/base64.h"

#include <gtest/gtest.h>

#include "encoded_command.h"

namespace {

using quev::base64;

TEST(Base64, RfcTestVectorsCoverEveryLengthModuloThree) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.in), c.out) << "input \"" << c.in << "\"";
        // The tests' own encoder, which the traced runs expect PowerShell's argument from.
        EXPECT_EQ(pstest::base64Encode(c.in), c.out) << "input \"" << c.in << "\"";
    }
}

TEST(Base64, HighBytesAndBothLastAlphabetCharacters) {
    // Bytes above 0x7F must not be sign-extended into the neighbouring sextets.
    EXPECT_EQ(base64("\xFF\xFF\xFF"), "////");
    EXPECT_EQ(base64("\xFB\xEF\xBE"), "++++");
    EXPECT_EQ(base64("\x80"), "gA==");
    EXPECT_EQ(base64("\xFF\xFE"), "//4=");
    EXPECT_EQ(base64(std::string("\0\0\0\0", 4)), "AAAAAA==");
}

TEST(Base64, EveryByteValueAtEveryPositionDecodesBack) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t len = 0; len < 7; ++len) {
        // Each of the 256 bytes lands in each position of a group of three.
        const std::string in = std::string(len, 'x') + all;
        const std::string out = base64(in);
        EXPECT_EQ(out.size(), (in.size() + 2) / 3 * 4);
        EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(pstest::base64Decode(out), in) << "prefix length " << len;
        EXPECT_EQ(pstest::base64Encode(in), out) << "prefix length " << len;
    }
}

TEST(Base64Decode, RejectsWhatIsNotStrictBase64) {
    for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zg==Zg==", "Zh==", "Zm9=", "Zm9v!A==", "Zm 9v"})
        EXPECT_EQ(pstest::base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
