// The updater's hand-over end to end under Wine: the installed example client
// (on the client library) is given a downloaded newer installer and its .sha256;
// it checks it, starts it with --update and ends; the installer replaces it with
// the newer client, which confirms its start. Then the two-step hand-over with
// the updater client (tests/fixtures/updater_client.cpp), which logs its starts
// and what it was told: a download swapped under its name, a client in a job that
// ends everything when it closes, a client that saves before it commits, and the
// start after a rollback.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "quev_client.h"
#include "texts.h"
#include "wintest.h"

namespace {

using wintest::content;
using wintest::readFile;
using wintest::sameAs;

std::wstring e2eFile(const std::wstring& name) { return wintest::buildFile(L"e2e\\" + name); }

class ClientUpdate : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(wintest::setUpInstallRun(wintest::testDir(L"A User"), box, env));
        // The example client, stamp 0.8.156, installed and not started.
        ASSERT_NO_FATAL_FAILURE(wintest::installPrevious(e2eFile(L"e2e-setup-example.exe"), env,
                                                         box.installDir + L"\\client-starts.txt"));
        ASSERT_EQ(readFile(box.installDir + L"\\version.txt"), "0.8.156");
        // The download: the newer installer (client-confirm, 0.8.157) and its checksum file.
        downloads = wintest::freshDir(wintest::testDir(L"Downloads"));
        download = downloads + L"\\e2e-setup-newer.exe";
        ASSERT_TRUE(wintest::copyFile(e2eFile(L"e2e-setup-newer.exe"), download));
        ASSERT_TRUE(wintest::copyFile(e2eFile(L"e2e-setup-newer.exe.sha256"), download + L".sha256"));
    }

    wintest::RunResult updateFrom(const std::wstring& installer) {
        return wintest::run(box.exePath, L"--update-from \"" + installer + L"\"", env);
    }
    std::string starts() const { return readFile(box.installDir + L"\\client-starts.txt").value_or(""); }

    wintest::Sandbox box;
    wintest::EnvChanges env;
    std::wstring downloads, download;
};

TEST_F(ClientUpdate, TheClientHandsOverAndTheNewClientConfirms) {
    wintest::DialogReader dialogs;
    const auto r = updateFrom(download);
    EXPECT_EQ(r.exitCode, 0u);  // the client ends at once, with status 0
    // The installer runs from the download folder until the new client confirms.
    for (int i = 0; i < 300 && starts().empty(); ++i) Sleep(100);
    EXPECT_TRUE(wintest::goneWithin(downloads, 60000));
    EXPECT_EQ(starts(), "0.8.157\n");
    EXPECT_EQ(readFile(box.installDir + L"\\version.txt"), "0.8.157");
    EXPECT_EQ(readFile(box.installDir + L"\\update-health.txt"), "0.8.157");
    EXPECT_TRUE(sameAs(box.exePath, wintest::buildFile(L"clients\\client-confirm.exe")));
    // An update, not a first install: the example client is kept as the backup.
    EXPECT_TRUE(sameAs(box.exePath + L".previous", wintest::buildFile(L"clients\\example-client.exe")));
    EXPECT_EQ(readFile(box.installDir + L"\\version.txt.previous"), "0.8.156");
    EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(ClientUpdate, ADownloadThatDoesNotMatchItsChecksumIsNotStarted) {
    // One byte more than the release: the checksum no longer matches.
    const std::optional<std::string> bytes = readFile(download);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(wintest::writeFile(download, *bytes + "x"));
    wintest::DialogReader dialogs;
    const auto r = updateFrom(download);
    EXPECT_EQ(r.exitCode, 1u);
    const auto seen = dialogs.dialogs();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, "Update");
    EXPECT_EQ(
        seen[0].text.rfind("the installer " + wintest::narrow(download) + " does not match its checksum: ", 0), 0u)
        << seen[0].text;
    Sleep(1000);
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(readFile(box.installDir + L"\\version.txt"), "0.8.156");
    EXPECT_FALSE(wintest::fileExists(box.exePath + L".previous"));
}

// The updater client (0.8.156) installed and not started; downloads of newer
// installers with their .sha256 files beside them.
class ClientHandOver : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(wintest::setUpInstallRun(wintest::testDir(L"A User"), box, env));
        ASSERT_NO_FATAL_FAILURE(wintest::installPrevious(e2eFile(L"e2e-setup-updater.exe"), env,
                                                         box.installDir + L"\\updater-log.txt"));
        ASSERT_EQ(content(versionFile()), "0.8.156");
        downloads = wintest::freshDir(wintest::testDir(L"Downloads"));
    }

    // The installer and its .sha256 file in the download folder.
    std::wstring download(const std::wstring& name) {
        const std::wstring path = downloads + L"\\" + name;
        EXPECT_TRUE(wintest::copyFile(e2eFile(name), path));
        EXPECT_TRUE(wintest::copyFile(e2eFile(name + L".sha256"), path + L".sha256"));
        return path;
    }
    std::wstring versionFile() const { return box.installDir + L"\\version.txt"; }
    std::string log() const { return content(box.installDir + L"\\updater-log.txt"); }
    // The log once it ends with `last`, or as it is after a minute.
    std::string logEndingWith(const std::string& last) const {
        for (int i = 0; i < 600; ++i) {
            const std::string l = log();
            if (l.size() >= last.size() && l.compare(l.size() - last.size(), last.size(), last) == 0) return l;
            Sleep(100);
        }
        return log();
    }
    std::string starts() const { return readFile(box.installDir + L"\\client-starts.txt").value_or(""); }
    std::string startsOnceThere(const std::string& expected) const {
        for (int i = 0; i < 600 && starts() != expected; ++i) Sleep(100);
        return starts();
    }

    wintest::Sandbox box;
    wintest::EnvChanges env;
    std::wstring downloads;
};

// This test is the client: it hands over itself, and a thread renames the
// download in a loop from the checks on, moving another installer (0.8.155) under
// its name whenever a rename gets through. Windows processes rename here, so the
// sharing rules apply as they do on Windows.
TEST_F(ClientHandOver, ADownloadSwappedRightAfterTheHandOverInstallsOnlyTheCheckedClient) {
    const std::wstring checked = download(L"e2e-setup-newer.exe");
    const std::wstring other = downloads + L"\\other.exe";
    ASSERT_TRUE(wintest::copyFile(e2eFile(L"e2e-setup-previous.exe"), other));
    std::vector<std::unique_ptr<wintest::ScopedEnv>> scoped;
    for (const auto& [name, value] : env) scoped.push_back(std::make_unique<wintest::ScopedEnv>(name, value));

    struct Swapper {
        std::wstring checked, other;
        std::atomic<HANDLE> installer{nullptr};
        std::atomic<bool> stop{false};
        int attempts = 0, whileRunning = 0;  // renames tried; renames that got through while it ran
        std::set<DWORD> errors;
        std::thread thread;
        void loop() {
            while (!stop) {
                ++attempts;
                if (MoveFileExW(checked.c_str(), (checked + L".moved").c_str(), 0)) {
                    MoveFileExW(other.c_str(), checked.c_str(), 0);
                    const HANDLE h = installer;
                    if (!h || WaitForSingleObject(h, 0) == WAIT_TIMEOUT) ++whileRunning;
                    return;
                }
                errors.insert(GetLastError());
                Sleep(1);
            }
        }
    } swapper;
    swapper.checked = checked;
    swapper.other = other;
    const auto startSwapping = [](void* context) {
        auto& s = *static_cast<Swapper*>(context);
        s.thread = std::thread([&s] { s.loop(); });
    };
    std::optional<std::string> sha256 = readFile(checked + L".sha256");
    ASSERT_TRUE(sha256);
    quev::client::HandOver handOver =
        quev::client::detail::prepareUpdate(checked, *sha256, {}, startSwapping, &swapper);
    ASSERT_TRUE(handOver.ready()) << handOver.error();
    const quev::UniqueHandle installer(OpenProcess(SYNCHRONIZE, FALSE, handOver.processId()));
    ASSERT_TRUE(installer);
    swapper.installer = installer.unsafeGet();
    Sleep(1000);  // the swapper tries on while the installer waits
    const quev::client::Outcome committed = handOver.commit();
    ASSERT_TRUE(committed.ok()) << committed.error;
    EXPECT_EQ(WaitForSingleObject(installer.unsafeGet(), 60000), WAIT_OBJECT_0);
    swapper.stop = true;
    swapper.thread.join();

    EXPECT_EQ(swapper.whileRunning, 0);
    EXPECT_GT(swapper.attempts, 10);
    EXPECT_EQ(swapper.errors, std::set<DWORD>{ERROR_SHARING_VIOLATION});
    EXPECT_EQ(content(versionFile()), "0.8.157");
    EXPECT_TRUE(sameAs(box.exePath, wintest::buildFile(L"clients\\client-confirm.exe")));
    EXPECT_EQ(startsOnceThere("0.8.157\n"), "0.8.157\n");
}

// A helper of the client under another image name, which the installer does not
// end, holds the client's image (without delete sharing) past the installer's
// wait for it: the update fails before the new client is placed, and nothing is
// started. The next start of the client is told that the update failed, with
// the installer's text, and not that it was rolled back (which would have it skip
// a good release).
TEST_F(ClientHandOver, AnUpdateThatFailsBeforeTheNewClientRunsIsReportedAsFailedWithItsText) {
    const std::wstring newer = download(L"e2e-setup-updater-newer.exe");
    wintest::Child holder = wintest::start(wintest::fixture(L"file-holder.exe"), L"\"" + box.exePath + L"\"", env);
    ASSERT_TRUE(holder);
    for (int i = 0; i < 300 && !wintest::fileExists(box.exePath + L".held"); ++i) Sleep(100);
    ASSERT_TRUE(wintest::fileExists(box.exePath + L".held"));
    wintest::DialogReader dialogs;
    const wintest::RunResult r = wintest::run(box.exePath, L"--update-from \"" + newer + L"\"", env);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(wintest::goneWithin(downloads, 120000)) << "the installer did not end";
    const std::string exe = wintest::narrow(box.exePath);
    const std::string failure = std::string(quev::texts::kBackupFailed) + ": rename " + exe + " " + exe +
                                ".previous: " + wintest::systemText(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(dialogs.dialogs(),
              (std::vector<wintest::Dialog>{{std::string(quev::texts::kFailureCaption), failure}}));
    wintest::put(box.exePath + L".release", "");
    EXPECT_TRUE(holder.endsWithin(10000));
    EXPECT_EQ(content(versionFile()), "0.8.156");
    const std::string handedOver =
        "start 0.8.156 written=1 last=nothing pending\nprepared 0.8.157\nsaving\nsaved\ncommitted\n";
    EXPECT_EQ(log(), handedOver) << "a client was started after the failure";

    const wintest::RunResult again = wintest::run(box.exePath, L"--once", env);
    EXPECT_EQ(again.exitCode, 0u);
    EXPECT_EQ(log(),
              handedOver + "start 0.8.156 written=1 last=the update to 0.8.157 failed error=" + failure + "\n");
}

// The download reached through a folder link, Downloads\cur, which leads to
// Downloads\a with the newer installer (0.8.157) and its .sha256 file, and is
// pointed at Downloads\b, which holds another release's installer (0.8.155, the
// same program with another payload) under the same name. This test is the client.
class ClientHandOverThroughALink : public ClientHandOver {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ClientHandOver::SetUp());
        link = std::make_unique<wintest::FolderLink>(downloads, "cur", "a", "b");
        ASSERT_TRUE(link->made());
        ASSERT_TRUE(wintest::copyFile(e2eFile(L"e2e-setup-newer.exe"), downloads + L"\\a\\quev-setup.exe"));
        ASSERT_TRUE(
            wintest::copyFile(e2eFile(L"e2e-setup-newer.exe.sha256"), downloads + L"\\a\\quev-setup.exe.sha256"));
        ASSERT_TRUE(wintest::copyFile(e2eFile(L"e2e-setup-previous.exe"), downloads + L"\\b\\quev-setup.exe"));
        for (const auto& [name, value] : env) scoped.push_back(std::make_unique<wintest::ScopedEnv>(name, value));
        const std::optional<std::string> text = readFile(downloads + L"\\a\\quev-setup.exe.sha256");
        ASSERT_TRUE(text);
        sha256 = *text;
        ASSERT_TRUE(link->readyToRepoint());
    }
    std::wstring viaLink() const { return link->path() + L"\\quev-setup.exe"; }
    // Commits, waits for the installer to end, and expects the checked release in
    // place and started.
    void expectTheCheckedReleaseInstalled(quev::client::HandOver& handOver) {
        const quev::UniqueHandle installer(OpenProcess(SYNCHRONIZE, FALSE, handOver.processId()));
        ASSERT_TRUE(installer);
        const quev::client::Outcome committed = handOver.commit();
        ASSERT_TRUE(committed.ok()) << committed.error;
        EXPECT_EQ(WaitForSingleObject(installer.unsafeGet(), 60000), WAIT_OBJECT_0);
        EXPECT_EQ(content(versionFile()), "0.8.157");
        EXPECT_TRUE(sameAs(box.exePath, wintest::buildFile(L"clients\\client-confirm.exe")));
        EXPECT_EQ(startsOnceThere("0.8.157\n"), "0.8.157\n");
    }

    std::unique_ptr<wintest::FolderLink> link;
    std::vector<std::unique_ptr<wintest::ScopedEnv>> scoped;
    std::string sha256;
};

TEST_F(ClientHandOverThroughALink, ALinkPointedElsewhereBetweenTheCheckAndTheStartInstallsTheCheckedRelease) {
    const auto repointNow = [](void* context) {
        EXPECT_TRUE(static_cast<wintest::FolderLink*>(context)->repoint());
    };
    quev::client::HandOver handOver =
        quev::client::detail::prepareUpdate(viaLink(), sha256, {}, repointNow, link.get());
    ASSERT_TRUE(handOver.ready()) << handOver.error();
    expectTheCheckedReleaseInstalled(handOver);
}

// As long as the client takes to save.
TEST_F(ClientHandOverThroughALink, ALinkPointedElsewhereBeforeTheCommitInstallsTheCheckedRelease) {
    quev::client::HandOver handOver = quev::client::prepareUpdate(viaLink(), sha256);
    ASSERT_TRUE(handOver.ready()) << handOver.error();
    ASSERT_TRUE(link->repoint());
    expectTheCheckedReleaseInstalled(handOver);
}

// A launcher, a crash reporter or a test harness runs the client in a job that
// ends all its processes when it closes, and closes it as soon as the client exits.
TEST_F(ClientHandOver, AClientInAKillOnCloseJobThatExitsAfterCommittingStillGetsItsUpdate) {
    const std::wstring newer = download(L"e2e-setup-newer.exe");
    quev::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ASSERT_TRUE(
        SetInformationJobObject(job.unsafeGet(), JobObjectExtendedLimitInformation, &limits, sizeof limits));
    {
        wintest::Child client =
            wintest::start(box.exePath, L"--update-from \"" + newer + L"\"", env, L"", job.unsafeGet());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client.endsWithin(60000));
        EXPECT_EQ(client.exitCode(), 0u);
    }
    job = quev::UniqueHandle();  // the launcher is done: whatever is left in the job ends
    EXPECT_EQ(startsOnceThere("0.8.157\n"), "0.8.157\n");
    EXPECT_TRUE(wintest::goneWithin(downloads, 60000));
    EXPECT_EQ(content(versionFile()), "0.8.157");
    EXPECT_EQ(log(), "start 0.8.156 written=1 last=nothing pending\nprepared 0.8.157\nsaving\nsaved\ncommitted\n");
}

// The installer ends every running client by force a second or two after it
// starts: a client that saves first, for 3 s, and then commits, finishes saving.
// The new client (the updater client again, as 0.8.157) hears of the update.
TEST_F(ClientHandOver, AClientThatSavesForThreeSecondsFinishesAndThenTheUpdateLands) {
    const std::wstring newer = download(L"e2e-setup-updater-newer.exe");
    wintest::DialogReader dialogs;
    const wintest::RunResult r = wintest::run(box.exePath, L"--update-from \"" + newer + L"\" --save-ms 3000", env);
    EXPECT_EQ(r.exitCode, 0u);  // its own exit, not taskkill's
    EXPECT_GE(r.ranFor.count(), 3000);
    const std::string updated = "start 0.8.157 written=1 last=updated to 0.8.157\n";
    EXPECT_EQ(
        logEndingWith(updated),
        "start 0.8.156 written=1 last=nothing pending\nprepared 0.8.157\nsaving\nsaved\ncommitted\n" + updated);
    EXPECT_TRUE(wintest::goneWithin(downloads, 60000));
    EXPECT_EQ(content(versionFile()), "0.8.157");
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// The update to 0.8.157 (a client that never confirms, on the short polls) is
// rolled back; the previous client, restarted by the installer, is told so, and
// the start after that is told nothing.
TEST_F(ClientHandOver, AfterARollbackTheRestartedClientReportsItOnce) {
    const std::wstring newer = download(L"e2e-quick-silent-newer.exe");
    wintest::DialogReader dialogs;
    const wintest::RunResult r = wintest::run(box.exePath, L"--update-from \"" + newer + L"\"", env);
    EXPECT_EQ(r.exitCode, 0u);
    const std::string rolledBack = "start 0.8.156 written=1 last=rolled back from 0.8.157\n";
    EXPECT_EQ(
        logEndingWith(rolledBack),
        "start 0.8.156 written=1 last=nothing pending\nprepared 0.8.157\nsaving\nsaved\ncommitted\n" + rolledBack);
    EXPECT_TRUE(wintest::goneWithin(downloads, 60000));
    EXPECT_EQ(content(versionFile()), "0.8.156");
    EXPECT_EQ(dialogs.dialogs(), (std::vector<wintest::Dialog>{wintest::rollbackNotice(),
                                                               {std::string(quev::texts::kFailureCaption),
                                                                std::string(quev::texts::kRolledBack)}}));

    const wintest::RunResult again = wintest::run(box.exePath, L"--once", env);
    EXPECT_EQ(again.exitCode, 0u);
    EXPECT_EQ(log(), "start 0.8.156 written=1 last=nothing pending\nprepared 0.8.157\nsaving\nsaved\ncommitted\n" +
                         rolledBack + "start 0.8.156 written=1 last=nothing pending\n");
}

}  // namespace
