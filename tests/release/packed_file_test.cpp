// Installer files packed outside the CMake build, under Wine. Run by the release
// scripts with Unix paths in variables, each test on its own (--gtest_filter):
//   KitInstaller.*  QUEV_PACKED_INSTALLER (packed with the release kit alone),
//                   QUEV_PACKED_CLIENT and QUEV_PACKED_STAMP (the stamp's text):
//                   it installs that client and stamp.
//   StoppedPack.*   QUEV_STOPPED_INSTALLER, the partial file a pack stopped half
//                   way left: it is refused before anything is stopped or
//                   written.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::readFile;
using wintest::unixPathFrom;

TEST(KitInstaller, InstallsItsClientAndStamp) {
    const std::wstring installer = unixPathFrom(L"QUEV_PACKED_INSTALLER");
    const std::string client = readFile(unixPathFrom(L"QUEV_PACKED_CLIENT")).value_or("");
    const std::string stamp = wintest::narrow(wintest::envValue(L"QUEV_PACKED_STAMP"));
    ASSERT_TRUE(wintest::fileExists(installer)) << "QUEV_PACKED_INSTALLER: " << wintest::narrow(installer);
    ASSERT_GT(client.size(), 4096u);
    ASSERT_FALSE(stamp.empty());

    wintest::Sandbox box;
    ASSERT_NO_FATAL_FAILURE(
        wintest::expectInstalls(installer, L"--no-launch", wintest::testDir(L"profile"), client, stamp, box));
}

TEST(StoppedPack, TheInstallerRefusesWhatAStoppedPackLeft) {
    const std::wstring installer = unixPathFrom(L"QUEV_STOPPED_INSTALLER");
    ASSERT_TRUE(wintest::fileExists(installer)) << "QUEV_STOPPED_INSTALLER: " << wintest::narrow(installer);
    const std::string oldImage = "MZ the installed client of an earlier version";
    const wintest::Sandbox box = wintest::makeSandbox(wintest::testDir(L"profile"));
    ASSERT_TRUE(wintest::makeDirs(box.installDir));
    ASSERT_TRUE(wintest::writeFile(box.exePath, oldImage));
    ASSERT_TRUE(wintest::writeFile(box.installDir + L"\\version.txt", "0.8.155"));

    wintest::DialogReader reader;
    const auto r = wintest::run(installer, L"--update", {{L"LOCALAPPDATA", box.localAppData}});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 1u);
    const std::vector<wintest::Dialog> dialogs = reader.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].caption, quev::texts::kFailureCaption);
    const std::string reason = ": " + std::string(texts::kPayloadMissing);
    EXPECT_EQ(dialogs[0].text.rfind(std::string(texts::kWriteFailed) + ": read ", 0), 0u) << dialogs[0].text;
    EXPECT_TRUE(dialogs[0].text.size() > reason.size() &&
                dialogs[0].text.compare(dialogs[0].text.size() - reason.size(), reason.size(), reason) == 0)
        << dialogs[0].text;
    EXPECT_EQ(readFile(box.exePath), oldImage);
    EXPECT_EQ(readFile(box.installDir + L"\\version.txt"), "0.8.155");
    EXPECT_FALSE(wintest::fileExists(box.exePath + L".previous"));
    for (const auto& link : box.links) EXPECT_FALSE(wintest::fileExists(link)) << wintest::narrow(link);
}

}  // namespace
