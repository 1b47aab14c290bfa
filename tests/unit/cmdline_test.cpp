#include "cmdline.h"

#include <gtest/gtest.h>

namespace {

using quev::Flags;
using quev::parseFlags;
using quev::splitCommandLine;
using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheClassicRule) {
    const struct {
        const char* line;
        Args args;
    } cases[] = {
        {R"(setup.exe)", {"setup.exe"}},
        {R"(  setup.exe   a	b  )", {"setup.exe", "a", "b"}},
        {R"("C:\Program Files\setup.exe" --update)", {R"(C:\Program Files\setup.exe)", "--update"}},
        {R"(p "a b" c)", {"p", "a b", "c"}},
        {"p \"a\tb\"", {"p", "a\tb"}},
        {R"(p "" x)", {"p", "", "x"}},
        {R"(p "")", {"p", ""}},
        // Backslashes are literal unless a quote follows them.
        {R"(p a\b\\c)", {"p", R"(a\b\\c)"}},
        {R"(p a\\)", {"p", R"(a\\)"}},
        // 2n backslashes before a quote: n of them, and the quote toggles quoting.
        {R"(p a\\"b c")", {"p", R"(a\b c)"}},
        // 2n+1: n of them and a literal quote.
        {R"(p a\"b)", {"p", R"(a"b)"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p "a\"b c")", {"p", R"(a"b c)"}},
        // Inside quotes, "" gives one quote and ends the quoted part.
        {R"(p "a""b c")", {"p", R"(a"b)", "c"}},
        {R"(p "a"" b")", {"p", R"(a")", "b"}},
        // Quotes join adjacent text into one argument.
        {R"(p a"b c"d)", {"p", "ab cd"}},
        // An unterminated quote runs to the end.
        {R"(p "a b)", {"p", "a b"}},
        {"", {}},
        {"p \"中文 路径\" --no-launch", {"p", "中文 路径", "--no-launch"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
}

TEST(ParseFlags, MatchesWholeArgumentsExactly) {
    const struct {
        Args argv;
        Flags flags;
    } cases[] = {
        {{"setup.exe"}, {false, false}},
        {{"setup.exe", "--update"}, {false, true}},
        {{"setup.exe", "--no-launch"}, {true, false}},
        {{"setup.exe", "--update", "--no-launch"}, {true, true}},
        {{"setup.exe", "--no-launch", "x", "--update", "--update"}, {true, true}},
        {{"setup.exe", "--UPDATE", "--update=1", "/update", "-update", "--update ", "update"}, {false, false}},
        {{"setup.exe", "--No-Launch", "--no-launch=1", "/no-launch", "--nolaunch"}, {false, false}},
        // The program name itself is never a flag.
        {{"--update"}, {false, false}},
        {{}, {false, false}},
    };
    for (const auto& c : cases) {
        const Flags got = parseFlags(c.argv);
        EXPECT_EQ(got.noLaunch, c.flags.noLaunch);
        EXPECT_EQ(got.update, c.flags.update);
    }
}

TEST(ParseFlags, AQuotedFlagIsStillTheFlag) {
    EXPECT_EQ(parseFlags(splitCommandLine(R"(setup.exe "--update" "--no-launch")")), (Flags{true, true}));
    EXPECT_EQ(parseFlags(splitCommandLine(R"(setup.exe "--update x")")), (Flags{false, false}));
}

}  // namespace
