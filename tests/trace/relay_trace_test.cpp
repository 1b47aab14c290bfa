// The relay trace reader: what it takes from Wine's lines, and the lines it refuses.
#include "relay_trace.h"

#include <gtest/gtest.h>

namespace {

using relaytrace::parse;

// Names without their module: GetTickCount and CreateFileA are left out, so their lines are
// skipped rather than read.
const std::set<std::string> kFollowed = {"CreateFileW", "MoveFileExW", "MessageBoxW"};

TEST(RelayTrace, ReadsCallsWithTheirArgumentsResultsAndModules) {
    // The CreateFileW path uses backslash escapes of four hex digits, one UTF-16 unit each, and
    // the test expects them as UTF-8. Its third argument prints a 64-bit register whose upper half
    // is not zero. MessageBoxW has no Ret line, and its caption ends in "...".
    const std::string text =
        "0114:0118:trace:loaddll:build_module Loaded L\"C:\\\\t\\\\quev-setup.exe\" at 0000000140000000: native\n"
        "0114:0118:Call KERNEL32.GetTickCount() ret=140001000\n"  // not followed: skipped
        "0114:0118:Call KERNEL32.CreateFileW(00211f20 L\"C:\\\\A B\\\\\\6570\\636e.txt\",40000000,3030303000000003,"
        "00000000,00000004,00000080,00000000) ret=1400140a8\n"
        "0114:0118:warn:file:something else\n"
        "0114:0118:Ret  KERNEL32.CreateFileW() retval=0000005c ret=1400140a8\n"
        "0114:0118:Call user32.MessageBoxW(00000000,0021f000 L\"line\\nnext \\\"q\\\"\",0021f100 L\"cap\"...,00000010) "
        "ret=140002000\n";
    const auto r = parse(text, kFollowed);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.trace.modules.size(), 1u);
    EXPECT_EQ(r.trace.modules[0].path, "C:\\t\\quev-setup.exe");
    EXPECT_EQ(r.trace.modules[0].base, 0x140000000u);
    EXPECT_EQ(r.trace.modules[0].pid, 0x114u);
    ASSERT_EQ(r.trace.calls.size(), 2u);
    const auto& c = r.trace.calls[0];
    EXPECT_EQ(c.module, "KERNEL32");
    EXPECT_EQ(c.function, "CreateFileW");
    ASSERT_EQ(c.args.size(), 7u);
    EXPECT_EQ(c.args[0].text, "C:\\A B\\数据.txt");
    EXPECT_EQ(c.args[1].dword(), 0x40000000u);
    // dword() keeps the low 32 bits: 0x3030303000000003 becomes 3.
    EXPECT_EQ(c.args[2].dword(), 3u);  // the register's upper half is garbage
    EXPECT_EQ(c.caller, 0x1400140a8u);
    EXPECT_EQ(c.result, 0x5cu);
    const auto& m = r.trace.calls[1];
    EXPECT_EQ(m.args[1].text, "line\nnext \"q\"");
    EXPECT_TRUE(m.args[2].truncated);
    EXPECT_FALSE(m.result.has_value()) << "never returned";

    // The calls come from 0x1400140a8 and 0x140002000. A size of 0x20000 covers up to 0x140020000,
    // so both count. With 0x2001 the end is 0x140002001, so only MessageBoxW counts. Another pid
    // gets none.
    EXPECT_EQ(relaytrace::callsFrom(r.trace, 0x114, 0x140000000, 0x20000).size(), 2u);
    EXPECT_EQ(relaytrace::callsFrom(r.trace, 0x114, 0x140000000, 0x2001).size(), 1u);
    EXPECT_EQ(relaytrace::callsFrom(r.trace, 0x120, 0x140000000, 0x20000).size(), 0u);
    EXPECT_EQ(relaytrace::processOf(r.trace, "QUEV-SETUP.EXE")->pid, 0x114u);
    // The path ends in the text "setup.exe", yet the test expects no match, so a partial file name
    // does not count.
    EXPECT_FALSE(relaytrace::processOf(r.trace, "setup.exe").has_value());
}

// The watcher of a running trace feeds it on line by line: a call and its return
// in different steps still meet, and the line numbers go on.
TEST(RelayTrace, ReadInStepsItGivesWhatOneReadingGives) {
    // Each line is fed on its own, as a watcher sees a growing log. The Call and its Ret arrive in
    // different feeds.
    const std::string lines[] = {
        "0114:0118:trace:loaddll:build_module Loaded L\"C:\\\\t\\\\quev-setup.exe\" at 0000000140000000: native\n",
        "0114:0118:Call KERNEL32.CreateFileW(00211f20 L\"C:\\\\x\",40000000,00000003,00000000,00000004,00000080,"
        "00000000) ret=1400140a8\n",
        "0114:0118:warn:file:something else\n",
        "0114:0118:Ret  KERNEL32.CreateFileW() retval=0000005c ret=1400140a8\n",
        "0114:0118:Call KERNEL32.MoveFileExW(00211f20 L\"a\",00211f40 L\"b\",00000001) ret=140001000\n",
    };
    std::string whole;
    relaytrace::Parser parser(kFollowed);
    for (const std::string& line : lines) {
        whole += line;
        parser.feed(line);
    }
    const auto once = parse(whole, kFollowed);
    const auto& steps = parser.result();
    ASSERT_EQ(once.error, "");
    ASSERT_EQ(steps.error, "");
    ASSERT_EQ(steps.trace.calls.size(), 2u);
    ASSERT_EQ(steps.trace.modules.size(), 1u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(steps.trace.calls[i].line, once.trace.calls[i].line);
        EXPECT_EQ(steps.trace.calls[i].function, once.trace.calls[i].function);
        EXPECT_EQ(steps.trace.calls[i].result, once.trace.calls[i].result);
    }
    EXPECT_EQ(steps.trace.calls[0].result, 0x5cu);
    EXPECT_EQ(steps.trace.calls[1].line, 5u);
    // A return without its call is an error in steps as at once.
    relaytrace::Parser bad(kFollowed);
    // A fresh parser gets only the Ret line, so no Call is open for that thread.
    bad.feed(lines[3]);
    EXPECT_NE(bad.result().error, "");
}

// Each text names a followed function or is a loaddll line, so it must fail rather than be
// skipped. In "two lines run together" the return address runs into the next line's prefix. In "a
// raw control character" the C++ "\t" puts a real tab inside the string. A loaddll line is read
// even though no function list covers it.
TEST(RelayTrace, ALineOfAFollowedFunctionThatCannotBeReadFailsTheTrace) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"cut in the middle of a string",
         "0114:0118:Call KERNEL32.CreateFileW(00211f20 L\"C:\\\\x.t\n"},
        {"no return address", "0114:0118:Call KERNEL32.MoveFileExW(00000001,00000002,00000001)\n"},
        {"two lines run together",
         "0114:0118:Call KERNEL32.MoveFileExW(00000001,00000002,00000001) ret=14000100a0120:0124:Call x.y() ret=1\n"},
        {"no pid prefix", "0118:Call KERNEL32.MoveFileExW(00000001,00000002,00000001) ret=140001000\n"},
        {"an unknown escape", "0114:0118:Call KERNEL32.CreateFileW(00211f20 L\"\\q\") ret=1\n"},
        {"a raw control character", "0114:0118:Call KERNEL32.CreateFileW(00211f20 L\"a\tb\") ret=1\n"},
        {"a return without its call", "0114:0118:Ret  KERNEL32.MoveFileExW() retval=00000001 ret=140001000\n"},
        {"a return of another call",
         "0114:0118:Call KERNEL32.MoveFileExW(00000001,00000002,00000001) ret=140001000\n"
         "0114:0118:Ret  KERNEL32.CreateFileW() retval=00000001 ret=140001000\n"},
        {"a return without a value", "0114:0118:Call KERNEL32.MoveFileExW() ret=1\n0114:0118:Ret  KERNEL32.MoveFileExW() ret=1\n"},
        {"a mangled keyword", "0114:0118:Cal KERNEL32.MoveFileExW(00000001) ret=140001000\n"},
        {"a module load without its base", "0114:0118:trace:loaddll:x Loaded L\"C:\\\\a.exe\" at : native\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Any non-empty error counts; the message text is not checked.
        EXPECT_NE(parse(c.text, kFollowed).error, "");
    }
}

// GetTickCount and CreateFileA are not followed, so their malformed or narrow lines do not matter.
// The RelayInclude line names followed functions but never as "<name>(", so it is no error.
TEST(RelayTrace, OtherFunctionsAndChannelsAreLeftAlone) {
    const std::string text =
        "0114:0118:Call KERNEL32.GetTickCount(garbage ret=\n"
        "0114:0118:trace:relay:load_list L\"RelayInclude\" = L\"CreateFileW;MoveFileExW\"\n"
        "some line Wine printed without a prefix\n"
        "0114:0118:Call KERNEL32.CreateFileA(00211f20 \"C:\\\\x\\xe4\",40000000) ret=140001000\n";
    const auto r = parse(text, kFollowed);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.trace.calls.empty());
}

// used is the number of characters consumed. For L"abc"... it is 9: the six characters of the
// string plus "...", but not ",1". A surrogate pair becomes one 4-byte UTF-8 character, and a lone
// high surrogate becomes U+FFFD. In a narrow string, \xe4 yields the character U+00E4.
TEST(RelayTrace, DecodesWineStrings) {
    const struct {
        std::string in;
        std::string text;
        bool truncated;
        size_t used;
    } cases[] = {
        {"L\"\"", "", false, 3},
        {"L\"a\\\\b\\\"c\\r\\t\"", "a\\b\"c\r\t", false, 14},
        {"L\"\\d83d\\de00\"", "\xF0\x9F\x98\x80", false, 13},
        {"L\"\\d83dx\"", "\xEF\xBF\xBD" "x", false, 9},
        {"L\"abc\"...,1", "abc", true, 9},
        {"\"\\xe4\"", "\xC3\xA4", false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        bool cut = false;
        const auto used = relaytrace::decodeString(c.in, out, cut);
        ASSERT_TRUE(used.has_value());
        EXPECT_EQ(*used, c.used);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(cut, c.truncated);
    }
    std::string out;
    bool cut = false;
    // Refused: an unclosed string, a missing opening quote, a wide escape of two digits, and a
    // narrow escape of one digit.
    for (const char* bad : {"L\"abc", "abc\"", "L\"\\12\"", "L\"\\x4\""})
        EXPECT_FALSE(relaytrace::decodeString(bad, out, cut).has_value()) << bad;
}

}  // namespace
