// The deployment phase against the in-memory system: stopping running copies, the
// one generation of backups in update mode, the write of image and stamp, and the
// restore after a failed image write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "deploy.h"
#include "fake_system.h"
#include "retry.h"
#include "texts.h"

namespace {

namespace texts = quev::texts;

// How a failed write of the client begins: the fixed text, then what failed.
const std::string kWriteFailedPrefix = std::string(texts::kWriteFailed) + ": ";

using quevtest::content;
using quevtest::FakeSystem;
using quevtest::FaultKind;
using quevtest::indexOf;
using quevtest::kLayout;
using testing::ElementsAre;
namespace fakecalls = quevtest::fakecalls;

const std::string kNew = "MZ new client image";
const std::string kStamp = "0.8.156";
const quev::Payload kPayload = quevtest::installerPayload(kNew, kStamp);

const std::string kOld = "MZ previous client";
const std::string kOldStamp = "0.8.155";
const std::string kStale = "MZ client of the update before";
const std::string kStaleStamp = "0.8.154";

// An install folder, optionally with a previous install and an earlier update's backups.
FakeSystem machine(bool previous, bool staleBackups) {
    FakeSystem sys;
    quevtest::plantInstaller(sys, kNew);
    sys.dirs.insert(kLayout.installDir);
    if (previous) {
        sys.files[kLayout.exePath] = kOld;
        sys.files[kLayout.versionPath] = kOldStamp;
    }
    if (staleBackups) {
        sys.files[kLayout.exeBackupPath] = kStale;
        sys.files[kLayout.versionBackupPath] = kStaleStamp;
    }
    return sys;
}

TEST(Deploy, StopsTheCompanionThenTheClientBeforeTouchingAnyFile) {
    for (const bool update : {false, true}) {
        FakeSystem sys = machine(true, true);
        EXPECT_FALSE(quev::deploy(sys, kLayout, kPayload, update));
        const auto& calls = sys.calls();
        ASSERT_GE(calls.size(), 4u);
        // Each stop is followed by its pause, so the image is free before it is touched.
        EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 4),
                    ElementsAre(fakecalls::endProcesses("quev-kit-probe.exe"), fakecalls::sleep(400),
                                fakecalls::endProcesses("MireloNativeUI.exe"), fakecalls::sleep(400)));
        EXPECT_EQ(
            std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return fakecalls::operation(c) == fakecalls::kEndProcesses; }),
            2);
    }
}

// The last update's backups are deleted first, so the new image finds their
// room on the disk; then the image is written aside, so a failed write has
// nothing to undo; then the record of this update is written (beside its name,
// then moved over it) for the client about to be kept, the client and then its
// stamp are moved aside, and only then does the image go into place, followed
// by its stamp.
TEST(Deploy, UpdateDeletesTheOldBackupsThenWritesTheImageAsideThenKeepsThePreviousPairThenMovesTheImageIn) {
    FakeSystem sys = machine(true, true);
    EXPECT_FALSE(quev::deploy(sys, kLayout, kPayload, true));
    const auto& c = sys.calls();
    const std::vector<std::string> order = {
        fakecalls::remove(kLayout.exeBackupPath),
        fakecalls::remove(kLayout.versionBackupPath),
        fakecalls::stageCopy(kLayout.exePath, kLayout.exeStagedPath),
        fakecalls::writeFile(kLayout.updateRecordStagedPath),
        fakecalls::rename(kLayout.updateRecordStagedPath, kLayout.updateRecordPath),
        fakecalls::rename(kLayout.exePath, kLayout.exeBackupPath),
        fakecalls::rename(kLayout.versionPath, kLayout.versionBackupPath),
        fakecalls::replaceFile(kLayout.exeStagedPath, kLayout.exePath),
        fakecalls::writeFile(kLayout.versionPath),
    };
    EXPECT_LT(3u, indexOf(c, order[0]));  // after both stops and their pauses
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        ASSERT_LT(indexOf(c, order[i + 1]), c.size()) << order[i + 1];
        EXPECT_LT(indexOf(c, order[i]), indexOf(c, order[i + 1])) << order[i] << " before " << order[i + 1];
    }
    EXPECT_EQ(content(sys, kLayout.exeStagedPath), "<absent>");
    EXPECT_EQ(content(sys, kLayout.updateRecordStagedPath), "<absent>");
    // The record names the kept client first, then the one now at its own name.
    EXPECT_EQ(content(sys, kLayout.updateRecordPath),
              *sys.fileIdentity(kLayout.exeBackupPath) + "\n" + *sys.fileIdentity(kLayout.exePath) + "\n");
}

TEST(Deploy, ARunWithoutUpdateNeitherMakesNorDeletesBackups) {
    for (const bool stale : {false, true}) {
        FakeSystem sys = machine(true, stale);
        EXPECT_FALSE(quev::deploy(sys, kLayout, kPayload, false));
        EXPECT_EQ(content(sys, kLayout.exePath), kNew);
        EXPECT_EQ(content(sys, kLayout.versionPath), kStamp);
        EXPECT_EQ(content(sys, kLayout.exeBackupPath), stale ? kStale : "<absent>");
        EXPECT_EQ(content(sys, kLayout.versionBackupPath), stale ? kStaleStamp : "<absent>");
        for (const std::string& call : sys.calls()) EXPECT_EQ(call.find(".previous"), std::string::npos) << call;
    }
}

TEST(Deploy, UpdateWithoutAStampBacksUpOnlyTheImage) {
    FakeSystem sys = machine(true, true);
    sys.files.erase(kLayout.versionPath);
    EXPECT_FALSE(quev::deploy(sys, kLayout, kPayload, true));
    EXPECT_EQ(content(sys, kLayout.exeBackupPath), kOld);
    EXPECT_EQ(content(sys, kLayout.versionBackupPath), "<absent>");  // the stale one deleted, none made
    EXPECT_EQ(content(sys, kLayout.versionPath), kStamp);
    for (const std::string& call : sys.calls())
        EXPECT_NE(call, fakecalls::rename(kLayout.versionPath, kLayout.versionBackupPath));
}

// Every outcome of the phase, as the state of the four files afterwards. The
// staged image never outlives the phase; the record of an undecided update stays
// for the verification to settle, or when the previous client could not be put
// back.
TEST(Deploy, StateAfterEachModeAndOutcome) {
    const std::string absent = "<absent>";
    const std::string stage = fakecalls::stageCopy(kLayout.exePath, kLayout.exeStagedPath);
    const std::string replace = fakecalls::replaceFile(kLayout.exeStagedPath, kLayout.exePath);
    const std::string keep = fakecalls::rename(kLayout.exePath, kLayout.exeBackupPath);
    const std::string putBack = fakecalls::rename(kLayout.exeBackupPath, kLayout.exePath);
    const std::string keepFailed =
        std::string(texts::kBackupFailed) + ": rename " + kLayout.exePath + " " + kLayout.exeBackupPath;
    const std::string busy = quevtest::kBusyText;
    // An "access denied" over a client that is there and not read-only is
    // waited for (a process may still map it): refused on every try of the
    // move into place.
    const auto refusedForGood = [](const std::string& call) {
        return std::vector<std::string>(quev::kHeldTries, call);
    };
    // One row per outcome.
    // clang-format off
    const struct {
        const char* name;
        bool update, previous, stale, folderGone;
        std::vector<std::string> failingCalls;  // each failing once, in turn
        FaultKind kind;
        std::string error;
        std::string exe, stamp, exeBackup, stampBackup;
        bool recorded;
        // A backup name that is a link to a file no longer there (and one that
        // cannot be deleted, when it stays); a previous install without a stamp.
        std::string danglingLink = "";
        bool linkStays = false, withoutStamp = false;
    } cases[] = {
        {.name = "first install",
         .update = false, .previous = false, .stale = false, .folderGone = false,
         .failingCalls = {}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "reinstall",
         .update = false, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kStale, .stampBackup = kStaleStamp, .recorded = false},
        {.name = "update over an install",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update with stale backups: replaced",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update of a first install: the stale pair deleted, nothing to back up",
         .update = true, .previous = false, .stale = true, .folderGone = false,
         .failingCalls = {}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: deleting the stale image backup fails (ignored): the rename replaces it",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {fakecalls::remove(kLayout.exeBackupPath)}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update: backup rename fails",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {keep}, .kind = FaultKind::fail,
         .error = keepFailed + ": injected failure",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: the client held for good: the stale pair deleted all the same",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = std::vector<std::string>(quev::kHeldTries, keep), .kind = FaultKind::busy,
         .error = keepFailed + ": " + busy,
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: image open fails: the old backups are gone, nothing else to undo",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {stage}, .kind = FaultKind::openFails,
         .error = kWriteFailedPrefix + "open " + kLayout.exePath + ": injected failure",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: image write fails half way, nothing to undo",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {stage}, .kind = FaultKind::writeFails,
         .error = kWriteFailedPrefix + "write " + kLayout.exePath + ": There is not enough space on the disk.",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: image close fails, nothing to undo",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {stage}, .kind = FaultKind::closeFails,
         .error = kWriteFailedPrefix + "close " + kLayout.exePath + ": injected failure",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: the install folder gone: nothing moved",
         .update = true, .previous = true, .stale = false, .folderGone = true,
         .failingCalls = {}, .kind = FaultKind::fail,
         .error = kWriteFailedPrefix + "open " + kLayout.exePath + ": The system cannot find the path specified.",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: moving the image in fails, previous pair restored",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {replace}, .kind = FaultKind::fail,
         .error = kWriteFailedPrefix + "open " + kLayout.exePath + ": injected failure",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: moving the image in fails, putting it back fails too: the stamp stays with its backup",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {replace, putBack}, .kind = FaultKind::fail,
         .error = kWriteFailedPrefix + "open " + kLayout.exePath + ": injected failure",
         .exe = absent, .stamp = absent, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update: reading the installer's file fails half way: the old backups are gone, nothing else to undo",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {stage}, .kind = FaultKind::readFails,
         .error = kWriteFailedPrefix + "read " + quevtest::kInstallerPath + ": injected failure",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "no update: reading the installer's file fails half way: the working client stays",
         .update = false, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {stage}, .kind = FaultKind::readFails,
         .error = kWriteFailedPrefix + "read " + quevtest::kInstallerPath + ": injected failure",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "no update: image write fails half way: the working client stays",
         .update = false, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {stage}, .kind = FaultKind::writeFails,
         .error = kWriteFailedPrefix + "write " + kLayout.exePath + ": There is not enough space on the disk.",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = kStale, .stampBackup = kStaleStamp, .recorded = false},
        {.name = "no update: moving the image in fails: the working client stays",
         .update = false, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = refusedForGood(replace), .kind = FaultKind::fail,
         .error = kWriteFailedPrefix + "open " + kLayout.exePath + ": injected failure",
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "update: deleting the old stamp backup fails (ignored)",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {fakecalls::remove(kLayout.versionBackupPath)}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update: moving the stamp aside fails (ignored)",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {fakecalls::rename(kLayout.versionPath, kLayout.versionBackupPath)}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = absent, .recorded = true},
        {.name = "update: the record cannot be written beside its name: it is written in place",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {fakecalls::writeFile(kLayout.updateRecordStagedPath)}, .kind = FaultKind::openFails,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update: the record cannot be written at all: nothing is moved aside",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {fakecalls::writeFile(kLayout.updateRecordStagedPath), fakecalls::writeFile(kLayout.updateRecordPath)},
         .kind = FaultKind::writeFails,
         .error = std::string(texts::kBackupFailed) + ": write " + kLayout.updateRecordPath + ": " + quevtest::kDiskFullText,
         .exe = kOld, .stamp = kOldStamp, .exeBackup = absent, .stampBackup = absent, .recorded = false},
        {.name = "stamp write fails (ignored)",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {fakecalls::writeFile(kLayout.versionPath)}, .kind = FaultKind::openFails,
         .error = "",
         .exe = kNew, .stamp = absent, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "stamp write fails half way (ignored): no part of a stamp is left",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {fakecalls::writeFile(kLayout.versionPath)}, .kind = FaultKind::writeFails,
         .error = "",
         .exe = kNew, .stamp = absent, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update: the old stamp backup cannot be deleted: emptied, then replaced by the kept stamp",
         .update = true, .previous = true, .stale = true, .folderGone = false,
         .failingCalls = {fakecalls::remove(kLayout.versionBackupPath)}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true},
        {.name = "update with a dangling image backup: the link replaced, the client kept",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {}, .kind = FaultKind::fail,
         .error = "",
         .exe = kNew, .stamp = kStamp, .exeBackup = kOld, .stampBackup = kOldStamp, .recorded = true,
         .danglingLink = kLayout.exeBackupPath},
        {.name = "update of a first install: a dangling image backup that stays is no client to put back",
         .update = true, .previous = false, .stale = false, .folderGone = false,
         .failingCalls = {replace}, .kind = FaultKind::fail,
         .error = kWriteFailedPrefix + "open " + kLayout.exePath + ": injected failure",
         .exe = absent, .stamp = absent, .exeBackup = "<link>", .stampBackup = absent, .recorded = false,
         .danglingLink = kLayout.exeBackupPath, .linkStays = true},
        {.name = "update without a stamp: a dangling stamp backup that stays is not put back",
         .update = true, .previous = true, .stale = false, .folderGone = false,
         .failingCalls = {replace}, .kind = FaultKind::fail,
         .error = kWriteFailedPrefix + "open " + kLayout.exePath + ": injected failure",
         .exe = kOld, .stamp = absent, .exeBackup = absent, .stampBackup = "<link>", .recorded = false,
         .danglingLink = kLayout.versionBackupPath, .linkStays = true, .withoutStamp = true},
    };
    // clang-format on
    for (const auto& c : cases) {
        FakeSystem sys = machine(c.previous, c.stale);
        // The install folder gone: every write into it fails, renames still work.
        if (c.folderGone) sys.dirs.erase(kLayout.installDir);
        if (c.withoutStamp) sys.files.erase(kLayout.versionPath);
        if (!c.danglingLink.empty()) {
            sys.links[c.danglingLink] = kLayout.installDir + R"(\gone.exe)";
            if (c.linkStays) sys.locked.insert(c.danglingLink);  // held open, so it cannot be deleted
        }
        std::map<std::string, int> occurrence;
        for (const std::string& call : c.failingCalls) sys.failCall(call, c.kind, ++occurrence[call]);
        const quev::Error e = quev::deploy(sys, kLayout, kPayload, c.update);
        if (!c.failingCalls.empty()) {
            EXPECT_TRUE(sys.faultHit()) << c.name;
        }
        EXPECT_EQ(e.text(), c.error) << c.name;
        EXPECT_EQ(content(sys, kLayout.exePath), c.exe) << c.name;
        EXPECT_EQ(content(sys, kLayout.versionPath), c.stamp) << c.name;
        EXPECT_EQ(content(sys, kLayout.exeBackupPath), c.exeBackup) << c.name;
        EXPECT_EQ(content(sys, kLayout.versionBackupPath), c.stampBackup) << c.name;
        EXPECT_EQ(content(sys, kLayout.exeStagedPath), absent) << c.name;
        EXPECT_EQ(sys.files.count(kLayout.updateRecordPath), c.recorded ? 1u : 0u) << c.name;
    }
}

// A file another program holds for a moment (a scanner, a process taskkill
// ended whose handles are not closed yet) is tried again half a second later, up
// to ten tries in all, when it is the staged image's write (the renames of the
// client wait longer: below); the last try's answer is today's text. No other
// failure is tried again.
TEST(Deploy, ABusyFileIsTriedAgainHalfASecondApart) {
    const std::string stage = fakecalls::stageCopy(kLayout.exePath, kLayout.exeStagedPath);
    const std::string busy = std::string(": ") + quevtest::kBusyText;
    const struct {
        const char* what;
        std::string call;
        int failures;
        FaultKind kind;
        std::string error;  // "" for success
        int retries;
    } cases[] = {
        {"the image open, three times", stage, 3, FaultKind::busy, "", 3},
        {"the image open, for good", stage, 10, FaultKind::busy,
         kWriteFailedPrefix + "open " + kLayout.exePath + busy, 9},
        {"another failure of the image open: not tried again", stage, 1, FaultKind::openFails,
         kWriteFailedPrefix + "open " + kLayout.exePath + ": injected failure", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys = machine(true, false);
        for (int i = 1; i <= c.failures; ++i) sys.failCall(c.call, c.kind, i);
        const quev::Error e = quev::deploy(sys, kLayout, kPayload, true);
        EXPECT_TRUE(sys.faultHit());
        EXPECT_EQ(e.text(), c.error);
        EXPECT_EQ(std::count(sys.calls().begin(), sys.calls().end(), fakecalls::sleep(500)), c.retries);
        EXPECT_EQ(std::count(sys.calls().begin(), sys.calls().end(), c.call), c.retries + 1);
        EXPECT_EQ(content(sys, kLayout.exePath), c.error.empty() ? kNew : kOld);
        EXPECT_EQ(content(sys, kLayout.exeBackupPath), c.error.empty() ? kOld : "<absent>");
    }
}

// The pauses a fake run made, in order, as the fake records them.
std::vector<std::string> pauses(const FakeSystem& sys) {
    std::vector<std::string> out;
    for (const std::string& call : sys.calls())
        if (fakecalls::operation(call) == fakecalls::kSleep) out.push_back(call);
    return out;
}
std::vector<std::string> pausesOf(const std::vector<unsigned>& ms) {
    std::vector<std::string> out;
    for (const unsigned m : ms) out.push_back(fakecalls::sleep(m));
    return out;
}

// A freshly written client that a scanner holds, at the move into place or
// when the kept client is put back over it, is waited for with pauses from
// 100 ms doubling to 2 s, 15 s in all (the last pause cut to fit); held for
// good, the answer is today's text after the last try. So is the client that
// another program (a helper of it, a scanner) holds as it is moved aside: held
// for good, the update fails before the new image is placed, and nothing is
// started. The busy rule is today's: a sharing violation, or an access denied
// while the client is there and not read-only (in an update the client is
// aside: a denied move into place is answered at once).
TEST(Deploy, AHeldNewClientIsWaitedForWithGrowingPausesUpTo15SecondsInAll) {
    const std::vector<unsigned> forGood = {100, 200, 400, 800, 1600, 2000, 2000, 2000, 2000, 2000, 1900};
    const std::string replace = fakecalls::replaceFile(kLayout.exeStagedPath, kLayout.exePath);
    const std::string putBack = fakecalls::rename(kLayout.exeBackupPath, kLayout.exePath);
    const std::string keep = fakecalls::rename(kLayout.exePath, kLayout.exeBackupPath);
    const std::string moveFailed = kWriteFailedPrefix + "open " + kLayout.exePath + ": ";
    const std::string keepFailed =
        std::string(texts::kBackupFailed) + ": rename " + kLayout.exePath + " " + kLayout.exeBackupPath + ": ";
    struct Failing {
        std::string call;
        int times;  // in a row
        FaultKind kind;
    };
    const struct {
        const char* what;
        bool update;
        std::vector<Failing> failing;
        std::string error;
        std::vector<unsigned> pauses;  // after the stops' two
        std::string exe;
    } cases[] = {
        // clang-format off
        {"the move into place, busy three times", false, {{replace, 3, FaultKind::busy}}, "", {100, 200, 400},
         kNew},
        {"the move into place, denied three times over the client there", false, {{replace, 3, FaultKind::fail}},
         "", {100, 200, 400}, kNew},
        {"the move into place in an update, held for 8 s", true, {{replace, 8, FaultKind::busy}}, "",
         {100, 200, 400, 800, 1600, 2000, 2000, 2000}, kNew},
        {"the move into place, held for good", false, {{replace, 12, FaultKind::busy}},
         moveFailed + quevtest::kBusyText, forGood, kOld},
        {"the move into place, denied for good over the client there", false, {{replace, 12, FaultKind::fail}},
         moveFailed + "injected failure", forGood, kOld},
        {"the move into place in an update, held for good: the kept client goes back", true,
         {{replace, 12, FaultKind::busy}}, moveFailed + quevtest::kBusyText, forGood, kOld},
        {"the move into place in an update, denied: answered at once, the kept client put back once free", true,
         {{replace, 1, FaultKind::fail}, {putBack, 4, FaultKind::busy}}, moveFailed + "injected failure",
         {100, 200, 400, 800}, kOld},
        {"the backup rename, busy three times", true, {{keep, 3, FaultKind::busy}}, "", {100, 200, 400}, kNew},
        {"the backup rename, held for 8 s", true, {{keep, 8, FaultKind::lockViolation}}, "",
         {100, 200, 400, 800, 1600, 2000, 2000, 2000}, kNew},
        {"the backup rename, held for good: the client stays", true, {{keep, 12, FaultKind::busy}},
         keepFailed + quevtest::kBusyText, forGood, kOld},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys = machine(true, false);
        for (const Failing& f : c.failing)
            for (int i = 1; i <= f.times; ++i) sys.failCall(f.call, f.kind, i);
        const quev::Error e = quev::deploy(sys, kLayout, kPayload, c.update);
        EXPECT_TRUE(sys.faultHit());
        EXPECT_EQ(e.text(), c.error);
        const std::vector<std::string> slept = pauses(sys);
        ASSERT_GE(slept.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(slept.begin(), slept.begin() + 2), pausesOf({400, 400}));
        EXPECT_EQ(std::vector<std::string>(slept.begin() + 2, slept.end()), pausesOf(c.pauses));
        EXPECT_EQ(content(sys, kLayout.exePath), c.exe);
    }
}

// The installer's own file changes under the running installer: cut short (the
// copy reads less than the image) or gone (nothing can be read at all).
TEST(Deploy, AnInstallerFileThatEndsEarlyOrIsGoneIsAFailedRead) {
    const struct {
        const char* name;
        bool update, gone;
        std::string error, exe, stamp;
    } cases[] = {
        {"update, file cut short: previous pair restored", true, false,
         "read " + quevtest::kInstallerPath + ": Reached the end of the file.", kOld, kOldStamp},
        {"reinstall, file cut short: the working client stays", false, false,
         "read " + quevtest::kInstallerPath + ": Reached the end of the file.", kOld, kOldStamp},
        {"reinstall, file gone: the client is not touched", false, true,
         "read " + quevtest::kInstallerPath + ": The system cannot find the file specified.", kOld, kOldStamp},
    };
    for (const auto& c : cases) {
        FakeSystem sys = machine(true, false);
        if (c.gone)
            sys.files.erase(quevtest::kInstallerPath);
        else
            sys.files[quevtest::kInstallerPath].resize(sys.files[quevtest::kInstallerPath].size() - 5);
        EXPECT_EQ(quev::deploy(sys, kLayout, kPayload, c.update).text(), kWriteFailedPrefix + c.error) << c.name;
        EXPECT_EQ(content(sys, kLayout.exePath), c.exe) << c.name;
        EXPECT_EQ(content(sys, kLayout.versionPath), c.stamp) << c.name;
        EXPECT_EQ(content(sys, kLayout.exeBackupPath), "<absent>") << c.name;
    }
}

// An update left undecided: the client kept as the backup, a newer one in its
// place, and the record that names both.
FakeSystem undecided() {
    FakeSystem sys = machine(true, false);
    sys.files[kLayout.exeBackupPath] = kStale;
    sys.files[kLayout.versionBackupPath] = kStaleStamp;
    // The record names both by their identities (the fake's "id<n>").
    sys.ids[kLayout.exeBackupPath] = 101;
    sys.ids[kLayout.exePath] = 102;
    sys.files[kLayout.updateRecordPath] = "id101\nid102\n";
    return sys;
}

// An update left undecided whose record or backup cannot be read as the next
// update begins: the backup stays the client to go back to, as if they could
// be read, and the client in place is replaced. Taking it as decided would
// delete the only confirmed client.
TEST(Deploy, AnUndecidedUpdateThatCannotBeReadKeepsItsBackup) {
    const struct {
        const char* what;
        std::string call;
        FaultKind kind;
    } cases[] = {
        {"the record cannot be read", fakecalls::readFile(kLayout.updateRecordPath), FaultKind::fail},
        {"the backup's identity cannot be read", fakecalls::fileIdentity(kLayout.exeBackupPath), FaultKind::fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys = undecided();
        sys.failCall(c.call, c.kind);  // the first look, as the run begins
        EXPECT_FALSE(quev::deploy(sys, kLayout, kPayload, true));
        EXPECT_TRUE(sys.faultHit());
        EXPECT_EQ(content(sys, kLayout.exePath), kNew);
        EXPECT_EQ(content(sys, kLayout.exeBackupPath), kStale);
        EXPECT_EQ(content(sys, kLayout.versionBackupPath), kStaleStamp);
    }
}

// The next update of an undecided one rewrites its record beside it and moves
// it over: when the write fails, the record stays as it was and the update
// fails before anything is moved, so the update after it still keeps the
// backup. A record rewritten in place would be cut short by the failed write
// and describe no undecided update: that update would delete the backup.
TEST(Deploy, AnUndecidedUpdatesRecordThatCannotBeRewrittenStaysAsItWas) {
    FakeSystem sys = undecided();
    sys.failCall(fakecalls::writeFile(kLayout.updateRecordStagedPath), FaultKind::openFails);
    // What a write in place would meet.
    sys.failCall(fakecalls::writeFile(kLayout.updateRecordPath), FaultKind::writeFails);
    EXPECT_EQ(
        quev::deploy(sys, kLayout, kPayload, true).text(),
        std::string(texts::kBackupFailed) + ": open " + kLayout.updateRecordStagedPath + ": injected failure");
    EXPECT_EQ(content(sys, kLayout.updateRecordPath), "id101\nid102\n");
    EXPECT_EQ(content(sys, kLayout.exePath), kOld);
    EXPECT_EQ(content(sys, kLayout.exeBackupPath), kStale);

    EXPECT_FALSE(quev::deploy(sys, kLayout, kPayload, true));
    EXPECT_EQ(content(sys, kLayout.exePath), kNew);
    EXPECT_EQ(content(sys, kLayout.exeBackupPath), kStale);
    EXPECT_EQ(content(sys, kLayout.versionBackupPath), kStaleStamp);
}

// A record left beside a backup that is no longer the client it names (the
// backup deleted, or another file put under its name, between runs) describes
// no undecided update: the next update keeps the client in place.
TEST(Deploy, ARecordWhoseBackupIsGoneOrAnotherKeepsNothing) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another file under the backup's name" : "the backup deleted");
        FakeSystem sys = machine(true, false);
        sys.ids[kLayout.exeBackupPath] = 101;
        sys.ids[kLayout.exePath] = 102;
        sys.files[kLayout.updateRecordPath] = "id101\nid102\n";
        if (replaced) {
            sys.files[kLayout.exeBackupPath] = kStale;
            sys.ids[kLayout.exeBackupPath] = 103;
        }
        EXPECT_FALSE(quev::deploy(sys, kLayout, kPayload, true));
        EXPECT_EQ(content(sys, kLayout.exePath), kNew);
        EXPECT_EQ(content(sys, kLayout.exeBackupPath), kOld);
        EXPECT_EQ(content(sys, kLayout.versionBackupPath), kOldStamp);
    }
}

}  // namespace
