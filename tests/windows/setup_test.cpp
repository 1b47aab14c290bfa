// The installer program itself, run under Wine as a user would run it.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using namespace wintest;

const std::string kCaption(quev::texts::kFailureCaption);

// A value that is no full path, or one UTF-8 cannot carry, counts as unset.
TEST(SetupOnWindows, UnusableLocalAppDataFailsBeforeTouchingAnything) {
    struct Case {
        const char* what;
        std::optional<std::wstring> value;
    } cases[] = {{"unset", std::nullopt},
                 {"empty", L""},
                 {"relative", L"AppData\\Local"},
                 {"relative to the current directory of a drive", L"C:AppData"},
                 {"rooted on the current drive", L"\\t\\Local"},
                 {"separators only", L"\\"},
                 {"a lone surrogate", std::wstring(L"C:\\t\\L") + wchar_t(0xD800) + L"x"},
                 {"a device path", L"\\\\.\\C:\\t\\Local"},
                 {"an element ending in a dot", L"C:\\t\\Local."}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring dir = freshDir(testDir(std::to_wstring(row++)));
        const std::wstring bin = standInTools(dir + L"\\bin");
        const std::wstring cwd = freshDir(dir + L"\\cwd");
        const std::wstring log = dir + L"\\log.txt";
        const std::wstring usual = envValue(L"LOCALAPPDATA") + L"\\MireloCloud";
        ASSERT_FALSE(wintest::dirExists(usual));

        wintest::DialogReader reader;
        const wintest::RunResult r = wintest::run(
            wintest::installerPath(), L"",
            {{L"LOCALAPPDATA", c.value}, {L"PATH", bin + L";" + envValue(L"PATH")}, {L"QUEV_REPORT_LOG", log}},
            cwd);
        ASSERT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_EQ(reader.dialogs(),
                  (std::vector<wintest::Dialog>{{kCaption, std::string(texts::kNoLocalAppData)}}));
        EXPECT_TRUE(wintest::readRecords(log).empty()) << "a child process was started";
        EXPECT_FALSE(wintest::fileExists(log)) << "a child process was started";
        if (c.value && !c.value->empty()) {
            std::wstring asUtf8Names = *c.value;  // what a lone surrogate would have become
            for (wchar_t& ch : asUtf8Names)
                if (ch >= 0xD800 && ch <= 0xDFFF) ch = 0xFFFD;
            EXPECT_FALSE(wintest::dirExists(asUtf8Names + L"\\MireloCloud"));
        }
        EXPECT_TRUE(wintest::isEmptyDir(cwd));
        EXPECT_FALSE(wintest::dirExists(usual));
    }
}

// The install folder cannot be made when a file stands in its place or in the
// place of its parent; the first folder that could not be made is named.
TEST(SetupOnWindows, AFileInThePlaceOfTheInstallFolderFailsWithTheMkdirError) {
    const wchar_t* blocked[] = {L"\\MireloCloud", L"\\MireloCloud\\Quev"};
    int row = 0;
    for (const wchar_t* where : blocked) {
        SCOPED_TRACE(narrow(where));
        const std::wstring dir = freshDir(testDir(std::to_wstring(row++)));
        const wintest::Sandbox box = wintest::makeSandbox(dir + L"\\profile");
        if (std::wstring(where) == L"\\MireloCloud\\Quev") wintest::makeDirs(box.localAppData + L"\\MireloCloud");
        ASSERT_TRUE(wintest::writeFile(box.localAppData + where, "not a folder"));
        const std::wstring bin = standInTools(dir + L"\\bin");
        const std::wstring log = dir + L"\\log.txt";

        wintest::DialogReader reader;
        const wintest::RunResult r = wintest::run(wintest::installerPath(), L"",
                                                  {{L"LOCALAPPDATA", box.localAppData},
                                                   {L"PATH", bin + L";" + envValue(L"PATH")},
                                                   {L"QUEV_REPORT_LOG", log}});
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode, 1u);
        const std::string text = std::string(texts::kMakeDirFailed) + ": mkdir " + narrow(box.installDir) + ": " +
                                 systemText(ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{{kCaption, text}}));
        EXPECT_TRUE(wintest::readRecords(log).empty()) << "a child process was started";
        EXPECT_FALSE(wintest::fileExists(log)) << "a child process was started";
        EXPECT_EQ(wintest::readFile(box.localAppData + where), "not a folder");
    }
}

TEST(SetupOnWindows, AnExistingInstallFolderWithNoLaunchSucceedsWithoutADialog) {
    const wintest::Sandbox box = wintest::makeSandbox(freshDir(testDir()) + L"\\profile");
    ASSERT_TRUE(wintest::makeDirs(box.installDir));

    wintest::DialogReader reader;
    const wintest::RunResult r =
        wintest::run(wintest::installerPath(), L"--no-launch", {{L"LOCALAPPDATA", box.localAppData}});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(reader.dialogs().empty());
    EXPECT_TRUE(wintest::fileExists(box.exePath));
}

// Waits until the file exists (at most a minute).
bool appears(const std::wstring& path) {
    for (int i = 0; i < 1200 && !wintest::fileExists(path); ++i) Sleep(50);
    return wintest::fileExists(path);
}

// While the installer runs (here: waits for its stand-in taskkill), its file can
// be neither renamed, replaced nor opened for writing from Windows; and when the
// file under its name is swapped from the Unix side, which ignores Windows'
// sharing, the client installed is still the one the installer checked and carries.
TEST(SetupOnWindows, TheRunningInstallersFileIsHeldAndTheClientComesFromIt) {
    const std::wstring dir = freshDir(testDir());  // ASCII: its Unix path needs no conversion
    const std::wstring installer = dir + L"\\quev-setup.exe";
    ASSERT_TRUE(wintest::copyFile(wintest::installerPath(), installer));
    const std::string carried = readFile(installer).value_or("");
    ASSERT_GT(carried.size(), 1000u);
    // Another installer that passes every check: the last byte of its image differs.
    std::string other = carried;
    other.back() = char(other.back() ^ 0x5A);
    ASSERT_TRUE(wintest::writeFile(dir + L"\\other.exe", other));

    const wintest::Sandbox box = wintest::makeSandbox(dir + L"\\profile");
    const std::wstring tools = standInTools(dir + L"\\tools");
    ASSERT_TRUE(wintest::copyFile(fixture(L"gate.exe"), tools + L"\\taskkill.exe"));
    wintest::Child setup = wintest::start(installer, L"--no-launch",
                                          {{L"LOCALAPPDATA", box.localAppData},
                                           {L"PATH", tools + L";" + envValue(L"PATH")},
                                           {L"QUEV_GATE", dir + L"\\gate"},
                                           {L"QUEV_REPORT_LOG", dir + L"\\log.txt"}});
    ASSERT_TRUE(setup);
    ASSERT_TRUE(appears(dir + L"\\gate.waiting")) << "the installer never reached taskkill";

    EXPECT_FALSE(MoveFileExW(installer.c_str(), (installer + L".aside").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << "renamed aside";
    EXPECT_FALSE(MoveFileExW((dir + L"\\other.exe").c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING))
        << "replaced";
    const quev::UniqueFile writer(CreateFileW(installer.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(writer) << "opened for writing";
    EXPECT_EQ(readFile(installer), carried);

    ASSERT_TRUE(unixShell(dir, "mv quev-setup.exe aside.exe && cp other.exe quev-setup.exe && touch swapped"));
    ASSERT_TRUE(appears(dir + L"\\swapped"));
    ASSERT_TRUE(wintest::writeFile(dir + L"\\gate.open", ""));
    ASSERT_TRUE(setup.endsWithin(60000));
    EXPECT_EQ(setup.exitCode(), 0u);
    const std::string image = readFile(wintest::buildFile(L"clients\\sample-client.exe")).value_or("?");
    EXPECT_EQ(readFile(box.exePath), image) << "the client is not the one the installer carried";
}

// Nothing the installer started for itself outlives it: neither a program that a
// stand-in taskkill or PowerShell left running, nor a stand-in that hangs when the
// installer is ended from outside (a log-off, the task manager) while it waits.
TEST(SetupOnWindows, NoChildOfTheInstallerOutlivesIt) {
    const std::wstring dir = freshDir(testDir());
    const wintest::Sandbox box = wintest::makeSandbox(dir + L"\\profile");
    {
        SCOPED_TRACE("a grandchild left running by taskkill and PowerShell");
        const std::wstring bin = freshDir(dir + L"\\spawning");
        for (const wchar_t* tool : {L"taskkill.exe", L"powershell.exe"})
            ASSERT_TRUE(wintest::copyFile(fixture(L"spawner.exe"), bin + L"\\" + tool));
        ASSERT_TRUE(wintest::copyFile(fixture(L"idle.exe"), bin + L"\\grandchild.exe"));
        const wintest::RunResult r = wintest::run(wintest::installerPath(), L"--no-launch",
                                                  {{L"LOCALAPPDATA", box.localAppData},
                                                   {L"PATH", bin + L";" + envValue(L"PATH")},
                                                   {L"QUEV_SPAWN", bin + L"\\grandchild.exe"}});
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_TRUE(goneWithin(bin, 5000)) << "a grandchild outlived the installer";
    }
    {
        SCOPED_TRACE("a hung taskkill when the installer is ended");
        const std::wstring bin = freshDir(dir + L"\\hung");
        ASSERT_TRUE(wintest::copyFile(fixture(L"gate.exe"), bin + L"\\taskkill.exe"));
        wintest::Child setup = wintest::start(wintest::installerPath(), L"--no-launch",
                                              {{L"LOCALAPPDATA", box.localAppData},
                                               {L"PATH", bin + L";" + envValue(L"PATH")},
                                               {L"QUEV_GATE", dir + L"\\gate"}});
        ASSERT_TRUE(setup);
        ASSERT_TRUE(appears(dir + L"\\gate.waiting"));
        setup.end(1);
        EXPECT_TRUE(goneWithin(bin, 5000)) << "taskkill outlived the installer";
    }
}

// The folders the installer creates get a protected DACL that gives full control
// to the user, SYSTEM and the Administrators only; a folder that was there
// already keeps its own.
TEST(SetupOnWindows, TheFoldersTheInstallerCreatesArePrivate) {
    const wintest::Sandbox box = wintest::makeSandbox(freshDir(testDir()) + L"\\profile");
    ASSERT_TRUE(wintest::makeDirs(box.localAppData));
    const std::string before = wintest::daclOf(box.localAppData);

    const wintest::RunResult r =
        wintest::run(wintest::installerPath(), L"--no-launch", {{L"LOCALAPPDATA", box.localAppData}});
    ASSERT_EQ(r.exitCode, 0u);

    for (const std::wstring& created : {box.localAppData + L"\\MireloCloud", box.installDir})
        wintest::expectPrivateFolder(created);
    EXPECT_NE(before.find(";;;WD)"), std::string::npos)
        << "the existing folder shows no access of others: " << before;
    EXPECT_EQ(wintest::daclOf(box.localAppData), before) << "an existing folder was changed";
}

}  // namespace
