// The updater's hand-over end to end under Wine: the installed example client
// (on the client library) is given a downloaded newer installer and its .sha256;
// it checks it, starts it with --update and ends; the installer replaces it with
// the newer client, which confirms its start.
#include <gtest/gtest.h>

#include "wintest.h"

namespace {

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

}  // namespace
