// Starting the client, the health handshake, and the rollback of a failed update.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_system.h"
#include "retry.h"
#include "texts.h"
#include "verify.h"

namespace {

namespace texts = quev::texts;

using quevtest::content;
using quevtest::countPrefix;
using quevtest::FakeSystem;
using quevtest::kLayout;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fakecalls = quevtest::fakecalls;

constexpr const char* kStamp = "0.8.156";
// What a run sleeps when no confirmation comes: every poll, then the pause after
// the new client is stopped.
constexpr unsigned kAllPollsAndStopMs = quev::kPollAttempts * quev::kPollIntervalMs + quev::kStopPauseMs;

// An install folder after a deployment: the new image and stamp, and (for an
// update over an earlier install) the previous pair as backups.
FakeSystem deployed(bool withBackup) {
    FakeSystem sys;
    sys.dirs.insert(kLayout.installDir);
    sys.files[kLayout.exePath] = "new";
    sys.files[kLayout.versionPath] = kStamp;
    if (withBackup) {
        sys.files[kLayout.exeBackupPath] = "old";
        sys.files[kLayout.versionBackupPath] = "0.8.155";
    }
    return sys;
}

// The client writes `content` into the handshake file at its start, or only after
// `afterSleeps` of the installer's sleeps.
void clientWrites(FakeSystem& sys, std::string content, int afterSleeps = 0) {
    if (afterSleeps == 0) {
        sys.onLaunch = [content](FakeSystem& s, const std::string&) { s.files[kLayout.healthPath] = content; };
    } else {
        sys.onSleep = [content, afterSleeps](FakeSystem& s, int sleeps) {
            if (sleeps == afterSleeps) s.files[kLayout.healthPath] = content;
        };
    }
}

TEST(Verify, PollsOnceASecondFromOneSecondAfterTheStart) {
    FakeSystem sys = deployed(false);
    clientWrites(sys, kStamp, 3);
    EXPECT_FALSE(quev::verify(sys, kLayout, kStamp, false));
    EXPECT_THAT(sys.calls(),
                ElementsAre(fakecalls::remove(kLayout.healthPath), fakecalls::exists(kLayout.healthPath),
                            fakecalls::launchViaShell(kLayout.exePath), fakecalls::sleep(1000),
                            fakecalls::readFile(kLayout.healthPath), fakecalls::sleep(1000),
                            fakecalls::readFile(kLayout.healthPath), fakecalls::sleep(1000),
                            fakecalls::readFile(kLayout.healthPath)));
    // The confirmation stays where the client left it.
    EXPECT_EQ(sys.files[kLayout.healthPath], kStamp);
}

// A test build of the installer passes a shorter wait: still the poll count
// (the one test that says it in figures).
TEST(Verify, APassedIntervalKeepsThePollCount) {
    FakeSystem sys = deployed(false);
    EXPECT_FALSE(quev::verify(sys, kLayout, kStamp, false, 50));
    EXPECT_EQ(sys.sleptMs(), 1000u);
    EXPECT_EQ(countPrefix(sys.calls(), fakecalls::sleep(50)), 20u);
    EXPECT_EQ(countPrefix(sys.calls(), fakecalls::kReadFile), 20u);
}

TEST(Verify, WhatCountsAsAConfirmation) {
    const struct {
        std::string content;
        int afterSleeps;
        bool confirmed;
    } cases[] = {
        {.content = "0.8.156", .afterSleeps = 0, .confirmed = true},
        {.content = "0.8.156\r\n", .afterSleeps = 0, .confirmed = true},
        {.content = "  0.8.156 ", .afterSleeps = 0, .confirmed = true},
        {.content = "0.8.156", .afterSleeps = quev::kPollAttempts, .confirmed = true},       // read by the last poll
        {.content = "0.8.156", .afterSleeps = quev::kPollAttempts + 1, .confirmed = false},  // too late
        {.content = "v0.8.156", .afterSleeps = 0, .confirmed = false},
        {.content = "0.8.1560", .afterSleeps = 0, .confirmed = false},
        {.content = "\xEF\xBB\xBF"
                    "0.8.156",
         .afterSleeps = 0,
         .confirmed = false},
        {.content = "", .afterSleeps = 0, .confirmed = false},
        // Up to 64 KiB is read; a larger file is not a confirmation.
        {.content = "0.8.156" + std::string(64 * 1024 - 7, ' '), .afterSleeps = 0, .confirmed = true},
        {.content = "0.8.156" + std::string(64 * 1024 - 6, ' '), .afterSleeps = 0, .confirmed = false},
    };
    for (const auto& c : cases) {
        // In update mode with a backup, a missing confirmation shows as a rollback.
        FakeSystem sys = deployed(true);
        clientWrites(sys, c.content, c.afterSleeps);
        const quev::Error e = quev::verify(sys, kLayout, kStamp, true);
        EXPECT_EQ(!e, c.confirmed) << c.content.substr(0, 20) << " (" << c.content.size() << " bytes) after "
                                   << c.afterSleeps;
        EXPECT_EQ(sys.files[kLayout.exePath], c.confirmed ? "new" : "old");
        // At most the polls, plus the pause after stopping the new client.
        EXPECT_EQ(sys.sleptMs(),
                  c.confirmed ? quev::kPollIntervalMs * std::max(c.afterSleeps, 1) : kAllPollsAndStopMs);
    }
}

TEST(Verify, AStaleConfirmationIsDeletedBeforeTheStart) {
    FakeSystem sys = deployed(true);
    sys.files[kLayout.healthPath] = kStamp;  // left by an earlier run; this client writes nothing
    const quev::Error e = quev::verify(sys, kLayout, kStamp, true);
    EXPECT_EQ(e.text(), texts::kRolledBack);
    EXPECT_EQ(sys.calls().front(), fakecalls::remove(kLayout.healthPath));
}

// A confirmation of an earlier run that cannot be deleted (held open without
// delete sharing, or denied by its ACL) counts only once it has been written again.
TEST(Verify, AStaleConfirmationThatCannotBeDeletedCountsOnlyOnceRewritten) {
    const struct {
        const char* what;
        int rewrittenAfterSleeps;  // 0: never
        bool confirmed;
    } cases[] = {
        {.what = "never rewritten", .rewrittenAfterSleeps = 0, .confirmed = false},
        {.what = "rewritten by the client", .rewrittenAfterSleeps = 1, .confirmed = true},
        {.what = "rewritten late but in time", .rewrittenAfterSleeps = quev::kPollAttempts, .confirmed = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys = deployed(true);
        sys.files[kLayout.healthPath] = kStamp;
        sys.writeTimes[kLayout.healthPath] = 7;
        sys.locked.insert(kLayout.healthPath);
        if (c.rewrittenAfterSleeps)
            sys.onSleep = [after = c.rewrittenAfterSleeps](FakeSystem& s, int sleeps) {
                if (sleeps == after) s.writeTimes[kLayout.healthPath] = 8;  // the same stamp, written anew
            };
        const quev::Error e = quev::verify(sys, kLayout, kStamp, true);
        EXPECT_EQ(!e, c.confirmed) << e.text();
        EXPECT_EQ(sys.files[kLayout.exePath], c.confirmed ? "new" : "old");
        // What was left is read once before the start, then at each poll.
        const std::vector<std::string>& calls = sys.calls();
        const auto launch = std::find(calls.begin(), calls.end(), fakecalls::launchViaShell(kLayout.exePath));
        EXPECT_EQ(std::count(calls.begin(), launch, fakecalls::readFile(kLayout.healthPath)), 1);
    }
}

// A left-over that cannot be deleted is emptied where its holder allows writing;
// where it does not, the content read right after the attempt is held back, and a
// later read counts when its content differs or its last-write time changed.
TEST(Verify, WhatALeftOverConfirmationThatCannotBeDeletedTakesToCount) {
    const struct {
        const char* what;
        bool truncatable;      // the holder shares writing
        std::string left;      // what the earlier run left
        bool timeKnown;        // the last-write time can be queried before the start
        bool readableAtStart;  // the left-over can be read before the start
        std::string rewrite;   // written by the started client ("" nothing)
        bool newTime;          // that write changes the last-write time
        bool confirmed;
    } cases[] = {
        {.what = "emptied, the client writes nothing",
         .truncatable = true, .left = kStamp, .timeKnown = true, .readableAtStart = true, .rewrite = "",
         .newTime = false, .confirmed = false},
        {.what = "emptied, the client confirms",
         .truncatable = true, .left = kStamp, .timeKnown = true, .readableAtStart = true, .rewrite = kStamp,
         .newTime = true, .confirmed = true},
        {.what = "held, the same stamp written anew and kept open",
         .truncatable = false, .left = kStamp, .timeKnown = true, .readableAtStart = true, .rewrite = kStamp,
         .newTime = true, .confirmed = true},
        {.what = "held, the stamp written otherwise (same time)",
         .truncatable = false, .left = kStamp, .timeKnown = true, .readableAtStart = true, .rewrite = "0.8.156\r\n",
         .newTime = false, .confirmed = true},
        {.what = "held, nothing written",
         .truncatable = false, .left = kStamp, .timeKnown = true, .readableAtStart = true, .rewrite = "",
         .newTime = false, .confirmed = false},
        {.what = "held, time unknown before the start",
         .truncatable = false, .left = kStamp, .timeKnown = false, .readableAtStart = true, .rewrite = kStamp,
         .newTime = true, .confirmed = false},
        {.what = "held, time unknown, content changed",
         .truncatable = false, .left = kStamp, .timeKnown = false, .readableAtStart = true, .rewrite = " 0.8.156",
         .newTime = false, .confirmed = true},
        {.what = "held, unreadable before the start",
         .truncatable = false, .left = kStamp, .timeKnown = true, .readableAtStart = false, .rewrite = "",
         .newTime = false, .confirmed = false},
        {.what = "held, unreadable before the start, written anew",
         .truncatable = false, .left = kStamp, .timeKnown = true, .readableAtStart = false, .rewrite = kStamp,
         .newTime = true, .confirmed = true},
        {.what = "held, what was left would not confirm",
         .truncatable = false, .left = "0.8.155", .timeKnown = true, .readableAtStart = true, .rewrite = kStamp,
         .newTime = false, .confirmed = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys = deployed(true);
        sys.files[kLayout.healthPath] = c.left;
        sys.writeTimes[kLayout.healthPath] = 7;
        sys.failCall(fakecalls::remove(kLayout.healthPath));
        if (!c.truncatable) sys.locked.insert(kLayout.healthPath);
        if (!c.timeKnown) sys.failCall(fakecalls::lastWriteTime(kLayout.healthPath));
        if (!c.readableAtStart) sys.failCall(fakecalls::readFile(kLayout.healthPath));
        if (!c.rewrite.empty())
            sys.onSleep = [c](FakeSystem& s, int sleeps) {
                if (sleeps != 2) return;
                s.files[kLayout.healthPath] = c.rewrite;
                if (c.newTime) s.writeTimes[kLayout.healthPath] = 9;
            };
        const quev::Error e = quev::verify(sys, kLayout, kStamp, true);
        EXPECT_EQ(!e, c.confirmed) << e.text();
        EXPECT_EQ(sys.files[kLayout.exePath], c.confirmed ? "new" : "old");
        EXPECT_EQ(countPrefix(sys.calls(), fakecalls::truncate(kLayout.healthPath)), 1u);
    }
}

TEST(Verify, AnUnreadableHandshakeFileIsNotYet) {
    FakeSystem sys = deployed(false);
    clientWrites(sys, kStamp);
    sys.failCall(fakecalls::readFile(kLayout.healthPath));  // the first read fails
    EXPECT_FALSE(quev::verify(sys, kLayout, kStamp, true));
    EXPECT_EQ(countPrefix(sys.calls(), fakecalls::kReadFile), 2u);
}

TEST(Verify, NoConfirmationWithoutUpdateOrWithoutBackupStillSucceeds) {
    for (const auto& [update, backup] : {std::pair{false, true}, std::pair{false, false}, std::pair{true, false}}) {
        FakeSystem sys = deployed(backup);
        EXPECT_FALSE(quev::verify(sys, kLayout, kStamp, update));
        EXPECT_EQ(sys.sleptMs(), quev::kPollAttempts * quev::kPollIntervalMs);
        EXPECT_EQ(countPrefix(sys.calls(), fakecalls::kReadFile), size_t(quev::kPollAttempts));
        EXPECT_EQ(sys.files[kLayout.exePath], "new");
        EXPECT_EQ(sys.launches(), 1);
        EXPECT_THAT(sys.messages(), IsEmpty());
        EXPECT_EQ(sys.files.count(kLayout.exeBackupPath), backup ? 1u : 0u);
    }
}

TEST(Verify, RollbackPutsThePreviousClientBackAndStartsIt) {
    FakeSystem sys = deployed(true);
    sys.locked.insert(kLayout.exePath);  // the new client is running until it is stopped
    const quev::Error e = quev::verify(sys, kLayout, kStamp, true);
    EXPECT_EQ(e.text(), texts::kRolledBack);
    EXPECT_EQ(sys.files[kLayout.exePath], "old");
    EXPECT_EQ(sys.files[kLayout.versionPath], "0.8.155");
    EXPECT_EQ(sys.files.count(kLayout.exeBackupPath), 0u);
    EXPECT_EQ(sys.files.count(kLayout.versionBackupPath), 0u);
    EXPECT_EQ(sys.launches(), 2);
    // The notice is the caller's, shown once the folder's lock is let go.
    EXPECT_TRUE(quev::rolledBack(e));
    EXPECT_THAT(sys.messages(), IsEmpty());
    // The backup's rename replaces the new client: nothing but the new stamp is
    // deleted first, so no failure can leave no client, and no ending point
    // leaves the previous client beside the new stamp. The update is decided
    // before the restart.
    const auto& calls = sys.calls();
    EXPECT_THAT(
        std::vector<std::string>(calls.end() - 9, calls.end()),
        ElementsAre(fakecalls::endProcesses("MireloNativeUI.exe"), fakecalls::sleep(quev::kStopPauseMs),
                    fakecalls::readFile(kLayout.versionPath), fakecalls::remove(kLayout.versionPath),
                    fakecalls::rename(kLayout.exeBackupPath, kLayout.exePath),
                    fakecalls::exists(kLayout.versionBackupPath),
                    fakecalls::rename(kLayout.versionBackupPath, kLayout.versionPath),
                    fakecalls::remove(kLayout.updateRecordPath), fakecalls::launchViaShell(kLayout.exePath)));
}

// The previous client had no stamp: the new one goes, so the previous client does
// not take the new version as its own (it falls back to its default and is
// offered the update again). Both rollbacks.
TEST(Verify, RollbackWithoutAStampBackupRemovesTheNewStamp) {
    for (const bool startFails : {false, true}) {
        SCOPED_TRACE(startFails ? "failed start" : "failed health check");
        FakeSystem sys = deployed(true);
        sys.files.erase(kLayout.versionBackupPath);
        if (startFails) sys.failCall(fakecalls::launchViaShell(kLayout.exePath));
        EXPECT_EQ(quev::verify(sys, kLayout, kStamp, true).text(),
                  startFails ? std::string(texts::kStartFailed) : std::string(texts::kRolledBack));
        EXPECT_EQ(sys.files[kLayout.exePath], "old");
        EXPECT_EQ(sys.files.count(kLayout.versionPath), 0u);
    }
}

// The rename back fails: the dialog says the rollback failed and why, no notice,
// nothing restarted, the backup stays and so does the record of the undecided
// update (the next run keeps that backup); a new client that stays keeps its
// own stamp. A read-only new client is deleted
// for the second try; a new client still held or mapped by a process is waited
// for, kHeldTries tries in all (kHeldFileBoundMs of pauses), and stays.
TEST(Verify, AFailedRollbackSaysSoAndKeepsTheBackup) {
    const std::string rename = fakecalls::rename(kLayout.exeBackupPath, kLayout.exePath);
    const std::string renameError = "rename " + kLayout.exeBackupPath + " " + kLayout.exePath;
    const struct {
        const char* what;
        int failures;  // of the rename, in a row
        quevtest::FaultKind kind;
        bool readOnly;
        std::string error;
        bool newClientStays;
        unsigned sleptMs;  // after the stop's pause
    } cases[] = {
        // clang-format off
        {.what = "read-only, refused twice",
         .failures = 2, .kind = quevtest::FaultKind::fail, .readOnly = true, .error = renameError + ": injected failure",
         .newClientStays = false, .sleptMs = 0},
        {.what = "mapped for good",
         .failures = quev::kHeldTries, .kind = quevtest::FaultKind::fail, .readOnly = false,
         .error = renameError + ": injected failure", .newClientStays = true,
         .sleptMs = quev::kHeldFileBoundMs},
        {.what = "held for good",
         .failures = quev::kHeldTries, .kind = quevtest::FaultKind::busy, .readOnly = false,
         .error = renameError + ": " + quevtest::kBusyText, .newClientStays = true,
         .sleptMs = quev::kHeldFileBoundMs},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys = deployed(true);
        sys.files[kLayout.updateRecordPath] = "";
        if (c.readOnly) sys.readOnly.insert(kLayout.exePath);
        for (int i = 1; i <= c.failures; ++i) sys.failCall(rename, c.kind, i);
        const unsigned polled = kAllPollsAndStopMs;
        const quev::Error e = quev::verify(sys, kLayout, kStamp, true);
        ASSERT_TRUE(sys.faultHit());
        EXPECT_EQ(sys.sleptMs() - polled, c.sleptMs);
        EXPECT_EQ(e.text(), std::string(texts::kRollbackFailed) + ": " + c.error);
        EXPECT_EQ(sys.files.count(kLayout.exePath), c.newClientStays ? 1u : 0u);
        EXPECT_EQ(sys.files[kLayout.exeBackupPath], "old");
        EXPECT_EQ(sys.files[kLayout.versionBackupPath], "0.8.155");
        // The new stamp stays with the new client, and beside no other client.
        EXPECT_EQ(content(sys, kLayout.versionPath), c.newClientStays ? kStamp : "<absent>");
        EXPECT_EQ(sys.files.count(kLayout.updateRecordPath), 1u);
        EXPECT_EQ(sys.launches(), 1);
        EXPECT_THAT(sys.messages(), IsEmpty());
    }
}

// A new client that is read-only cannot be replaced by the rename: it is deleted,
// and the rename made again.
TEST(Verify, RollbackOverAReadOnlyNewClient) {
    FakeSystem sys = deployed(true);
    sys.readOnly.insert(kLayout.exePath);
    EXPECT_EQ(quev::verify(sys, kLayout, kStamp, true).text(), texts::kRolledBack);
    EXPECT_EQ(sys.files[kLayout.exePath], "old");
    EXPECT_EQ(sys.files.count(kLayout.exeBackupPath), 0u);
    const auto& calls = sys.calls();
    const std::string rename = fakecalls::rename(kLayout.exeBackupPath, kLayout.exePath);
    EXPECT_THAT(std::vector<std::string>(calls.end() - 11, calls.end() - 4),
                ElementsAre(rename, fakecalls::exists(kLayout.exePath), fakecalls::refusesReplace(kLayout.exePath),
                            fakecalls::exists(kLayout.exePath), fakecalls::refusesReplace(kLayout.exePath),
                            fakecalls::remove(kLayout.exePath), rename));
    EXPECT_EQ(sys.sleptMs(), kAllPollsAndStopMs) << "a read-only client is not waited for";
}

// A backup name that is a link to a file no longer there is no backup: nothing is
// renamed from it, neither after the polls nor after a failed start.
TEST(Verify, ADanglingBackupLinkIsNoBackup) {
    const std::string rolledBack(texts::kRolledBack);
    const struct {
        const char* name;
        bool exeBackupIsLink;  // else the stamp backup is the link, beside a real image backup
        bool startFails;
        std::string error, exe, stamp;
        int launches;
    } cases[] = {
        {.name = "image backup, no confirmation: no rollback",
         .exeBackupIsLink = true,
         .startFails = false,
         .error = "",
         .exe = "new",
         .stamp = kStamp,
         .launches = 1},
        {.name = "image backup, failed start: nothing put back",
         .exeBackupIsLink = true,
         .startFails = true,
         .error = std::string(texts::kStartFailed),
         .exe = "new",
         .stamp = kStamp,
         .launches = 0},
        // No stamp to put back: the new client's stamp goes, so the old client does
        // not take the new version for its own.
        {.name = "stamp backup, no confirmation: the image back, the new stamp removed",
         .exeBackupIsLink = false,
         .startFails = false,
         .error = rolledBack,
         .exe = "old",
         .stamp = "<absent>",
         .launches = 2},
        {.name = "stamp backup, failed start: the image back, the new stamp removed",
         .exeBackupIsLink = false,
         .startFails = true,
         .error = std::string(texts::kStartFailed),
         .exe = "old",
         .stamp = "<absent>",
         .launches = 1},
    };
    for (const auto& c : cases) {
        FakeSystem sys = deployed(!c.exeBackupIsLink);
        const std::string link = c.exeBackupIsLink ? kLayout.exeBackupPath : kLayout.versionBackupPath;
        sys.files.erase(link);
        sys.links[link] = kLayout.installDir + R"(\gone)";
        if (c.startFails) sys.failCall(fakecalls::launchViaShell(kLayout.exePath));
        EXPECT_EQ(quev::verify(sys, kLayout, kStamp, true).text(), c.error) << c.name;
        EXPECT_EQ(sys.links.count(kLayout.exePath) + sys.links.count(kLayout.versionPath), 0u) << c.name;
        EXPECT_EQ(sys.files[kLayout.exePath], c.exe) << c.name;
        const auto stamp = sys.files.find(kLayout.versionPath);
        EXPECT_EQ(stamp == sys.files.end() ? "<absent>" : stamp->second, c.stamp) << c.name;
        EXPECT_EQ(sys.launches(), c.launches) << c.name;
    }
}

TEST(Verify, AFailedStart) {
    const struct {
        bool update;
        bool backup;
        std::string exe;
        std::string stamp;
        int launches;
    } cases[] = {
        {.update = false, .backup = true, .exe = "new", .stamp = kStamp, .launches = 0},
        {.update = true, .backup = false, .exe = "new", .stamp = kStamp, .launches = 0},
        // Update with a backup: the previous client is put back and started quietly.
        {.update = true, .backup = true, .exe = "old", .stamp = "0.8.155", .launches = 1},
    };
    for (const auto& c : cases) {
        FakeSystem sys = deployed(c.backup);
        sys.failCall(fakecalls::launchViaShell(kLayout.exePath));
        EXPECT_EQ(quev::verify(sys, kLayout, kStamp, c.update).text(), texts::kStartFailed);
        EXPECT_EQ(sys.files[kLayout.exePath], c.exe);
        EXPECT_EQ(sys.files[kLayout.versionPath], c.stamp);
        EXPECT_EQ(sys.launches(), c.launches);
        EXPECT_EQ(countPrefix(sys.calls(), fakecalls::kEndProcesses), 0u);
        EXPECT_EQ(countPrefix(sys.calls(), fakecalls::kSleep), 0u);
        EXPECT_THAT(sys.messages(), IsEmpty());
    }
}

}  // namespace
