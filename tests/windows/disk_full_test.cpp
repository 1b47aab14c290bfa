// Updates on small file systems that disk_full_test.sh mounts and names in
// QUEV_SMALL_DISK and QUEV_TWO_CLIENT_DISK (Unix paths, reached through Wine's
// Z: drive): one whose image write runs out of space, and one that fits only
// because the last update's backups go before the new image is written.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::readFile;
using wintest::systemText;

// The install folder of a LOCALAPPDATA on the small disk that the variable
// names.
struct SmallDisk {
    explicit SmallDisk(const wchar_t* variable)
        : root(wintest::unixPathFrom(variable)),
          local(root + L"\\Local"),
          dir(local + L"\\MireloCloud\\Quev"),
          exe(dir + L"\\MireloNativeUI.exe"),
          version(dir + L"\\version.txt") {}
    std::wstring root, local, dir, exe, version;
};

TEST(DiskFull, AnUpdateWhoseImageDoesNotFitPutsThePreviousClientBack) {
    const SmallDisk disk(L"QUEV_SMALL_DISK");
    ASSERT_FALSE(disk.root.empty()) << "run through disk_full_test.sh";
    const std::wstring &local = disk.local, &dir = disk.dir, &exe = disk.exe, &version = disk.version;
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

// A disk with room for the client in place and the new one, not for a third,
// and an older backup pair from an earlier update in place: the update deletes
// that pair before it writes the new image, so it fits, and ends as any
// confirmed update does.
TEST(DiskFull, AnUpdateWithRoomForTwoClientsDeletesTheOldBackupsFirst) {
    const SmallDisk disk(L"QUEV_TWO_CLIENT_DISK");
    ASSERT_FALSE(disk.root.empty()) << "run through disk_full_test.sh";
    const std::wstring &root = disk.root, &local = disk.local, &dir = disk.dir, &exe = disk.exe,
                       &version = disk.version;
    const std::optional<std::string> image = readFile(wintest::buildFile(L"clients\\sample-client.exe"));
    ASSERT_TRUE(image);
    // The client in place and the older one kept by the update before: the
    // image's size, other bytes.
    std::string previous = *image, older = *image;
    previous.back() ^= 1;
    older.back() ^= 2;
    ASSERT_TRUE(wintest::makeDirs(dir));
    ASSERT_TRUE(wintest::writeFile(exe, previous));
    ASSERT_TRUE(wintest::writeFile(version, "0.8.155"));
    ASSERT_TRUE(wintest::writeFile(exe + L".previous", older));
    ASSERT_TRUE(wintest::writeFile(version + L".previous", "0.8.154"));
    ULARGE_INTEGER free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(root.c_str(), &free, nullptr, nullptr));
    ASSERT_LT(free.QuadPart, image->size()) << "the new image would fit beside the older backup";
    ASSERT_GT(free.QuadPart + older.size(), image->size() + 64 * 1024) << "no room for the new image at all";

    wintest::DialogReader reader;
    const auto r = wintest::run(wintest::installerPath(), L"--update", {{L"LOCALAPPDATA", local}});
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(reader.dialogs().empty());
    EXPECT_TRUE(readFile(exe) == image) << "not the new client";
    EXPECT_EQ(readFile(version), "0.8.156");
    EXPECT_TRUE(readFile(exe + L".previous") == previous) << "not the previous client";
    EXPECT_EQ(readFile(version + L".previous"), "0.8.155");

    // The client it started runs from this disk: it is ended, by its id.
    const quev::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snapshot.unsafeGet(), &e); more; more = Process32NextW(snapshot.unsafeGet(), &e)) {
        const quev::UniqueHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID));
        wchar_t path[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (p && QueryFullProcessImageNameW(p.unsafeGet(), 0, path, &size) && _wcsicmp(path, exe.c_str()) == 0)
            TerminateProcess(p.unsafeGet(), 0);
    }
}

}  // namespace
