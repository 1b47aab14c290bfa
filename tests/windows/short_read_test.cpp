// An update whose installer file is cut short after the installer started (as
// when the share or drive it runs from goes away): the copy of the client reads
// less than the header promised, and the previous client is put back as after a
// failed write. short_read_test.sh copies the installer into the folder named by
// QUEV_SHORT_READ_DIR (a Unix path, reached through Wine's Z: drive), and cuts
// the copy in half while the installer waits for its stand-in taskkill.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::readFile;

TEST(ShortRead, AnInstallerCutShortDuringAnUpdatePutsThePreviousClientBack) {
    const std::wstring dir = wintest::unixPathFrom(L"QUEV_SHORT_READ_DIR");
    ASSERT_FALSE(dir.empty()) << "run through short_read_test.sh";
    const std::wstring installer = dir + L"\\quev-setup.exe";
    ASSERT_TRUE(wintest::fileExists(installer));

    const wintest::Sandbox box = wintest::makeSandbox(wintest::freshDir(wintest::testDir()) + L"\\profile");
    const std::wstring version = box.installDir + L"\\version.txt";
    const std::string old = "MZ the previous client";
    ASSERT_TRUE(wintest::makeDirs(box.installDir));
    ASSERT_TRUE(wintest::writeFile(box.exePath, old));
    ASSERT_TRUE(wintest::writeFile(version, "0.8.155"));

    // taskkill waits at the gate until the script has cut the file; explorer and
    // PowerShell are reporters that record any start.
    const std::wstring tools = wintest::standInTools(wintest::testDir(L"tools"));
    ASSERT_TRUE(CopyFileW(wintest::fixture(L"gate.exe").c_str(), (tools + L"\\taskkill.exe").c_str(), FALSE));
    const std::wstring log = wintest::testDir(L"log.txt");
    wintest::DialogReader reader;
    const auto r = wintest::run(installer, L"--update",
                                {{L"LOCALAPPDATA", box.localAppData},
                                 {L"PATH", tools + L";" + wintest::envValue(L"PATH")},
                                 {L"QUEV_GATE", dir + L"\\gate"},
                                 {L"QUEV_REPORT_LOG", log}});
    EXPECT_EQ(r.exitCode, 1u);
    ASSERT_TRUE(wintest::fileExists(dir + L"\\gate.open")) << "the installer never reached taskkill";
    const std::string text = std::string(texts::kWriteFailed) + ": read " + wintest::narrow(installer) + ": " +
                             wintest::systemText(ERROR_HANDLE_EOF);
    EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{{std::string(texts::kFailureCaption), text}}));
    EXPECT_EQ(readFile(box.exePath), old);
    EXPECT_EQ(readFile(version), "0.8.155");  // the stamp goes back with the image
    EXPECT_FALSE(wintest::fileExists(box.exePath + L".previous"));
    EXPECT_FALSE(wintest::fileExists(version + L".previous"));
    EXPECT_TRUE(wintest::readRecords(log).empty()) << "something was started";
}

}  // namespace
