// The planted-DLL probe, as installer audits run it: the installer is started
// from a folder (a Downloads folder, say) that also holds DLLs named after the
// ones the installer process and the system code it uses load at run time. A
// first install and a failing run (the dialog path) must take none of them.
// planted_dll_test.sh runs this program with Wine's loader trace on and checks
// the trace as well; here each planted copy tells by a marker file whether it
// was ever loaded.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using namespace wintest;

// The folder the installer is planted in, in the test's own folder; its name,
// quev-planted, is looked for in planted_dll_test.sh too.
std::wstring plantedFolder() { return testDir(L"quev-planted"); }

// What the installer process maps (seen with WINEDEBUG=+loaddll for an install,
// a failing run with its dialog, and the tools it starts), and the usual planting
// names of installer audits.
const wchar_t* const kPlantedNames[] = {
    L"version.dll",
    L"uxtheme.dll",
    L"dwmapi.dll",
    L"cryptbase.dll",
    L"userenv.dll",
    L"profapi.dll",
    L"propsys.dll",
    L"user32.dll",
    L"gdi32.dll",
    L"win32u.dll",
    L"imm32.dll",
    L"advapi32.dll",
    L"sechost.dll",
    L"ucrtbase.dll",
    L"shell32.dll",
    L"shlwapi.dll",
    L"shcore.dll",
    L"ole32.dll",
    L"combase.dll",
    L"oleaut32.dll",
    L"rpcrt4.dll",
    L"comctl32.dll",
    L"setupapi.dll",
    L"zlib1.dll",
    L"winmm.dll",
    L"dbghelp.dll",
    L"secur32.dll",
    L"sspicli.dll",
    L"bcrypt.dll",
    L"msctf.dll",
    L"iphlpapi.dll",
    L"dnsapi.dll",
    L"nsi.dll",
    L"ws2_32.dll",
    L"mpr.dll",
    L"netapi32.dll",
    L"wtsapi32.dll",
    L"apphelp.dll",
    L"textinputframework.dll",
    L"kernel.appcore.dll",
    L"windows.storage.dll",
    L"wldp.dll",
    L"ntmarta.dll",
    L"msimg32.dll",
    L"winspool.drv",
};

std::vector<std::wstring> markers() {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    const quev::UniqueFind h(FindFirstFileW((plantedFolder() + L"\\*.loaded").c_str(), &fd));
    if (!h) return out;
    do out.push_back(fd.cFileName);
    while (FindNextFileW(h.unsafeGet(), &fd));
    return out;
}

// QUEV_PLANTED_CONTROL set (planted_dll_test.sh control): the installer built
// without the narrowed DLL search is planted instead, and the markers are only
// printed, for the script to count as findings.
bool control() { return !envValue(L"QUEV_PLANTED_CONTROL").empty(); }

class PlantedDll : public testing::Test {
protected:
    void SetUp() override {
        freshDir(plantedFolder());
        const std::wstring source =
            control() ? wintest::buildFile(L"planted\\planted-control-setup.exe") : wintest::installerPath();
        ASSERT_TRUE(wintest::copyFile(source, installer));
        for (const wchar_t* name : kPlantedNames)
            ASSERT_TRUE(wintest::copyFile(fixture(L"planted.dll"), plantedFolder() + L"\\" + name))
                << wintest::narrow(name);
        box = wintest::makeSandbox(testDir(L"probe-user"));
    }

    const std::wstring installer = plantedFolder() + L"\\quev-setup.exe";
    wintest::Sandbox box;
};

// Started from the planted folder, which is also its current directory, as when a
// user opens it in Explorer.
TEST_F(PlantedDll, AFirstInstallAndAFailingRunLoadNoneOfThem) {
    {
        wintest::DialogReader dialogs;
        const wintest::RunResult r =
            wintest::run(installer, L"", {{L"LOCALAPPDATA", box.localAppData}}, plantedFolder());
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_TRUE(wintest::fileExists(box.exePath));
        EXPECT_TRUE(dialogs.dialogs().empty());
    }
    {
        wintest::DialogReader dialogs;
        const wintest::RunResult r =
            wintest::run(installer, L"", {{L"LOCALAPPDATA", std::nullopt}}, plantedFolder());
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_EQ(dialogs.dialogs(), (std::vector<wintest::Dialog>{{std::string(texts::kFailureCaption),
                                                                    std::string(texts::kNoLocalAppData)}}));
    }
    for (const std::wstring& m : markers()) std::printf("planted marker: %s\n", wintest::narrow(m).c_str());
    std::fflush(stdout);
    if (!control()) {
        EXPECT_EQ(markers(), std::vector<std::wstring>{});
    }
}

}  // namespace
