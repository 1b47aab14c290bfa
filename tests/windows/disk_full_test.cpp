// An update whose image write runs out of disk space, on a small file system that
// disk_full_test.sh mounts and names in QUEV_SMALL_DISK (a Unix path, reached
// through Wine's Z: drive).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::readFile;
using wintest::systemText;

TEST(DiskFull, AnUpdateWhoseImageDoesNotFitPutsThePreviousClientBack) {
    const std::wstring root = wintest::unixPathFrom(L"QUEV_SMALL_DISK");
    ASSERT_FALSE(root.empty()) << "run through disk_full_test.sh";
    const std::wstring local = root + L"\\Local";
    const std::wstring dir = local + L"\\MireloCloud\\Quev";
    const std::wstring exe = dir + L"\\MireloNativeUI.exe", version = dir + L"\\version.txt";
    ASSERT_TRUE(wintest::makeDirs(dir));
    const std::string old = "MZ the previous client, small enough to fit";
    ASSERT_TRUE(wintest::writeFile(exe, old));
    ASSERT_TRUE(wintest::writeFile(version, "0.8.155"));

    // Stand-ins for taskkill and explorer record every start.
    const std::wstring tools = wintest::standInTools(wintest::testDir(L"tools"));
    const std::wstring log = wintest::testDir(L"log.txt");
    wintest::DialogReader reader;
    const auto r = wintest::run(wintest::installerPath(), L"--update",
                                {{L"LOCALAPPDATA", local},
                                 {L"PATH", tools + L";" + wintest::envValue(L"PATH")},
                                 {L"QUEV_REPORT_LOG", log}});
    EXPECT_EQ(r.exitCode, 1u);
    const std::string text =
        std::string(texts::kWriteFailed) + ": write " + wintest::narrow(exe) + ": " + systemText(ERROR_DISK_FULL);
    EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{{std::string(texts::kFailureCaption), text}}));
    EXPECT_EQ(readFile(exe), old);
    EXPECT_EQ(readFile(version), "0.8.155");  // the stamp goes back with the image
    EXPECT_FALSE(wintest::fileExists(exe + L".previous"));
    EXPECT_FALSE(wintest::fileExists(version + L".previous"));
    for (const auto& rec : wintest::readRecords(log)) {
        const std::string image = rec.count("image") ? rec.at("image") : "";
        EXPECT_EQ(image.find("explorer.exe"), std::string::npos) << "something was started";
    }
    EXPECT_FALSE(wintest::fileExists(dir + L"\\update-health.txt"));
}

}  // namespace
