// The real installer end to end under Wine: deployment, shortcuts, the start
// through explorer, the health handshake and the rollback, with test clients that
// confirm their start in different ways (or not at all) and record each start.
#include <windows.h>
#include <gtest/gtest.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <thread>

#include "texts.h"
#include "verify.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::content;
using wintest::Dialog;
using wintest::DialogReader;
using wintest::fileExists;
using wintest::readFile;
using wintest::sameAs;

const std::string kFailureCaption(quev::texts::kFailureCaption);

std::wstring installer(const std::wstring& client) {
    return wintest::buildFile(L"e2e\\e2e-setup-" + client + L".exe");
}
// The same installer on the test program whose polls are QUEV_TEST_POLL_MS apart.
std::wstring quickInstaller(const std::wstring& client) {
    return wintest::buildFile(L"e2e\\e2e-quick-" + client + L".exe");
}
std::wstring clientImage(const std::wstring& client) {
    return wintest::buildFile(L"clients\\client-" + client + L".exe");
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(wintest::setUpInstallRun(wintest::testDir(L"A User"), box, env));
    }

    // An earlier install of the previous client (0.8.155), not started.
    void installPrevious() {
        ASSERT_NO_FATAL_FAILURE(
            wintest::installPrevious(installer(L"previous"), env, box.installDir + L"\\client-starts.txt"));
        ASSERT_EQ(content(versionFile()), "0.8.155");
    }

    wintest::RunResult runInstaller(const std::wstring& client, const std::wstring& args,
                                    const std::wstring& cwd = L"") {
        return wintest::run(installer(client), args, env, cwd);
    }
    wintest::RunResult runQuickInstaller(const std::wstring& client, const std::wstring& args) {
        return wintest::run(quickInstaller(client), args, env);
    }

    std::wstring versionFile() const { return box.installDir + L"\\version.txt"; }
    // An update whose client never confirms (on the quick polls): both dialogs,
    // and the confirming client back at its name with `stamp` (`why` names the
    // fault when it is another).
    void expectASilentUpdateGoesBackTo(const std::string& stamp, const char* why) {
        DialogReader dialogs;
        const auto r = runQuickInstaller(L"silent", L"--update");
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_EQ(dialogs.dialogs(), (std::vector<Dialog>{wintest::rollbackNotice(),
                                                          {kFailureCaption, std::string(texts::kRolledBack)}}));
        EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
        EXPECT_EQ(content(versionFile()), stamp) << why;
    }
    std::string starts() const { return readFile(box.installDir + L"\\client-starts.txt").value_or(""); }
    // Explorer starts a client on its own time, and a client writes its
    // confirmation before it records its start, so the installer may have ended
    // before the record is there: wait a little for it.
    std::string startsOnceThere(const std::string& expected) const {
        for (int i = 0; i < 100 && starts() != expected; ++i) Sleep(100);
        return starts();
    }
    wintest::Sandbox box;
    wintest::EnvChanges env;
};

TEST_F(EndToEnd, FirstInstallStartsTheClientAndEndsWhenItConfirms) {
    DialogReader dialogs;
    const auto r = runInstaller(L"confirm", L"");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile()), "0.8.156");
    EXPECT_EQ(content(box.installDir + L"\\update-health.txt"), "0.8.156");
    for (const auto& link : box.links) EXPECT_TRUE(fileExists(link)) << wintest::narrow(link);
    EXPECT_EQ(startsOnceThere("0.8.156\n"), "0.8.156\n");
    EXPECT_TRUE(dialogs.dialogs().empty());
    // The first poll after the client's confirmation ends the run: soon after
    // the handshake file was written (a poll interval, the read and the exit),
    // and before the polls are over. Both are counted from what the run
    // marks (its own start and exit, the file's time), not from the test's start
    // of it, which a loaded machine stretches.
    WIN32_FILE_ATTRIBUTE_DATA health{};
    ASSERT_TRUE(
        GetFileAttributesExW((box.installDir + L"\\update-health.txt").c_str(), GetFileExInfoStandard, &health));
    const ULONGLONG written =
        (ULONGLONG(health.ftLastWriteTime.dwHighDateTime) << 32) | health.ftLastWriteTime.dwLowDateTime;
    ASSERT_NE(r.exitTime, 0u);
    EXPECT_LT((static_cast<long long>(r.exitTime) - static_cast<long long>(written)) / 10000, 5000);
    EXPECT_LT(r.ranFor.count(), quev::kPollAttempts * quev::kPollIntervalMs);
}

TEST_F(EndToEnd, AConfirmedUpdateKeepsTheBackups) {
    installPrevious();
    DialogReader dialogs;
    const auto r = runInstaller(L"crlf", L"--update");  // confirms with "0.8.156\r\n"
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"crlf")));
    EXPECT_EQ(content(versionFile()), "0.8.156");
    EXPECT_TRUE(sameAs(box.exePath + L".previous", clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile() + L".previous"), "0.8.155");
    EXPECT_EQ(startsOnceThere("0.8.156\n"), "0.8.156\n");
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// explorer.exe reads an unquoted comma as the end of one of its switches: an
// install path with a comma and no blank must still reach it whole, so the
// client starts and the update is confirmed, not rolled back.
TEST_F(EndToEnd, AnInstallPathWithACommaStartsTheClient) {
    ASSERT_NO_FATAL_FAILURE(wintest::setUpInstallRun(wintest::testDir(L"Data,2024"), box, env));
    ASSERT_EQ(box.localAppData.find(L' '), std::wstring::npos);
    installPrevious();
    DialogReader dialogs;
    const auto r = runInstaller(L"confirm", L"--update");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile()), "0.8.156");
    EXPECT_EQ(startsOnceThere("0.8.156\n"), "0.8.156\n");
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// An update whose client never confirms: the previous client and its stamp are
// back under their names and started again, and the user sees two dialogs.
// The file held open until the handle goes: others may read and write it, but
// nobody can delete it (no delete sharing). No handle for an empty path.
quev::UniqueFile holdOpen(const std::wstring& path) {
    if (path.empty()) return quev::UniqueFile();
    quev::UniqueFile f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_NE(f.unsafeGet(), INVALID_HANDLE_VALUE);
    return f;
}

// How a rollback run is set up beyond the client it updates to.
struct RollbackRun {
    // The right stamp, as an earlier start left it.
    bool staleConfirmation = false;
    // That stale confirmation held open without delete sharing for the whole run,
    // so the installer cannot delete it.
    bool heldOpen = false;
    // The installer on the test program with short polls (for clients whose
    // outcome does not depend on when the polls look).
    bool quick = false;
};

class Rollback : public EndToEnd {
protected:
    void check(const std::wstring& client, const RollbackRun& run = {}) {
        installPrevious();
        if (run.staleConfirmation) {
            ASSERT_TRUE(wintest::writeFile(box.installDir + L"\\update-health.txt", "0.8.156"));
        }
        const quev::UniqueFile held = holdOpen(run.heldOpen ? box.installDir + L"\\update-health.txt" : L"");
        DialogReader dialogs;
        const auto r = run.quick ? runQuickInstaller(client, L"--update") : runInstaller(client, L"--update");
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
        EXPECT_EQ(content(versionFile()), "0.8.155");
        EXPECT_FALSE(fileExists(box.exePath + L".previous"));
        EXPECT_FALSE(fileExists(versionFile() + L".previous"));
        // The new client started once, then the previous one again.
        EXPECT_EQ(startsOnceThere("0.8.156\n0.8.155\n"), "0.8.156\n0.8.155\n");
        const std::vector<Dialog> expected = {
            wintest::rollbackNotice(),
            {kFailureCaption, std::string(texts::kRolledBack)},
        };
        EXPECT_EQ(dialogs.dialogs(), expected);
    }
};

TEST_F(Rollback, ConfirmationBehindAByteOrderMark) { check(L"bom"); }
TEST_F(Rollback, ConfirmationWithALeadingLetter) { check(L"letter"); }
// The late client confirms 23 s after its start, long after the short polls are
// over (the rollback ends it first); the 20th poll against a 21st is pinned in
// the unit tests.
TEST_F(Rollback, ConfirmationAfterTheLastPoll) { check(L"late", {.quick = true}); }

TEST_F(Rollback, AStaleConfirmationDoesNotCountForAClientThatWritesNothing) {
    check(L"silent", {.staleConfirmation = true, .quick = true});
}
TEST_F(Rollback, AStaleConfirmationThatCannotBeDeletedDoesNotCountEither) {
    check(L"silent", {.staleConfirmation = true, .heldOpen = true, .quick = true});
}

// The same undeletable stale confirmation, written anew by a client that starts
// well: that write counts.
TEST_F(EndToEnd, AnUndeletableStaleConfirmationCountsOnceTheClientRewritesIt) {
    installPrevious();
    const std::wstring health = box.installDir + L"\\update-health.txt";
    ASSERT_TRUE(wintest::writeFile(health, "0.8.156"));
    const quev::UniqueFile held = holdOpen(health);
    ASSERT_FALSE(DeleteFileW(health.c_str()));  // the installer cannot delete it either
    DialogReader dialogs;
    const auto r = runInstaller(L"confirm", L"--update");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
    EXPECT_EQ(startsOnceThere("0.8.156\n"), "0.8.156\n");
    EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(EndToEnd, NoConfirmationIsNoFailureWithoutABackup) {
    // An update that is a first install, then a plain reinstall: both wait the
    // whole polling period (every poll of the test program) and succeed.
    for (const std::wstring args : {L"--update", L""}) {
        DialogReader dialogs;
        const auto r = runQuickInstaller(L"silent", args);
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_GE(r.ranFor.count(), (quev::kPollAttempts - 1) * QUEV_TEST_POLL_MS);
        EXPECT_TRUE(sameAs(box.exePath, clientImage(L"silent")));
        EXPECT_TRUE(dialogs.dialogs().empty());
    }
    EXPECT_FALSE(fileExists(box.exePath + L".previous"));
    EXPECT_EQ(startsOnceThere("0.8.156\n0.8.156\n"), "0.8.156\n0.8.156\n");
}

TEST_F(EndToEnd, AFailedStartRestoresThePreviousClientQuietly) {
    installPrevious();
    // A different explorer.exe in the current folder makes the lookup fail.
    const std::wstring cwd = wintest::testDir(L"cwd");
    wintest::makeDirs(cwd);
    ASSERT_TRUE(wintest::copyFile(clientImage(L"silent"), cwd + L"\\explorer.exe"));
    DialogReader dialogs;
    const auto r = runInstaller(L"confirm", L"--update", cwd);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(dialogs.dialogs(), (std::vector<Dialog>{{kFailureCaption, std::string(texts::kStartFailed)}}));
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile()), "0.8.155");
    EXPECT_FALSE(fileExists(box.exePath + L".previous"));
    EXPECT_EQ(starts(), "");
}

TEST_F(EndToEnd, BothFlagsMakeBackupsAndStartNothing) {
    installPrevious();
    DialogReader dialogs;
    const auto r = runInstaller(L"silent", L"--no-launch --update");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"silent")));
    EXPECT_TRUE(sameAs(box.exePath + L".previous", clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile() + L".previous"), "0.8.155");
    EXPECT_EQ(starts(), "");
    EXPECT_FALSE(fileExists(box.installDir + L"\\update-health.txt"));
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// A machine's life of runs. An update ended during its polls (a log-off) leaves
// its new client undecided; a reinstall by hand then puts another client in
// place and confirms it, which decides that update; the next update that fails
// its health check goes back to the reinstalled client, not to the one from
// before the interrupted update. The reinstalled client and the first one are
// the same image with different stamps, so the stamp says which came back.
TEST_F(EndToEnd, AnUpdateEndedDuringItsPollsThenAReinstallThenAFailedUpdateGoesBackToTheReinstall) {
    installPrevious();
    {
        wintest::Child run = wintest::start(quickInstaller(L"silent"), L"--update", env);
        ASSERT_TRUE(run);
        // The new client has started: the installer is polling.
        ASSERT_EQ(startsOnceThere("0.8.156\n"), "0.8.156\n");
        ASSERT_FALSE(run.endsWithin(0)) << "the polls were over before the run could be ended";
        run.end(1);
    }
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"silent")));
    EXPECT_TRUE(sameAs(box.exePath + L".previous", clientImage(L"confirm")));
    EXPECT_TRUE(fileExists(box.installDir + L"\\update-pending")) << "the update was left undecided";

    const auto reinstall = runInstaller(L"confirm", L"");
    EXPECT_EQ(reinstall.exitCode, 0u);
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile()), "0.8.156");

    expectASilentUpdateGoesBackTo("0.8.156", "not the reinstalled client");
    EXPECT_FALSE(fileExists(box.exePath + L".previous"));
    EXPECT_FALSE(fileExists(box.installDir + L"\\update-pending"));
}

// A scanner holds the update's record open without delete sharing from before
// the record exists until after the next update: the confirmed update's
// decision sticks all the same (the record is emptied where it cannot be
// deleted), so the next update, whose client never confirms, goes back to the
// confirmed client (the newer stamp), not to the one before it.
TEST_F(EndToEnd, AConfirmationSticksWhileAScannerHoldsTheRecord) {
    installPrevious();
    const std::wstring record = box.installDir + L"\\update-pending";
    const quev::UniqueFile scanner(CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(scanner.valid());
    const auto confirmed = wintest::run(wintest::buildFile(L"e2e\\e2e-setup-newer.exe"), L"--update", env);
    EXPECT_EQ(confirmed.exitCode, 0u);
    EXPECT_EQ(content(versionFile()), "0.8.157");
    EXPECT_EQ(content(record), "") << "the record still says the update is undecided";

    expectASilentUpdateGoesBackTo("0.8.157", "rolled back past the confirmed client");
}

// A program takes hold of the update's record as soon as it is there, sharing
// reading alone (neither writing nor deleting), and keeps it until the
// confirmed update's run is over, past the installer's wait for a busy file:
// the record can be neither deleted nor emptied, so the decision is written
// beside it. The holder lets go; the next update, whose client never confirms,
// goes back to the confirmed client (the newer stamp), not past it to the one
// before it, and both files go.
TEST_F(EndToEnd, AConfirmationSticksWhileAProgramHoldsTheRecordSharingReadingAlone) {
    installPrevious();
    const std::wstring record = box.installDir + L"\\update-pending";
    const std::wstring decision = box.installDir + L"\\update-decided";
    std::atomic<bool> stop{false}, caught{false};
    std::thread holder([&] {
        quev::UniqueFile held;
        while (!stop && !held)
            held = quev::UniqueFile(CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        caught = held.valid();
        while (!stop) Sleep(10);
    });
    const auto confirmed = wintest::run(wintest::buildFile(L"e2e\\e2e-setup-newer.exe"), L"--update", env);
    stop = true;
    holder.join();
    ASSERT_TRUE(caught) << "the holder never caught the record";
    EXPECT_EQ(confirmed.exitCode, 0u);
    EXPECT_EQ(content(versionFile()), "0.8.157");
    EXPECT_NE(readFile(record).value_or(""), "") << "the record was not held as it was";
    EXPECT_TRUE(fileExists(decision)) << "no decision beside the record";

    expectASilentUpdateGoesBackTo("0.8.157", "rolled back past the confirmed client");
    EXPECT_FALSE(fileExists(record));
    EXPECT_FALSE(fileExists(decision));
}

// The rollback cannot move the previous client back (a scanner holds the
// backup without delete sharing from the new client's start on): the dialog
// says so, and the new client stays with its own stamp.
TEST_F(EndToEnd, AFailedRollbackLeavesTheNewClientWithItsStamp) {
    installPrevious();
    const std::wstring backup = box.exePath + L".previous";
    wintest::Child run = wintest::start(quickInstaller(L"silent"), L"--update", env);
    ASSERT_TRUE(run);
    ASSERT_EQ(startsOnceThere("0.8.156\n"), "0.8.156\n");  // polling now, the backup made
    const quev::UniqueFile scanner = holdOpen(backup);
    DialogReader dialogs;
    ASSERT_TRUE(run.endsWithin(120000));
    EXPECT_EQ(run.exitCode(), 1u);
    const std::string why = "rename " + wintest::narrow(backup) + " " + wintest::narrow(box.exePath) + ": " +
                            wintest::systemText(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(dialogs.dialogs(),
              (std::vector<Dialog>{{kFailureCaption, std::string(texts::kRollbackFailed) + ": " + why}}));
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"silent")));
    EXPECT_EQ(content(versionFile()), "0.8.156");
    EXPECT_TRUE(sameAs(backup, clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile() + L".previous"), "0.8.155");
}

// True while a process of the image name runs.
bool running(const wchar_t* image) {
    const quev::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snapshot.unsafeGet(), &e); more;
         more = Process32NextW(snapshot.unsafeGet(), &e))
        if (_wcsicmp(e.szExeFile, image) == 0) return true;
    return false;
}

// The new client's image is still mapped by a process after the rollback's
// stop (here this test maps it as a module, as a client tearing down or a child
// running the same image would): replacing it is refused with access denied
// until the mapping goes, and the rollback waits for that instead of failing.
TEST_F(EndToEnd, ARollbackWaitsForTheNewClientsImageToBeLetGo) {
    installPrevious();
    std::atomic<bool> mappedAcrossTheStop{false}, refused{false};
    wintest::Child run = wintest::start(quickInstaller(L"silent"), L"--update", env);
    ASSERT_TRUE(run);
    std::thread mapper([&] {
        // Once the new client runs, its image is mapped here too.
        for (int i = 0; i < 600 && !(running(L"MireloNativeUI.exe") && sameAs(box.exePath, clientImage(L"silent")));
             ++i)
            Sleep(50);
        HMODULE image = LoadLibraryExW(box.exePath.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        if (!image) return;
        // What the rollback meets: a copy cannot be moved over the mapped image.
        const std::wstring probe = box.installDir + L"\\probe.tmp";
        if (wintest::writeFile(probe, "x")) {
            refused = !MoveFileExW(probe.c_str(), box.exePath.c_str(), MOVEFILE_REPLACE_EXISTING) &&
                      GetLastError() == ERROR_ACCESS_DENIED;
            DeleteFileW(probe.c_str());
        }
        // Held past the rollback's stop (the client process gone), then a
        // second and a half more.
        for (int i = 0; i < 600 && running(L"MireloNativeUI.exe"); ++i) Sleep(50);
        mappedAcrossTheStop = !running(L"MireloNativeUI.exe");
        Sleep(1500);
        FreeLibrary(image);
    });
    DialogReader dialogs;
    const bool ended = run.endsWithin(120000);
    mapper.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(refused) << "the mapped image could be replaced: nothing to wait for";
    EXPECT_TRUE(mappedAcrossTheStop);
    EXPECT_EQ(run.exitCode(), 1u);
    EXPECT_EQ(dialogs.dialogs(),
              (std::vector<Dialog>{wintest::rollbackNotice(), {kFailureCaption, std::string(texts::kRolledBack)}}));
    EXPECT_TRUE(sameAs(box.exePath, clientImage(L"confirm")));
    EXPECT_EQ(content(versionFile()), "0.8.155");
    EXPECT_FALSE(fileExists(box.exePath + L".previous"));
}

// The rollback notice waits for the user; the folder's lock is let go before
// it shows, so a run started meanwhile (the user trying again) goes on at once.
// The texts and their order stay.
TEST_F(EndToEnd, ARollbackNoticeLeftOpenDoesNotHoldUpAnotherRun) {
    installPrevious();
    std::atomic<DWORD> second{wintest::kNoExitCode};
    std::atomic<bool> secondEnded{false};
    DialogReader dialogs([&](const Dialog& d) {
        if (d.text != texts::kRollbackNotice) return;
        // The notice is open: another run now.
        wintest::Child other = wintest::start(installer(L"confirm"), L"--no-launch", env);
        secondEnded = other && other.endsWithin(60000);
        second = other.exitCode();
    });
    const auto r = runQuickInstaller(L"silent", L"--update");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(secondEnded) << "the second run waited for the notice";
    EXPECT_EQ(second.load(), 0u);
    EXPECT_EQ(dialogs.dialogs(),
              (std::vector<Dialog>{wintest::rollbackNotice(), {kFailureCaption, std::string(texts::kRolledBack)}}));
}

}  // namespace
