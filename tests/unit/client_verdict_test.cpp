// check-client's words for a client's update-health.txt.
#include <gtest/gtest.h>

#include <string>

#include "client_verdict.h"

namespace {

using quev::pack::ClientRun;
using quev::pack::contentProblem;
using quev::pack::escaped;
using quev::pack::verdict;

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
        {"1.2.3\0"s, "it holds a NUL byte; write the version's bytes alone"},
        {"", "it is empty; write the version read from version.txt"},
        {"0.1.0", "it holds \"0.1.0\", the fallback for a missing version.txt: the client did not read version.txt "
                  "in %LOCALAPPDATA%\\MireloCloud\\Quev"},
        {"v1.2.3", "it has text before the version; write the version alone"},
        {"1.2.3 ok", "it has text after the version; write the version alone"},
        {"[1.2.3]", "it has text before and after the version; write the version alone"},
        {"1.2.4", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
        {"1.2", "it holds another version than the stamp \"1.2.3\"; write the content of version.txt, trimmed"},
    };
    for (const Case& c : cases) EXPECT_EQ(contentProblem(c.content, "1.2.3"), c.problem) << escaped(c.content);
    EXPECT_EQ(contentProblem("0.1.0", "0.1.0"), "");
}

TEST(ClientVerdict, EscapesBytesIntoOnePrintableLine) {
    using namespace std::string_literals;
    EXPECT_EQ(escaped("\xEF\xBB\xBF" "1.2\r\n\t\0\"\\x"s), "\"\\xef\\xbb\\xbf1.2\\r\\n\\t\\0\\\"\\\\x\"");
}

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
    large.healthTooLarge = true;
    EXPECT_EQ(verdict(large),
              "not confirmed: update-health.txt holds more than 65536 bytes, all the installer reads "
              "of it; write the version alone");
    large.stamp = std::string(65537, '7');
    EXPECT_EQ(verdict(large),
              "not confirmed: update-health.txt holds more than 65536 bytes, all the installer reads "
              "of it: the stamp is 65537 bytes long, more than any client can confirm (quev-pack "
              "check refuses it)");
    ClientRun late = run;
    late.writtenLateAfterMs = 23010;
    EXPECT_EQ(verdict(late), "not confirmed: update-health.txt was written after the last poll, 23010 ms after the "
                             "start (the installer gives up after 20 polls, 1 s apart); write it at the start, "
                             "before any window");
    ClientRun other = run;
    other.writtenElsewhere = "C:\\users\\u\\AppData\\Local\\MireloCloud\\Quev";
    other.elsewhereReason = "why";
    other.exitedWith = 3;
    other.exitedAfterMs = 40;
    EXPECT_EQ(verdict(other), "not confirmed: update-health.txt was written in "
                              "C:\\users\\u\\AppData\\Local\\MireloCloud\\Quev, not in the LOCALAPPDATA the client "
                              "was given: why; take the folder from the LOCALAPPDATA variable (the client ended "
                              "with exit status 3 after 40 ms)");
}

}  // namespace
