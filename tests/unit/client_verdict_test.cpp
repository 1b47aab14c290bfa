// check-client's words for a client's update-health.txt.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client_verdict.h"

namespace {

using quev::pack::ClientRun;
using quev::pack::contentProblem;
using quev::pack::escaped;
using quev::pack::verdict;

// contentProblem returns an empty string when the trimmed content equals the stamp; otherwise it
// names one problem: a byte-order mark, UTF-16 with or without a mark and in either alignment, a
// NUL byte, no content, the 0.1.0 fallback, text around the version, or another version.
TEST(ClientVerdict, NamesWhatIsWrongWithTheContent) {
    using namespace std::string_literals;
    struct Case {
        std::string content, problem;
    } cases[] = {
        {"1.2.3", ""},
        {" 1.2.3\r\n", ""},
        {"\xEF\xBB\xBF" "1.2.3", "it starts with a UTF-8 byte-order mark (EF BB BF); write the version's bytes without one"},
        {"\xFF\xFE" "1\0.\0" "2\0"s, "it is UTF-16 text; write the version as UTF-8 bytes, without a byte-order mark"},
        {"1\0.\0" "2\0.\0" "3\0"s, "it is UTF-16 text; write the version as UTF-8 bytes, without a byte-order mark"},
        {"\0" "1\0.\0" "2\0.\0" "3"s, "it is UTF-16 text; write the version as UTF-8 bytes, without a byte-order mark"},
        {"1.2.3\0"s, "it holds a NUL byte; write the version's bytes alone"},
        {"", "it is empty; write the version read from version.txt"},
        {"0.1.0", "it holds \"0.1.0\", the fallback for a missing version.txt: the client did not read version.txt "
                  "in %LOCALAPPDATA%\\MireloCloud\\Quev"},
        {"v1.2.3", "it has text before the version; write the version alone"},
        {"1.2.3 ok", "it has text after the version; write the version alone"},
        {"[1.2.3]", "it has text before and after the version; write the version alone"},
        {"1.2.4", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
        {"1.2", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
        // The version as a whole: a digit, or a dot and a digit, running on makes another one.
        {"1.2.30", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
        {"11.2.3", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
        {"1.2.3.4", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
        {"0.1.2.3", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
        {"1.2.3.", "it has text after the version; write the version alone"},
        {"1.2.30 or 1.2.3", "it has text before the version; write the version alone"},
    };
    // escaped prints the content in a failure message, so NUL bytes and marks stay visible.
    for (const Case& c : cases) EXPECT_EQ(contentProblem(c.content, "1.2.3"), c.problem) << escaped(c.content);
    // When the stamp itself is 0.1.0, that content confirms it and is not called the fallback.
    EXPECT_EQ(contentProblem("0.1.0", "0.1.0"), "");
}

// escaped wraps the bytes in quotes, writes bytes from 0x80 up as lower-case \x escapes, CR, LF,
// tab and NUL as \r, \n, \t and \0, and escapes the quote and the backslash, so the result is one
// printable line.
TEST(ClientVerdict, EscapesBytesIntoOnePrintableLine) {
    using namespace std::string_literals;
    EXPECT_EQ(escaped("\xEF\xBB\xBF" "1.2\r\n\t\0\"\\x"s), "\"\\xef\\xbb\\xbf1.2\\r\\n\\t\\0\\\"\\\\x\"");
}

// exceptionOf names the exception a code stands for: codes with the 0xC0 prefix, known or not, and
// here 0xE06D7363 and 0x80000003, adding a description for the known ones; plain statuses such as
// 0, 3, 0x80000004 and negative returns give nothing.
TEST(ClientVerdict, NamesTheExceptionAProcessEndedWith) {
    struct Case {
        unsigned long code;
        std::optional<std::string> text;
    } cases[] = {
        {0xC0000005UL, "exception 0xC0000005, an access violation"},
        {0xC0000135UL, "exception 0xC0000135, a DLL it needs was not found"},
        {0xC0000409UL, "exception 0xC0000409, a fail-fast exit: a stack buffer overrun, abort() or std::terminate()"},
        {0xE06D7363UL, "exception 0xE06D7363, a C++ exception that nothing caught"},
        {0x80000003UL, "exception 0x80000003, a breakpoint"},
        {0xC0001234UL, "exception 0xC0001234"},
        {0, std::nullopt},
        {3, std::nullopt},
        {0x80000004UL, std::nullopt},
        {0xFFFFFFFFUL, std::nullopt},  // return -1
        {0xFFFFFF00UL, std::nullopt},  // return -256
    };
    for (const Case& c : cases) EXPECT_EQ(quev::pack::exceptionOf(c.code), c.text) << c.code;
}

// verdict builds one line per run: a confirmation quotes the escaped content, and a failure names
// its cause, with the wait spelt from seconds as 20 polls, 1 s apart.
TEST(ClientVerdict, OneLinePerOutcome) {
    ClientRun run;
    run.stamp = "1.2.3";
    run.seconds = 20;
    ClientRun confirmed = run;
    confirmed.confirmed = true;
    confirmed.confirmedAfterMs = 35;
    confirmed.health = "1.2.3\r\n";
    EXPECT_EQ(verdict(confirmed), "confirmed after 35 ms: update-health.txt holds \"1.2.3\\r\\n\"");

    EXPECT_EQ(verdict(run), "not confirmed: no update-health.txt at all within 20 polls, 1 s apart; write it at the "
                            "start, before any window, in %LOCALAPPDATA%\\MireloCloud\\Quev");
    // More than the 64 KiB the installer reads: never a confirmation, and a
    // stamp that long could not be one either.
    ClientRun large = run;
    // healthTooLarge alone gives the size limit, 65536 bytes.
    large.healthTooLarge = true;
    EXPECT_EQ(verdict(large),
              "not confirmed: update-health.txt holds more than 65536 bytes, all the installer reads "
              "of it; write the version alone");
    // A stamp of 65537 bytes, one over that limit, adds that no client can confirm it.
    large.stamp = std::string(65537, '7');
    EXPECT_EQ(verdict(large),
              "not confirmed: update-health.txt holds more than 65536 bytes, all the installer reads "
              "of it: the stamp is 65537 bytes long, more than any client can confirm (quev-pack "
              "check refuses it)");
    ClientRun late = run;
    // 23010 ms is past the 20 polls of 1 s, so the write came too late to be seen.
    late.writtenLateAfterMs = 23010;
    EXPECT_EQ(verdict(late), "not confirmed: update-health.txt was written after the last poll, 23010 ms after the "
                             "start (the installer gives up after 20 polls, 1 s apart); write it at the start, "
                             "before any window");
    ClientRun other = run;
    // A write in another folder names that folder and the reason, with the exit status and time
    // appended in parentheses.
    other.writtenElsewhere = "C:\\users\\u\\AppData\\Local\\MireloCloud\\Quev";
    other.elsewhereReason = "why";
    other.exitedWith = 3;
    other.exitedAfterMs = 40;
    EXPECT_EQ(verdict(other), "not confirmed: update-health.txt was written in "
                              "C:\\users\\u\\AppData\\Local\\MireloCloud\\Quev, not in the LOCALAPPDATA the client "
                              "was given: why; take the folder from the LOCALAPPDATA variable (the client ended "
                              "with exit status 3 after 40 ms)");

    ClientRun ended = run;
    ended.exitedWith = 0;
    ended.exitedAfterMs = 15;
    // An exit with nothing left running counts as ending without writing.
    ended.nothingLeft = true;
    EXPECT_EQ(verdict(ended), "not confirmed: the client ended with exit status 0 after 15 ms without writing "
                              "update-health.txt, and nothing it started runs on; write it at the start, before any "
                              "window, in %LOCALAPPDATA%\\MireloCloud\\Quev");
    ClientRun endedLeavingAChild = ended;
    // With something the client started still running, the exit is no longer the cause: the
    // verdict falls back to no file within the polls and adds the exit in parentheses.
    endedLeavingAChild.nothingLeft = false;
    EXPECT_EQ(verdict(endedLeavingAChild),
              "not confirmed: no update-health.txt at all within 20 polls, 1 s apart; write it at the start, before "
              "any window, in %LOCALAPPDATA%\\MireloCloud\\Quev (the client ended with exit status 0 after 15 ms)");
}

// An exit code exceptionOf names, with nothing left running, is called a crash, and so is a
// debugger attached by the system's crash handler.
TEST(ClientVerdict, ACrashIsCalledOne) {
    ClientRun run;
    run.stamp = "1.2.3";
    run.seconds = 20;
    ClientRun exited = run;
    exited.exitedWith = 0xC0000005UL;
    exited.exitedAfterMs = 40;
    exited.nothingLeft = true;
    EXPECT_EQ(verdict(exited), "not confirmed: the client crashed after 40 ms, before it wrote update-health.txt: "
                               "exception 0xC0000005, an access violation");
    ClientRun debugged = run;
    debugged.debuggerAttached = true;
    debugged.debuggerAfterMs = 200;
    EXPECT_EQ(verdict(debugged), "not confirmed: the client crashed after 200 ms, before it wrote update-health.txt: "
                                 "the system's crash handler attached a debugger to it (an unhandled exception)");
    ClientRun wroteThenCrashed = exited;
    // Content written before the crash leads with its own problem, and the crash follows in
    // parentheses.
    wroteThenCrashed.health = "v1.2.3";
    EXPECT_EQ(verdict(wroteThenCrashed),
              "not confirmed: update-health.txt holds \"v1.2.3\", and it has text before the version; write the "
              "version alone (the client crashed after 40 ms: exception 0xC0000005, an access violation)");
}

// Half the wait is 20 polls × 1000 ms / 2 = 10000 ms; a confirmation at 10000 ms passes quietly,
// and one at 10001 ms brings the warning.
TEST(ClientVerdict, AConfirmationAfterHalfTheWaitIsWarnedOf) {
    ClientRun run;
    run.stamp = "1.2.3";
    run.seconds = 20;
    run.confirmed = true;
    run.health = "1.2.3";
    run.confirmedAfterMs = 10000;
    EXPECT_EQ(verdict(run), "confirmed after 10000 ms: update-health.txt holds \"1.2.3\"");
    run.confirmedAfterMs = 10001;
    EXPECT_EQ(verdict(run), "confirmed after 10001 ms: update-health.txt holds \"1.2.3\"; warning: that is after half "
                            "of the installer's wait (20 polls, 1 s apart), so a slower start (a loaded machine, a "
                            "scanner that holds the client) may confirm too late; write it earlier, before any window");
}

}  // namespace
