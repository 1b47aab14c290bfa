/*
 * Checks the conversions between UTF-8 and UTF-16. Well-formed text must map exactly, and
 * ill-formed UTF-8 becomes one U+FFFD for each offending byte. A lone UTF-16 surrogate becomes the
 * three-byte replacement. UTF-16 is written as little-endian bytes with no byte order mark.
 */
#include "utf.h"

#include <gtest/gtest.h>

namespace {

using quev::utf16ToUtf8;
using quev::utf8ToUtf16;

TEST(Utf8ToUtf16, WellFormedText) {
    EXPECT_EQ(utf8ToUtf16("abc"), u"abc");
    EXPECT_EQ(utf8ToUtf16("Mirelo数据台"), u"Mirelo数据台");
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));  // U+1F600
    EXPECT_EQ(utf8ToUtf16("\xF4\x8F\xBF\xBF"), std::u16string({0xDBFF, 0xDFFF}));  // U+10FFFF
    // The length is passed explicitly, so the embedded NUL must survive instead of ending the
    // string.
    EXPECT_EQ(utf8ToUtf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

// A sequence cut short does not swallow what follows: "\xE6\x95" then 'a' gives two replacements
// and the 'a' unchanged.
TEST(Utf8ToUtf16, EachByteThatStartsNoSequenceIsReplaced) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\x80", u"\uFFFD"},
        {"a\xFFz", u"a\uFFFDz"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE6\x95", u"\uFFFD\uFFFD"},          // cut short
        {"\xE6\x95" "a", u"\uFFFD\uFFFDa"},
        {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out);
}

TEST(Utf16ToUtf8, RoundTripsAndReplacesLoneSurrogates) {
    for (const char* s : {"", "abc", "Mirelo数据台 QUEV 安装失败", "\xF0\x9F\x98\x80 x", "新版本启动失败，已回退到旧版本"})
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
    EXPECT_EQ(utf16ToUtf8(std::u16string({u'a', 0xD800, u'b'})), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf16ToUtf8(std::u16string({0xDC00})), "\xEF\xBF\xBD");
}

TEST(Utf16le, LittleEndianNoByteOrderMark) {
    // 'A' (0x0041) gives bytes 41 00, and 数 (U+6570) gives 70 65, low byte first.
    EXPECT_EQ(quev::utf16le(u"A数"), std::string("A\0\x70\x65", 4));
}

}  // namespace
