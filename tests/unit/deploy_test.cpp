// The deployment phase against the in-memory system: stopping running copies, the
// one generation of backups in update mode, the write of image and stamp, and the
// restore after a failed image write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_system.h"
#include "deploy.h"

namespace {

using quevtest::FakeSystem;
using quevtest::FaultKind;
using testing::ElementsAre;

const quev::Layout layout = quev::makeLayout(R"(C:\Users\A\AppData\Local)");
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
    sys.dirs.insert(layout.installDir);
    if (previous) {
        sys.files[layout.exePath] = kOld;
        sys.files[layout.versionPath] = kOldStamp;
    }
    if (staleBackups) {
        sys.files[layout.exeBackupPath] = kStale;
        sys.files[layout.versionBackupPath] = kStaleStamp;
    }
    return sys;
}

// What the file holds, "<link>" for a link, or "<absent>".
std::string content(const FakeSystem& sys, const std::string& path) {
    if (sys.links.count(path)) return "<link>";
    auto it = sys.files.find(path);
    return it == sys.files.end() ? "<absent>" : it->second;
}

size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
    return size_t(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST(Deploy, StopsTheCompanionThenTheClientBeforeTouchingAnyFile) {
    for (const bool update : {false, true}) {
        FakeSystem sys = machine(true, true);
        EXPECT_FALSE(quev::deploy(sys, layout, kPayload, update));
        const auto& calls = sys.calls();
        ASSERT_GE(calls.size(), 4u);
        // Each stop is followed by its pause, so the image is free before it is touched.
        EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 4),
                    ElementsAre("endProcesses quev-kit-probe.exe", "sleep 400", "endProcesses MireloNativeUI.exe", "sleep 400"));
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("endProcesses ", 0) == 0; }),
                  2);
    }
}

TEST(Deploy, UpdateDeletesOldBackupsThenMovesClientAndStampAsideThenWrites) {
    FakeSystem sys = machine(true, true);
    EXPECT_FALSE(quev::deploy(sys, layout, kPayload, true));
    const auto& c = sys.calls();
    const size_t removeExe = indexOf(c, "remove " + layout.exeBackupPath);
    const size_t removeStamp = indexOf(c, "remove " + layout.versionBackupPath);
    const size_t moveExe = indexOf(c, "rename " + layout.exePath + " " + layout.exeBackupPath);
    const size_t moveStamp = indexOf(c, "rename " + layout.versionPath + " " + layout.versionBackupPath);
    const size_t writeExe = indexOf(c, "writeFile " + layout.exePath);
    const size_t writeStamp = indexOf(c, "writeFile " + layout.versionPath);
    ASSERT_LT(writeStamp, c.size());
    EXPECT_LT(3u, removeExe);  // after both stops and their pauses
    EXPECT_LT(std::max(removeExe, removeStamp), moveExe);
    EXPECT_LT(moveExe, moveStamp);
    EXPECT_LT(moveStamp, writeExe);
    EXPECT_LT(writeExe, writeStamp);
}

TEST(Deploy, ARunWithoutUpdateNeitherMakesNorDeletesBackups) {
    for (const bool stale : {false, true}) {
        FakeSystem sys = machine(true, stale);
        EXPECT_FALSE(quev::deploy(sys, layout, kPayload, false));
        EXPECT_EQ(content(sys, layout.exePath), kNew);
        EXPECT_EQ(content(sys, layout.versionPath), kStamp);
        EXPECT_EQ(content(sys, layout.exeBackupPath), stale ? kStale : "<absent>");
        EXPECT_EQ(content(sys, layout.versionBackupPath), stale ? kStaleStamp : "<absent>");
        for (const std::string& call : sys.calls()) EXPECT_EQ(call.find(".previous"), std::string::npos) << call;
    }
}

TEST(Deploy, UpdateWithoutAStampBacksUpOnlyTheImage) {
    FakeSystem sys = machine(true, true);
    sys.files.erase(layout.versionPath);
    EXPECT_FALSE(quev::deploy(sys, layout, kPayload, true));
    EXPECT_EQ(content(sys, layout.exeBackupPath), kOld);
    EXPECT_EQ(content(sys, layout.versionBackupPath), "<absent>");  // the stale one deleted, none made
    EXPECT_EQ(content(sys, layout.versionPath), kStamp);
    for (const std::string& call : sys.calls()) EXPECT_NE(call, "rename " + layout.versionPath + " " + layout.versionBackupPath);
}

// Every outcome of the phase, as the state of the four files afterwards.
TEST(Deploy, StateAfterEachModeAndOutcome) {
    const std::string absent = "<absent>";
    const std::string half = kNew.substr(0, kNew.size() / 2);  // what a write that fails half way leaves
    const struct {
        const char* name;
        bool update, previous, stale, folderGone;
        std::string failingCall;  // "" for none
        FaultKind kind;
        std::string error;
        std::string exe, stamp, exeBackup, stampBackup;
        // A backup name that is a link to a file no longer there (and one that
        // cannot be deleted, when it stays); a previous install without a stamp.
        std::string danglingLink = "";
        bool linkStays = false, withoutStamp = false;
    } cases[] = {
        {"first install", false, false, false, false, "", FaultKind::fail, "", kNew, kStamp, absent, absent},
        {"reinstall", false, true, true, false, "", FaultKind::fail, "", kNew, kStamp, kStale, kStaleStamp},
        {"update over an install", true, true, false, false, "", FaultKind::fail, "", kNew, kStamp, kOld, kOldStamp},
        {"update with stale backups: replaced", true, true, true, false, "", FaultKind::fail, "", kNew, kStamp, kOld,
         kOldStamp},
        {"update of a first install: nothing to back up", true, false, true, false, "", FaultKind::fail, "", kNew, kStamp,
         absent, absent},
        {"update: backup rename fails", true, true, true, false, "rename " + layout.exePath + " " + layout.exeBackupPath,
         FaultKind::fail,
         "备份旧客户端失败: rename " + layout.exePath + " " + layout.exeBackupPath + ": injected failure", kOld, kOldStamp,
         absent, absent},
        {"update: image open fails, previous pair restored", true, true, true, false, "writeFile " + layout.exePath,
         FaultKind::openFails, "写入客户端失败: open " + layout.exePath + ": injected failure", kOld, kOldStamp, absent,
         absent},
        {"update: image write fails half way, previous pair restored", true, true, false, false, "writeFile " + layout.exePath,
         FaultKind::writeFails,
         "写入客户端失败: write " + layout.exePath + ": There is not enough space on the disk.", kOld, kOldStamp, absent,
         absent},
        {"update: image close fails, previous pair restored", true, true, false, false, "writeFile " + layout.exePath,
         FaultKind::closeFails, "写入客户端失败: close " + layout.exePath + ": injected failure", kOld, kOldStamp, absent,
         absent},
        {"update: image write fails, putting it back fails too: the stamp stays with its backup", true, true,
         false, true, "rename " + layout.exeBackupPath + " " + layout.exePath, FaultKind::fail,
         "写入客户端失败: open " + layout.exePath + ": The system cannot find the path specified.", absent, absent, kOld,
         kOldStamp},
        {"update: reading the installer's file fails half way, previous pair restored", true, true, true, false,
         "writeFile " + layout.exePath, FaultKind::readFails,
         "写入客户端失败: read " + quevtest::kInstallerPath + ": injected failure", kOld, kOldStamp, absent, absent},
        {"no update: reading the installer's file fails half way", false, true, false, false,
         "writeFile " + layout.exePath, FaultKind::readFails,
         "写入客户端失败: read " + quevtest::kInstallerPath + ": injected failure", half, kOldStamp, absent, absent},
        {"no update: image write fails half way", false, true, true, false, "writeFile " + layout.exePath,
         FaultKind::writeFails,
         "写入客户端失败: write " + layout.exePath + ": There is not enough space on the disk.", half, kOldStamp, kStale,
         kStaleStamp},
        {"update: deleting old backups fails (ignored)", true, true, true, false, "remove " + layout.exeBackupPath,
         FaultKind::fail, "", kNew, kStamp, kOld, kOldStamp},
        {"update: moving the stamp aside fails (ignored)", true, true, true, false,
         "rename " + layout.versionPath + " " + layout.versionBackupPath, FaultKind::fail, "", kNew, kStamp, kOld, absent},
        {"stamp write fails (ignored)", true, true, false, false, "writeFile " + layout.versionPath, FaultKind::openFails, "",
         kNew, absent, kOld, kOldStamp},
        {"update with a dangling image backup: the link deleted, the client kept", true, true, false, false, "",
         FaultKind::fail, "", kNew, kStamp, kOld, kOldStamp, layout.exeBackupPath},
        {"update of a first install: a dangling image backup that stays is no client to put back", true, false,
         false, false, "writeFile " + layout.exePath, FaultKind::openFails,
         "写入客户端失败: open " + layout.exePath + ": injected failure", absent, absent, "<link>", absent,
         layout.exeBackupPath, true},
        {"update without a stamp: a dangling stamp backup that stays is not put back", true, true, false, false,
         "writeFile " + layout.exePath, FaultKind::openFails,
         "写入客户端失败: open " + layout.exePath + ": injected failure", kOld, absent, absent, "<link>",
         layout.versionBackupPath, true, true},
    };
    for (const auto& c : cases) {
        FakeSystem sys = machine(c.previous, c.stale);
        // The install folder gone: every write into it fails, renames still work.
        if (c.folderGone) sys.dirs.erase(layout.installDir);
        if (c.withoutStamp) sys.files.erase(layout.versionPath);
        if (!c.danglingLink.empty()) {
            sys.links[c.danglingLink] = layout.installDir + R"(\gone.exe)";
            if (c.linkStays) sys.locked.insert(c.danglingLink);
        }
        if (!c.failingCall.empty()) sys.failCall(c.failingCall, c.kind);
        const quev::Error e = quev::deploy(sys, layout, kPayload, c.update);
        if (!c.failingCall.empty()) {
            EXPECT_TRUE(sys.faultHit()) << c.name;
        }
        EXPECT_EQ(e.text(), c.error) << c.name;
        EXPECT_EQ(content(sys, layout.exePath), c.exe) << c.name;
        EXPECT_EQ(content(sys, layout.versionPath), c.stamp) << c.name;
        EXPECT_EQ(content(sys, layout.exeBackupPath), c.exeBackup) << c.name;
        EXPECT_EQ(content(sys, layout.versionBackupPath), c.stampBackup) << c.name;
    }
}

// The installer's own file changes under the running installer: cut short (the
// copy reads less than the image) or gone (nothing can be read at all).
TEST(Deploy, AnInstallerFileThatEndsEarlyOrIsGoneIsAFailedRead) {
    const std::string cutBy5 = kNew.substr(0, kNew.size() - 5);
    const struct {
        const char* name;
        bool update, gone;
        std::string error, exe, stamp;
    } cases[] = {
        {"update, file cut short: previous pair restored", true, false,
         "read " + quevtest::kInstallerPath + ": Reached the end of the file.", kOld, kOldStamp},
        {"reinstall, file cut short: what was copied stays", false, false,
         "read " + quevtest::kInstallerPath + ": Reached the end of the file.", cutBy5, kOldStamp},
        {"reinstall, file gone: the client is not touched", false, true,
         "read " + quevtest::kInstallerPath + ": The system cannot find the file specified.", kOld, kOldStamp},
    };
    for (const auto& c : cases) {
        FakeSystem sys = machine(true, false);
        if (c.gone)
            sys.files.erase(quevtest::kInstallerPath);
        else
            sys.files[quevtest::kInstallerPath].resize(sys.files[quevtest::kInstallerPath].size() - 5);
        EXPECT_EQ(quev::deploy(sys, layout, kPayload, c.update).text(), "写入客户端失败: " + c.error) << c.name;
        EXPECT_EQ(content(sys, layout.exePath), c.exe) << c.name;
        EXPECT_EQ(content(sys, layout.versionPath), c.stamp) << c.name;
        EXPECT_EQ(content(sys, layout.exeBackupPath), "<absent>") << c.name;
    }
}

}  // namespace
