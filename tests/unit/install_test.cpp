// The install sequence as a whole against the in-memory system: the environment,
// the install folder, and the order of the phases.
#include "install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "failedupdate.h"
#include "fake_system.h"
#include "layout.h"
#include "system.h"
#include "texts.h"

namespace {

namespace texts = quev::texts;

using quevtest::FakeSystem;
using quevtest::kLocalAppData;
using testing::ElementsAre;
using testing::ElementsAreArray;
namespace fakecalls = quevtest::fakecalls;

const std::string kDir = kLocalAppData + R"(\MireloCloud\Quev)";
const std::string kExe = kDir + R"(\MireloNativeUI.exe)";
const std::string kImage = "MZ new client image";

// The payload of an installer file planted on the machine.
quev::Payload payload(FakeSystem& sys) {
    quevtest::plantInstaller(sys, kImage);
    return quevtest::installerPayload(kImage, "0.8.156");
}

// The fake user's machine with an earlier client installed, and its stamp.
const std::string kOldImage = "old image";
FakeSystem withPreviousClient() {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.dirs.insert(kDir);
    sys.files[kExe] = kOldImage;
    sys.files[kDir + R"(\version.txt)"] = "0.8.155";
    return sys;
}

// A client that confirms every start at once.
void confirmingClient(FakeSystem& sys) {
    sys.onLaunch = [](FakeSystem& s, const std::string&) {
        s.files[kDir + R"(\update-health.txt)"] = s.files[kDir + R"(\version.txt)"];
    };
}

// Unset, empty, or a value that is not a full path (which would put the client
// below the current directory or drive): the same refusal, before anything is
// touched.
TEST(Install, WithoutAUsableLocalAppDataTouchesNothing) {
    const std::optional<std::string> values[] = {std::nullopt, "", "foo", R"(AppData\Local)", "C:foo",
                                                 "C:", R"(\Users\A\AppData\Local)", "/Users/A", "\\", "/", R"(\\)",
                                                 "//", R"(\\\x)", R"(\\srv)",
                                                 // device forms other than a drive or a share
                                                 R"(\\.\pipe\x)", R"(\\?\GLOBALROOT\Device\X)", R"(\\.\C:\Local)",
                                                 // an element whose meaning changes at the long-path limit
                                                 R"(C:\Users\A.\Local)", R"(D:\Local )"};
    for (const std::optional<std::string>& value : values) {
        SCOPED_TRACE(value.value_or("<unset>"));
        FakeSystem sys;
        if (value) sys.setEnv("LOCALAPPDATA", *value);
        const quev::Payload p = payload(sys);
        const auto before = sys.files;
        const quev::Error e = quev::install(sys, p, {.update = true});
        EXPECT_EQ(e.text(), texts::kNoLocalAppData);
        EXPECT_THAT(sys.calls(), ElementsAre(fakecalls::getEnv("LOCALAPPDATA")));
        EXPECT_EQ(sys.files, before);
        EXPECT_TRUE(sys.dirs.empty());
    }
}

TEST(Install, DriveAbsoluteAndShareValuesAreUsed) {
    const struct {
        const char* value;
        const char* installDir;
    } cases[] = {
        {R"(D:\Local)", R"(D:\Local\MireloCloud\Quev)"},
        {"D:/Local/", R"(D:\Local\MireloCloud\Quev)"},
        {R"(E:\)", R"(E:\MireloCloud\Quev)"},
        {R"(\\srv\home\A\Local)", R"(\\srv\home\A\Local\MireloCloud\Quev)"},
        {"//srv/home", R"(\\srv\home\MireloCloud\Quev)"},
        {R"(\\?\D:\Local)", R"(\\?\D:\Local\MireloCloud\Quev)"},
        {R"(\\?\UNC\srv\home)", R"(\\?\UNC\srv\home\MireloCloud\Quev)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        FakeSystem sys;
        sys.setEnv("LOCALAPPDATA", c.value);
        EXPECT_FALSE(quev::install(sys, payload(sys), {.noLaunch = true}));
        EXPECT_EQ(sys.calls().at(1), fakecalls::lockInstallFolder(c.installDir));
        EXPECT_EQ(sys.calls().at(3), fakecalls::makeDirs(c.installDir));
        EXPECT_EQ(sys.files.count(std::string(c.installDir) + R"(\MireloNativeUI.exe)"), 1u);
    }
}

TEST(Install, AFileInPlaceOfTheInstallFolderStopsBeforeAnythingRuns) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.files[kLocalAppData + R"(\MireloCloud)"] = "not a folder";
    const quev::Error e = quev::install(sys, payload(sys), {});
    EXPECT_EQ(e.text(), std::string(texts::kMakeDirFailed) + ": mkdir " + kDir +
                            ": The system cannot find the path specified.");
    EXPECT_THAT(sys.calls(), ElementsAre(fakecalls::getEnv("LOCALAPPDATA"), fakecalls::lockInstallFolder(kDir),
                                         fakecalls::remove(kDir + R"(\update-failed.txt)"),
                                         fakecalls::makeDirs(kDir), fakecalls::unlockInstallFolder()));
}

TEST(Install, AFailedMkdirIsWrapped) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.failCall(fakecalls::makeDirs(kDir));
    EXPECT_EQ(quev::install(sys, payload(sys), {}).text(),
              std::string(texts::kMakeDirFailed) + ": mkdir " + kDir + ": injected failure");
}

// Another run holds the install folder past the wait bound: the fixed text, and
// nothing stopped, made or written.
TEST(Install, AnotherRunThatDoesNotEndInTimeStopsThisOneBeforeAnythingIsTouched) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.lockHeldElsewhere = true;
    const quev::Payload p = payload(sys);
    const auto before = sys.files;
    EXPECT_EQ(quev::install(sys, p, {.update = true}).text(), texts::kAnotherRun);
    EXPECT_THAT(sys.calls(), ElementsAre(fakecalls::getEnv("LOCALAPPDATA"), fakecalls::lockInstallFolder(kDir)));
    EXPECT_EQ(sys.files, before);
    EXPECT_TRUE(sys.dirs.empty());
}

TEST(Install, NoLaunchEndsAfterTheShortcuts) {
    FakeSystem sys;
    // PowerShell writes each link as asked, so the link writer only reads them back.
    sys.powerShell = [](FakeSystem& s, const std::string& target, const std::string& workDir,
                        const std::string& link) {
        s.shortcuts[link] = {target, "", workDir, target, 0};
    };
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.files[kDir + R"(\update-health.txt)"] = "stale";
    sys.dirs.insert(kDir);
    EXPECT_FALSE(quev::install(sys, payload(sys), {.noLaunch = true}));
    namespace calls = fakecalls;
    std::vector<std::string> expected = {calls::getEnv("LOCALAPPDATA"),
                                         calls::lockInstallFolder(kDir),
                                         calls::remove(kDir + R"(\update-failed.txt)"),
                                         calls::makeDirs(kDir),
                                         calls::endProcesses("quev-kit-probe.exe"),
                                         calls::sleep(quev::kStopPauseMs),
                                         calls::endProcesses("MireloNativeUI.exe"),
                                         calls::sleep(quev::kStopPauseMs),
                                         calls::exists(kDir + R"(\update-pending.new)"),
                                         calls::exists(kDir + R"(\update-pending)"),
                                         calls::stageCopy(kExe, kExe + ".new"),
                                         calls::readFile(kDir + R"(\version.txt)"),
                                         calls::replaceFile(kExe + ".new", kExe),
                                         calls::writeFile(kDir + R"(\version.txt)"),
                                         calls::remove(kDir + R"(\update-pending)"),
                                         calls::beginLinks()};
    // Each link in the layout's order: PowerShell writes it, the installer reads it back.
    for (const std::string& link : quevtest::kLayout.links)
        expected.insert(expected.end(), {calls::createShortcut(kExe, kDir, link), calls::readShortcut(link)});
    expected.insert(expected.end(), {calls::endLinks(), calls::unlockInstallFolder()});
    EXPECT_THAT(sys.calls(), ElementsAreArray(expected));
    EXPECT_EQ(sys.files[kDir + R"(\update-health.txt)"], "stale");
    EXPECT_EQ(sys.files[kDir + R"(\version.txt)"], "0.8.156");
}

TEST(Install, BothFlagsKeepTheBackupsAndStartNothing) {
    FakeSystem sys = withPreviousClient();
    EXPECT_FALSE(quev::install(sys, payload(sys), {.noLaunch = true, .update = true}));
    EXPECT_EQ(sys.files[kExe + ".previous"], kOldImage);
    EXPECT_EQ(sys.files[kDir + R"(\version.txt.previous)"], "0.8.155");
    EXPECT_EQ(sys.launches(), 0);
    // Nothing will confirm or roll back this update: it is decided as it is.
    EXPECT_EQ(sys.files.count(kDir + R"(\update-pending)"), 0u);
    EXPECT_EQ(sys.files.count(kDir + R"(\update-pending.new)"), 0u);
}

TEST(Install, AFullRunStartsTheClientAfterTheShortcuts) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    confirmingClient(sys);
    EXPECT_FALSE(quev::install(sys, payload(sys), {}));
    const auto& calls = sys.calls();
    const auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at(fakecalls::writeFile(kDir + R"(\version.txt)")),
              at(fakecalls::remove(kDir + R"(\update-health.txt)")));
    EXPECT_EQ(calls.end()[-2], fakecalls::readFile(kDir + R"(\update-health.txt)"));
    EXPECT_EQ(calls.back(), fakecalls::unlockInstallFolder());
    EXPECT_EQ(sys.launches(), 1);
    EXPECT_TRUE(sys.messages().empty());
}

// An update that failed before its new client ran leaves the note of it (the
// stamp it was to install and the failure text its dialog shows) for the
// client's next start, which tells it from a rollback; a rollback, a confirmed
// update and a plain run leave none, and every run removes an earlier one first.
TEST(Install, AnUpdateThatFailsBeforeItsClientRunsLeavesANoteOfWhy) {
    const std::string note = kDir + R"(\update-failed.txt)";
    const struct Case {
        const char* name;
        quev::Flags flags;
        std::string failingCall;  // empty: none
        bool confirms;
        std::string_view errorStart;  // the failure's text begins so ("": no failure)
        bool noted;
    } cases[] = {
        {"the client cannot be moved aside",
         {.update = true},
         fakecalls::rename(kExe, kExe + ".previous"),
         true,
         texts::kBackupFailed,
         true},
        {"the new client cannot be written",
         {.update = true},
         fakecalls::stageCopy(kExe, kExe + ".new"),
         true,
         texts::kWriteFailed,
         true},
        {"the new client cannot be put in place",
         {.update = true},
         fakecalls::replaceFile(kExe + ".new", kExe),
         true,
         texts::kWriteFailed,
         true},
        {"the new client cannot be started",
         {.update = true},
         fakecalls::launchViaShell(kExe),
         true,
         texts::kStartFailed,
         true},
        {"the new client does not confirm", {.update = true}, "", false, texts::kRolledBack, false},
        {"the new client confirms", {.update = true}, "", true, "", false},
        {"a plain run that cannot write the client",
         {},
         fakecalls::stageCopy(kExe, kExe + ".new"),
         true,
         texts::kWriteFailed,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys = withPreviousClient();
        if (c.confirms) confirmingClient(sys);
        sys.files[note] = quev::formatFailedUpdate("0.8.155", "an earlier update's failure");
        if (!c.failingCall.empty()) sys.failCall(c.failingCall);
        const quev::Error e = quev::install(sys, payload(sys), c.flags);
        EXPECT_EQ(e.text().substr(0, c.errorStart.size()), c.errorStart);
        EXPECT_EQ(bool(e), !c.errorStart.empty());
        if (c.noted) {
            EXPECT_EQ(sys.files[note], quev::formatFailedUpdate("0.8.156", e.text()));
        } else {
            EXPECT_EQ(sys.files.count(note), 0u);
        }
    }
}

// The rollback notice waits for the user for as long as it stays open: it comes
// after the install folder's lock is let go, so another run does not wait for
// the user too. The texts stay.
TEST(Install, TheRollbackNoticeComesAfterTheLockIsLetGo) {
    FakeSystem sys = withPreviousClient();
    const quev::Error e = quev::install(sys, payload(sys), {.update = true});
    EXPECT_EQ(e.text(), texts::kRolledBack);
    EXPECT_EQ(sys.files[kExe], kOldImage);
    EXPECT_THAT(std::vector<std::string>(sys.calls().end() - 2, sys.calls().end()),
                ElementsAre(fakecalls::unlockInstallFolder(),
                            fakecalls::message(quev::texts::kRollbackCaption, quev::texts::kRollbackNotice)));
}

}  // namespace
