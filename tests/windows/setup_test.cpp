// The installer program itself, run under Wine as a user would run it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "pe_headers.h"
#include "wintest.h"

namespace {

using namespace wintest;

const std::string kCaption = "Mirelo数据台 QUEV 安装失败";

// A value that is no full path, or one UTF-8 cannot carry, counts as unset.
TEST(Setup, UnusableLocalAppDataFailsBeforeTouchingAnything) {
    struct Case {
        const char* what;
        std::optional<std::wstring> value;
    } cases[] = {{"unset", std::nullopt},
                 {"empty", L""},
                 {"relative", L"AppData\\Local"},
                 {"relative to the current directory of a drive", L"C:AppData"},
                 {"rooted on the current drive", L"\\t\\Local"},
                 {"separators only", L"\\"},
                 {"a lone surrogate", std::wstring(L"C:\\t\\L") + wchar_t(0xD800) + L"x"}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring dir = freshDir(testDir() + L"\\" + std::to_wstring(row++));
        const std::wstring bin = standInTools(dir + L"\\bin");
        const std::wstring cwd = freshDir(dir + L"\\cwd");
        const std::wstring log = dir + L"\\log.txt";
        const std::wstring usual = envValue(L"LOCALAPPDATA") + L"\\MireloCloud";
        ASSERT_FALSE(wintest::dirExists(usual));

        wintest::DialogReader reader;
        const wintest::RunResult r = wintest::run(wintest::installerPath(), L"",
                                                  {{L"LOCALAPPDATA", c.value},
                                                   {L"PATH", bin + L";" + envValue(L"PATH")},
                                                   {L"QUEV_REPORT_LOG", log}},
                                                  cwd);
        ASSERT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{{kCaption, "LOCALAPPDATA 未设置"}}));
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
TEST(Setup, AFileInThePlaceOfTheInstallFolderFailsWithTheMkdirError) {
    const wchar_t* blocked[] = {L"\\MireloCloud", L"\\MireloCloud\\Quev"};
    int row = 0;
    for (const wchar_t* where : blocked) {
        SCOPED_TRACE(narrow(where));
        const std::wstring dir = freshDir(testDir() + L"\\" + std::to_wstring(row++));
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
        const std::string text =
            "创建安装目录失败: mkdir " + narrow(box.installDir) + ": " + systemText(ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{{kCaption, text}}));
        EXPECT_TRUE(wintest::readRecords(log).empty()) << "a child process was started";
        EXPECT_FALSE(wintest::fileExists(log)) << "a child process was started";
        EXPECT_EQ(wintest::readFile(box.localAppData + where), "not a folder");
    }
}

TEST(Setup, AnExistingInstallFolderWithNoLaunchSucceedsWithoutADialog) {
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

// The executable is a 64-bit GUI program with no resources at all (no icon,
// version record or manifest).
TEST(Setup, InstallerIsAPe32PlusX64GuiProgramWithoutResources) {
    const std::optional<std::string> image = wintest::readFile(wintest::installerPath());
    ASSERT_TRUE(image);
    const std::string& f = *image;
    ASSERT_GT(f.size(), 0x200u);
    ASSERT_EQ(f.substr(0, 2), "MZ");
    const std::optional<pe::Image> headers = pe::read(f);
    ASSERT_TRUE(headers) << "no PE signature";
    ASSERT_LT(headers->signature + 24 + 240, f.size());
    EXPECT_EQ(headers->machine, pe::kMachineAmd64);
    EXPECT_EQ(headers->magic, pe::kPe32Plus);
    EXPECT_EQ(headers->subsystem, pe::kSubsystemWindowsGui);
    ASSERT_GT(headers->directoryCount, pe::kResourceDirectory);
    EXPECT_EQ(headers->directory(pe::kResourceDirectory).rva, 0u);
    EXPECT_EQ(headers->directory(pe::kResourceDirectory).size, 0u);
    ASSERT_LE(headers->sectionTable + 40 * headers->sections.size(), f.size());
    for (size_t i = 0; i < headers->sections.size(); ++i)
        EXPECT_NE(headers->sections[i].name.substr(0, 5), ".rsrc") << "section " << i;
}

}  // namespace
