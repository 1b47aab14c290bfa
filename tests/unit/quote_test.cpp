#include "child/quote.h"

#include <gtest/gtest.h>

#include "cmdline.h"

namespace {

using quev::commandLine;
using quev::quoteArgument;

TEST(QuoteArgument, QuotesOnlyWhereNeededAndEscapesQuotesAndBackslashRuns) {
    struct Case {
        std::string arg;
        std::string quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {R"(C:\Users\A B\Z.exe)", R"("C:\Users\A B\Z.exe")"},
        // Backslashes that stand before no quote are literal, even at the end of
        // an argument that needs no quotes.
        {R"(C:\dir\)", R"(C:\dir\)"},
        {R"(\\srv\share)", R"(\\srv\share)"},
        // A quote gets a backslash; the run before it is doubled.
        {R"(say"hi)", R"(say\"hi)"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(")", R"(\")"},
        {R"(a "b")", R"("a \"b\"")"},
        // Before the closing quote the run is doubled, elsewhere not.
        {R"(C:\A B\)", R"("C:\A B\\")"},
        {R"(x\\ y\\)", R"("x\\ y\\\\")"},
        {"中文 路径", "\"中文 路径\""},
        // explorer.exe ends a switch at a comma: a path with one goes whole.
        {R"(D:\Data\a,b\Local\Z.exe)", R"("D:\Data\a,b\Local\Z.exe")"},
        {",", R"(",")"},
        {R"(a,b\)", R"("a,b\\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
}

TEST(CommandLine, NameAsWrittenThenArgumentsJoinedBySingleBlanks) {
    EXPECT_EQ(commandLine("taskkill.exe", {"/F", "/IM", "Z.exe"}), "taskkill.exe /F /IM Z.exe");
    EXPECT_EQ(commandLine("explorer.exe", {R"(C:\Users\A B\AppData\Local\X\Y\Z.exe)"}),
              R"(explorer.exe "C:\Users\A B\AppData\Local\X\Y\Z.exe")");
    EXPECT_EQ(commandLine("powershell", {}), "powershell");
    // The name is never quoted or altered, even with a blank in it.
    EXPECT_EQ(commandLine("my tool", {"", "x"}), R"(my tool "" x)");
}

TEST(CommandLine, RefusesANulInTheNameOrAnyArgument) {
    const std::string nul("a\0b", 3);
    EXPECT_EQ(commandLine(nul, {"x"}), std::nullopt);
    EXPECT_EQ(commandLine("tool", {"x", nul}), std::nullopt);
    EXPECT_EQ(commandLine("tool", {std::string(1, '\0')}), std::nullopt);
}

// The child splits its command line by the standard rule: every argument must
// come back exactly as it was given.
TEST(CommandLine, SplitsBackIntoTheSameArguments) {
    const std::vector<std::string> args = {
        "", " ", "\t", "a b", R"(\)", R"(\\)", R"(a\)", R"(a b\)", R"(a b\\)", R"(")", R"("")",
        R"(\")", R"(a\"b c)", R"(\\\" x)", R"(C:\Program Files\)", "tab\there\\", "中 文\\",
    };
    const std::optional<std::string> line = commandLine("prog.exe", args);
    ASSERT_TRUE(line);
    std::vector<std::string> expected = {"prog.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(quev::splitCommandLine(*line), expected);
}

}  // namespace
