/*
 * Checks the PowerShell script that makes a shortcut: shortcutScript puts the link, target,
 * working directory and icon into a fixed template, doubling every character PowerShell takes as a
 * single quote, and encodedCommand turns the script into Base64 of its UTF-16LE bytes. The tests
 * decode that Base64 with the test helpers and parse the text with a test-side parser that accepts
 * only the template's shape, so each value must come back exactly as it was given. Malformed UTF-8
 * becomes U+FFFD, and a quote that follows it must still be doubled.
 */
#include "child/shortcut_script.h"

#include <gtest/gtest.h>

#include <random>

#include "encoded_command.h"
#include "psquote.h"
#include "shortcut_oracle.h"
#include "utf.h"

namespace {

using quev::encodedCommand;
using quev::shortcutScript;
using quev::singleQuoteSafe;

// What PowerShell sees: the script from the Base64 and UTF-16LE, back as UTF-16.
std::u16string decoded(const std::string& script) {
    // A Base64 that does not decode fails the test and yields an empty text, so the checks that
    // follow fail as well.
    const auto text = pstest::decodeEncodedCommand(encodedCommand(script));
    EXPECT_TRUE(text.has_value());
    return text.value_or(u"");
}

TEST(ShortcutScript, WorkedExample) {
    // shortcutScript takes the target, the working directory and the link, in that order, while
    // the test's expectedShortcutScript takes the link first.
    const std::string script = shortcutScript("C:\\L\\a.exe", "C:\\L", "C:\\D\\a.lnk");
    const std::string literal =
        "$W=New-Object -ComObject WScript.Shell; $s=$W.CreateShortcut('C:\\D\\a.lnk'); "
        "$s.TargetPath='C:\\L\\a.exe'; $s.WorkingDirectory='C:\\L'; "
        "$s.IconLocation='C:\\L\\a.exe,0'; $s.Save()";
    EXPECT_EQ(quev::kShortcutTemplate.size(), 147u);
    EXPECT_EQ(script, literal);
    // The tests' own script, which every other test compares with, pinned here.
    EXPECT_EQ(pstest::kShortcutScriptTemplate.size(), 147u);
    EXPECT_EQ(pstest::expectedShortcutScript("C:\\D\\a.lnk", "C:\\L\\a.exe", "C:\\L"), literal);
    EXPECT_EQ(script.size(), 173u);
    // 173 ASCII characters are 346 bytes in UTF-16LE, and 346 bytes in Base64 take ceil(346 / 3) =
    // 116 groups of 4 characters, 464 in all.
    EXPECT_EQ(quev::utf16le(quev::utf8ToUtf16(script)).size(), 346u);
    const std::string b64 = encodedCommand(script);
    EXPECT_EQ(b64.size(), 464u);
    EXPECT_EQ(b64.substr(0, 8), "JABXAD0A");  // "$W=" as UTF-16LE, no byte-order mark
    EXPECT_EQ(decoded(script), quev::utf8ToUtf16(script));
}

// The target appears twice, as TargetPath and inside IconLocation, so its quote is doubled in both
// places.
TEST(ShortcutScript, ApostropheDoubledInAllFourValues) {
    const std::string script = shortcutScript("C:\\L\\O'Neil\\a.exe", "C:\\L\\O'Neil", "C:\\D\\O'Neil\\a.lnk");
    EXPECT_EQ(script,
              pstest::expectedShortcutScript("C:\\D\\O''Neil\\a.lnk", "C:\\L\\O''Neil\\a.exe", "C:\\L\\O''Neil"));
}

// The characters doubled are U+0027, U+2018, U+2019, U+201A and U+201B; every other character,
// even one that shares their UTF-8 lead bytes, passes unchanged.
TEST(ShortcutScript, EveryPowerShellSingleQuoteIsDoubledAndNothingElse) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"O'Neil", "O''Neil"},
        {"a\u2018b", "a\u2018\u2018b"},
        {"a\u2019b", "a\u2019\u2019b"},
        {"a\u201Ab", "a\u201A\u201Ab"},
        {"a\u201Bb", "a\u201B\u201Bb"},
        {"''", "''''"},
        {"\u2019'\u2018\u201B\u201A", "\u2019\u2019''\u2018\u2018\u201B\u201B\u201A\u201A"},
        // Neighbours in the same UTF-8 block, double quotes and look-alikes stay.
        {"\u2017\u201C\u201D\u201E\u2032\uFF07\"`", "\u2017\u201C\u201D\u201E\u2032\uFF07\"`"},
        {"C:\\Users\\\u5F20\u4F1F", "C:\\Users\\\u5F20\u4F1F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(singleQuoteSafe(c.in), c.out) << c.in;
}

// Characters beyond U+FFFF must become surrogate pairs in UTF-16 and come back as the same UTF-8.
TEST(ShortcutScript, ChineseAndAstralCharactersSurviveTheEncoding) {
    const std::string link = "C:\\Users\\\u5F20\u4F1F\\Desktop\\Mirelo\u6570\u636e\u53f0.lnk";
    const std::string target = "C:\\Users\\\u5F20\u4F1F\\\U0001F600\U00020000\\a.exe";
    const std::string script = shortcutScript(target, "C:\\W", link);
    const std::u16string text = decoded(script);
    EXPECT_EQ(quev::utf16ToUtf8(text), script);
    EXPECT_NE(text.find(u"Mirelo\u6570\u636e\u53f0.lnk"), std::u16string::npos);
    // U+1F600 and U+20000 as surrogate pairs.
    EXPECT_NE(text.find(std::u16string({0xD83D, 0xDE00, 0xD840, 0xDC00})), std::u16string::npos);
}

TEST(ShortcutScript, MalformedUtf8BecomesReplacementCharacter) {
    // xFF is never valid UTF-8, and xC0 xAF is an overlong form, so each of its two bytes becomes
    // its own U+FFFD.
    const std::u16string text = decoded(shortcutScript("C:\\L\\\xFF.exe", "C:\\\xC0\xAF", "C:\\D\\a.lnk"));
    EXPECT_NE(text.find(u"TargetPath='C:\\L\\\uFFFD.exe'"), std::u16string::npos);
    EXPECT_NE(text.find(u"WorkingDirectory='C:\\\uFFFD\uFFFD'"), std::u16string::npos);
}

TEST(ShortcutScript, StrayBytesBeforeAQuoteDoNotHideIt) {
    // A lead byte without its continuation is one U+FFFD; the quote after it still
    // has to be doubled, or the string would end there.
    const auto call =
        pstest::parseShortcutScript(decoded(shortcutScript("a\xE2'b", "\xE2\xE2\x80\x99", "\xF0\xE2\x80\x98")));
    ASSERT_TRUE(call.has_value());
    // In xE2 xE2 x80 x99 the first E2 is cut short by the second, which forms U+2019 with x80 x99;
    // likewise xF0 is cut short by the three-byte U+2018.
    EXPECT_EQ(call->targetPath, u"a\uFFFD'b");
    EXPECT_EQ(call->workingDirectory, u"\uFFFD\u2019");
    EXPECT_EQ(call->linkPath, u"\uFFFD\u2018");
}

TEST(ShortcutScript, DoublingOnlyTheApostropheLetsATypographicQuoteEndTheString) {
    // Why all five are doubled: with "’" left single, the path ends the string and
    // the rest of the value becomes script.
    const std::string link = "C:\\Users\\Zo\u2019e\\x.lnk";
    // The test's own template is given the link unchanged, so its U+2019 closes the string early
    // and the parse fails.
    const std::string naive = pstest::expectedShortcutScript(link, "a.exe", "C:\\");
    EXPECT_EQ(pstest::parseShortcutScript(quev::utf8ToUtf16(naive)), std::nullopt);
    EXPECT_TRUE(pstest::parseShortcutScript(decoded(shortcutScript("a.exe", "C:\\", link))));
}

TEST(ShortcutScript, AnyValuesRoundTripThroughPowerShellQuoting) {
    // Pieces that each stress one rule: the five quotes, Chinese, astral
    // characters, backslashes, text that looks like the template itself.
    const std::vector<std::string> pieces = {
        "a",          "Z",          " ",      "\\",     ":",   ".",      "'",      "\u2018",
        "\u2019",     "\u201A",     "\u201B", "\u201C", "\"",  "\u6570", "\u636e", "\u53f0",
        "\U0001F600", "\U00020000", "%s",     "$s",     "');", ",0",     ";",      "`",
    };
    // The fixed seed makes each of the 1000 rounds the same on every run.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    // A value takes 0 to 12 pieces, so empty values are tried too.
    std::uniform_int_distribution<int> length(0, 12);
    auto value = [&] {
        std::string v;
        for (int n = length(rng); n > 0; --n) v += pieces[pick(rng)];
        return v;
    };
    for (int round = 0; round < 1000; ++round) {
        const std::string target = value(), workDir = value(), link = value();
        const auto call = pstest::parseShortcutScript(decoded(shortcutScript(target, workDir, link)));
        ASSERT_TRUE(call.has_value()) << target << " | " << workDir << " | " << link;
        EXPECT_EQ(quev::utf16ToUtf8(call->linkPath), link);
        EXPECT_EQ(quev::utf16ToUtf8(call->targetPath), target);
        EXPECT_EQ(quev::utf16ToUtf8(call->workingDirectory), workDir);
        // The icon location is the target followed by ",0".
        EXPECT_EQ(quev::utf16ToUtf8(call->iconLocation), target + ",0");
    }
}

TEST(PowerShellQuoteParser, AcceptsOnlyTheTemplateShape) {
    const std::u16string good = quev::utf8ToUtf16(pstest::expectedShortcutScript("l", "t", "w"));
    const auto call = pstest::parseShortcutScript(good);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->linkPath, u"l");
    EXPECT_EQ(call->iconLocation, u"t,0");

    // Any of the five quotes opens and closes a string, and pairs mix.
    std::u16string mixed = good;
    // The value opens with U+2018 and closes with U+201B, and the pair of U+2019 and an apostrophe
    // inside stands for one quote, so the link reads back as l'x.
    mixed.replace(mixed.find(u"'l'"), 3, u"\u2018l\u2019'x\u201B");
    const auto call2 = pstest::parseShortcutScript(mixed);
    ASSERT_TRUE(call2.has_value());
    EXPECT_EQ(call2->linkPath, u"l'x");

    // With a blank added, the first or last character dropped, or text put in front, the parse
    // fails: the parser accepts the whole template and nothing more or less.
    for (const std::u16string& bad :
         {good + u" ", good.substr(1), good.substr(0, good.size() - 1), std::u16string(u"x") + good}) {
        EXPECT_EQ(pstest::parseShortcutScript(bad), std::nullopt);
    }
    std::u16string unclosed = good;
    // Dropping the last value's closing quote leaves a string open, which is refused.
    unclosed.replace(unclosed.find(u"'t,0'"), 5, u"'t,0");
    EXPECT_EQ(pstest::parseShortcutScript(unclosed), std::nullopt);
}

}  // namespace
