// The installer's shortcuts under Wine: the real quev-setup.exe with a stand-in
// powershell.exe (which saves the link through WScript.Shell and logs each run,
// or fails in one of the ways PowerShell fails in the field) first in its PATH;
// the links are read back through IShellLinkW. Whatever PowerShell did, both
// links must end up right: the installer reads each back and writes it itself
// when it is not.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "com.h"
#include "shortcut_oracle.h"
#include "shortcuts.h"
#include "windows_system.h"
#include "wintest.h"

namespace {

using pstest::expectedShortcutScript;
using wintest::fileExists;
using wintest::Link;
using wintest::narrow;
using wintest::readLink;
using wintest::widen;

// The stand-in's folder and its log, in the running test's own folder.
std::wstring toolDir() { return wintest::testDir(L"tools"); }
std::wstring powerShellLog() { return wintest::testDir(L"powershell.log"); }
const std::string kLinkName = "Mirelo\u6570\u636e\u53f0.lnk";
const std::string kCommandPrefix = "powershell -NoProfile -ExecutionPolicy Bypass -EncodedCommand ";

struct PowerShellRun {
    std::string cmdline;
    std::string script;
    std::string result;
};

// The stand-in's log: three lines per run.
std::vector<PowerShellRun> powerShellRuns() {
    std::vector<PowerShellRun> runs;
    const std::string log = wintest::readFile(powerShellLog()).value_or("");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(log.substr(at, nl - at));
    auto field = [](const std::string& line, const std::string& name) {
        EXPECT_EQ(line.rfind(name + " ", 0), 0u) << line;
        return line.substr(std::min(line.size(), name.size() + 1));
    };
    EXPECT_EQ(lines.size() % 3, 0u);
    for (size_t i = 0; i + 2 < lines.size(); i += 3)
        runs.push_back({field(lines[i], "cmdline"), field(lines[i + 1], "script"), field(lines[i + 2], "result")});
    return runs;
}

class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com_.hr));
        ASSERT_TRUE(wintest::makeDirs(toolDir()));
        ASSERT_TRUE(wintest::copyFile(standIn(), toolDir() + L"\\powershell.exe"));
    }
    static std::wstring standIn() { return wintest::buildFile(L"tests-bin\\stand-ins\\powershell.exe"); }

    // The installer with --no-launch, the stand-in first in PATH unless told
    // otherwise, behaving as `mode` says (empty: it saves the link as asked).
    static wintest::RunResult install(const wintest::Sandbox& box, const std::wstring& path = L"",
                                      const std::wstring& cwd = L"", const std::wstring& mode = L"",
                                      const std::wstring& installer = wintest::installerPath()) {
        return wintest::run(installer, L"--no-launch",
                            {{L"LOCALAPPDATA", box.localAppData},
                             {L"PATH", path.empty() ? toolDir() + L";" + defaultPath() : path},
                             {L"QUEV_POWERSHELL_LOG", powerShellLog()},
                             {L"QUEV_POWERSHELL_MODE", mode.empty() ? std::nullopt : std::optional(mode)}},
                            cwd);
    }

    static std::wstring defaultPath() { return wintest::envValue(L"PATH"); }

    static void expectLinkTo(const std::wstring& linkPath, const wintest::Sandbox& box, bool checkTarget = true) {
        SCOPED_TRACE(narrow(linkPath));
        const Link link = readLink(linkPath);
        ASSERT_TRUE(link.loaded);
        // Wine keeps the raw path in the ANSI code page: a target outside it is
        // only whole in the item ID list.
        EXPECT_TRUE(link.target == box.exePath || link.targetIdList == box.exePath)
            << narrow(link.target) << " / " << narrow(link.targetIdList);
        if (checkTarget) {
            EXPECT_EQ(link.target, box.exePath);
            EXPECT_EQ(link.targetIdList, box.exePath);
        }
        EXPECT_EQ(link.workDir, box.installDir);
        EXPECT_EQ(link.iconPath, box.exePath);
        EXPECT_EQ(link.iconIndex, 0);
    }

    // The install went through and PowerShell never ran: both links are the
    // installer's own.
    static void expectInstalledWithoutPowerShell(const wintest::Sandbox& box, const wintest::RunResult& r) {
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_TRUE(fileExists(box.exePath));
        for (const auto& link : box.links) expectLinkTo(link, box);
        EXPECT_TRUE(powerShellRuns().empty());
    }

    wintest::ComApartment com_;
};

TEST_F(Shortcuts, BothShortcutsPointAtTheInstalledClient) {
    const auto box = wintest::makeSandbox(wintest::testDir(L"alice"));
    const auto r = install(box);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u);
    for (const auto& link : box.links) expectLinkTo(link, box);

    // Desktop first, then the Start menu, each with the five arguments unquoted.
    const std::string exe = narrow(box.exePath), dir = narrow(box.installDir);
    const auto runs = powerShellRuns();
    ASSERT_EQ(runs.size(), box.links.size());
    for (size_t i = 0; i < box.links.size(); ++i)
        EXPECT_EQ(runs[i].script, expectedShortcutScript(narrow(box.links[i]), exe, dir));
    for (const auto& run : runs) {
        EXPECT_EQ(run.result, "saved");
        EXPECT_EQ(run.cmdline.rfind(kCommandPrefix, 0), 0u) << run.cmdline;
        EXPECT_EQ(run.cmdline.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
                                                kCommandPrefix.size()),
                  std::string::npos)
            << run.cmdline;
    }
}

TEST_F(Shortcuts, UserFoldersWithQuotesAndChineseCharacters) {
    const struct {
        std::string user;
        std::string quoted;  // as it must stand inside the script
        bool asciiTarget;    // Wine keeps the target only in the ANSI code page
    } cases[] = {
        {"O'Neil", "O''Neil", true},
        {"Zo\u2019e", "Zo\u2019\u2019e", false},
        {"\u5F20\u4F1F", "\u5F20\u4F1F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        DeleteFileW(powerShellLog().c_str());
        const auto box = wintest::makeSandbox(wintest::testDir(widen(c.user)));
        const auto r = install(box);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode, 0u);
        for (const auto& link : box.links) EXPECT_TRUE(fileExists(link)) << narrow(link);

        const std::string profile = narrow(wintest::testDir()) + "\\" + c.quoted;
        const std::string dir = profile + "\\AppData\\Local\\MireloCloud\\Quev";
        const std::string exe = dir + "\\MireloNativeUI.exe";
        const auto runs = powerShellRuns();
        ASSERT_EQ(runs.size(), box.links.size());
        EXPECT_EQ(runs[0].script, expectedShortcutScript(profile + "\\Desktop\\" + kLinkName, exe, dir));
        EXPECT_EQ(
            runs[1].script,
            expectedShortcutScript(
                profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\" + kLinkName, exe, dir));
        for (const auto& run : runs) EXPECT_EQ(run.result, "saved");
        for (const auto& link : box.links) expectLinkTo(link, box, c.asciiTarget);
    }
}

// Neither PowerShell nor the installer creates a missing Desktop: no desktop
// link, and every other link (the Start menu's) all the same, whether PowerShell
// wrote it or the installer did after a PowerShell that writes nothing.
TEST_F(Shortcuts, MissingDesktopFolderStillGivesTheStartMenuShortcut) {
    const struct {
        const wchar_t* mode;
        const char* result;  // of every run
    } cases[] = {{L"", "saved"}, {L"stub", "stub"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.mode));
        DeleteFileW(powerShellLog().c_str());
        const auto box =
            wintest::makeSandbox(wintest::testDir(L"nodesk" + std::wstring(c.mode)), /*withDesktop=*/false);
        const auto r = install(box, L"", L"", c.mode);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_FALSE(wintest::dirExists(box.profile + L"\\Desktop"));
        EXPECT_FALSE(fileExists(box.desktopLink()));
        for (size_t i = 1; i < box.links.size(); ++i) expectLinkTo(box.links[i], box);
        const auto runs = powerShellRuns();
        ASSERT_EQ(runs.size(), box.links.size());
        // The desktop's run comes first.
        if (*c.mode)
            EXPECT_EQ(runs[0].result, c.result);
        else
            EXPECT_NE(runs[0].result, "saved");
        for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].result, c.result);
    }
}

// PowerShell as it behaves on real machines: each run fails in its own way (or
// writes a link to something else), the install succeeds, and both links are
// right afterwards, written by the installer.
TEST_F(Shortcuts, APowerShellThatFailsLeavesBothLinksToTheInstaller) {
    const struct {
        const wchar_t* mode;
        const char* result;  // the stand-in's record of each run
    } cases[] = {
        {L"stub", "stub"},                         // exits 0, writes nothing (Wine's own)
        {L"ansi1252", "refused-ansi"},             // the Chinese link name is outside code page 1252
        {L"constrained", "constrained-language"},  // no COM object under Constrained Language Mode
        {L"stale", "saved-stale"},                 // a link to another program
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.mode));
        DeleteFileW(powerShellLog().c_str());
        const auto box = wintest::makeSandbox(wintest::testDir(c.mode));
        const auto r = install(box, L"", L"", c.mode);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode, 0u);
        const auto runs = powerShellRuns();
        ASSERT_EQ(runs.size(), box.links.size());
        for (size_t i = 0; i < box.links.size(); ++i)
            EXPECT_EQ(runs[i].script,
                      expectedShortcutScript(narrow(box.links[i]), narrow(box.exePath), narrow(box.installDir)));
        for (const auto& run : runs) EXPECT_EQ(run.result, c.result);
        for (const auto& link : box.links) expectLinkTo(link, box);
    }
}

// A PowerShell that never exits is ended at the wait's bound (the short one,
// QUEV_TEST_CHILD_EXIT_BOUND_MS, in this test build of the installer), once for
// each link; then the installer writes both.
TEST_F(Shortcuts, APowerShellThatHangsIsEndedAndTheInstallerWritesBothLinks) {
    const auto box = wintest::makeSandbox(wintest::testDir(L"hang"));
    const auto r =
        install(box, L"", L"", L"hang", wintest::buildFile(L"short-wait\\shortcut-short-wait-setup.exe"));
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_GE(r.elapsed,
              std::chrono::milliseconds(QUEV_TEST_CHILD_EXIT_BOUND_MS * static_cast<long long>(box.links.size())));
    const auto runs = powerShellRuns();
    ASSERT_EQ(runs.size(), box.links.size());
    for (const auto& run : runs) EXPECT_EQ(run.result, "hang");
    EXPECT_TRUE(wintest::goneWithin(toolDir(), 5000));
    for (const auto& link : box.links) expectLinkTo(link, box);
}

TEST_F(Shortcuts, NoPowerShellFoundTheInstallerWritesBothLinks) {
    // Neither the stand-in nor Wine's own stub is on this PATH.
    const auto box = wintest::makeSandbox(wintest::testDir(L"nops"));
    const std::wstring sys = wintest::systemDir();
    expectInstalledWithoutPowerShell(box, install(box, sys + L";" + sys.substr(0, sys.rfind(L'\\'))));
}

TEST_F(Shortcuts, DifferentPowerShellInTheCurrentDirectoryIsNotRunAndTheInstallerWritesBothLinks) {
    // Another copy in the current directory: the lookup refuses both, so neither
    // the one there nor the one first in PATH runs (each would log its run).
    const std::wstring cwd = wintest::testDir(L"cwd");
    ASSERT_TRUE(wintest::makeDirs(cwd));
    ASSERT_TRUE(wintest::copyFile(standIn(), cwd + L"\\powershell.exe"));
    const auto box = wintest::makeSandbox(wintest::testDir(L"profile"));
    expectInstalledWithoutPowerShell(box, install(box, L"", cwd));
}

TEST_F(Shortcuts, SecondRunSavesBothShortcutsAgain) {
    const auto box = wintest::makeSandbox(wintest::testDir(L"twice"));
    ASSERT_EQ(install(box).exitCode, 0u);
    // Spoil every link: only a fresh save makes them readable again.
    for (const auto& link : box.links) ASSERT_TRUE(wintest::writeFile(link, "stale"));
    ASSERT_FALSE(readLink(box.desktopLink()).loaded);

    const auto r = install(box);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u);
    for (const auto& link : box.links) expectLinkTo(link, box);
    const auto runs = powerShellRuns();
    // Each run of the second install writes the link its run of the first did.
    const size_t n = box.links.size();
    ASSERT_EQ(runs.size(), 2 * n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[n + i].script, runs[i].script);
    for (const auto& run : runs) EXPECT_EQ(run.result, "saved");
}

TEST_F(Shortcuts, EmptyLinkPathRunsNoPowerShell) {
    // createShortcut in this process: its child gets this environment.
    SetEnvironmentVariableW(L"PATH", (toolDir() + L";" + defaultPath()).c_str());
    SetEnvironmentVariableW(L"QUEV_POWERSHELL_LOG", powerShellLog().c_str());
    const std::wstring dir = wintest::testDir();
    ASSERT_TRUE(wintest::makeDirs(dir + L"\\links"));
    const std::string exe = narrow(dir + L"\\a.exe");
    quev::WindowsSystem sys(quev::kChildExitBoundMs, quev::kInstallLockWaitMs);
    sys.createShortcut(exe, narrow(dir), "");
    EXPECT_TRUE(powerShellRuns().empty());
    sys.createShortcut(exe, narrow(dir), narrow(dir + L"\\links\\a.lnk"));
    EXPECT_EQ(powerShellRuns().size(), 1u);
    EXPECT_EQ(readLink(dir + L"\\links\\a.lnk").target, dir + L"\\a.exe");
}

// The desktop link a hard link to another file: the installer's own link writer
// (the one that writes under plain Wine, with no PowerShell found) gives the
// link's name a new file rather than write through it, so the other file keeps
// its bytes and the desktop gets the installer's link.
TEST_F(Shortcuts, ADesktopLinkThatIsAHardLinkIsReplacedNotWrittenThrough) {
    const auto box = wintest::makeSandbox(wintest::testDir(L"hard"));
    const std::wstring other = wintest::testDir(L"other.txt");
    ASSERT_TRUE(wintest::writeFile(other, "not a shortcut"));
    ASSERT_TRUE(CreateHardLinkW(box.desktopLink().c_str(), other.c_str(), nullptr)) << GetLastError();
    ASSERT_EQ(wintest::content(box.desktopLink()), "not a shortcut");
    const std::wstring sys = wintest::systemDir();
    expectInstalledWithoutPowerShell(box, install(box, sys + L";" + sys.substr(0, sys.rfind(L'\\'))));
    EXPECT_EQ(wintest::content(other), "not a shortcut");
}

// The link writer itself, in this process: a missing or unloadable file reads
// as nothing; a written link reads back as asked, a Chinese target through its
// item ID list; a link into a missing folder is not saved and the folder not made.
TEST_F(Shortcuts, TheLinkWriterReadsBackWhatItWrites) {
    const std::wstring dir = wintest::testDir(L"\u6570\u636e");
    ASSERT_TRUE(wintest::makeDirs(dir));
    const std::wstring target = dir + L"\\a.exe";
    ASSERT_TRUE(wintest::copyFile(standIn(), target));
    ASSERT_TRUE(wintest::writeFile(dir + L"\\garbage.lnk", "not a link"));
    const std::string t = narrow(target), w = narrow(dir), link = narrow(dir + L"\\a.lnk");

    quev::WindowsSystem sys(quev::kChildExitBoundMs, quev::kInstallLockWaitMs);
    EXPECT_FALSE(sys.readShortcut(link)) << "read before the writer started";
    ASSERT_TRUE(sys.beginLinks());
    EXPECT_FALSE(sys.readShortcut(narrow(dir + L"\\none.lnk")));
    EXPECT_FALSE(sys.readShortcut(narrow(dir + L"\\garbage.lnk")));

    sys.writeShortcut(t, w, link);
    const auto back = sys.readShortcut(link);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->targetIdList, t);
    EXPECT_EQ(back->workDir, w);
    EXPECT_EQ(back->iconPath, t);
    EXPECT_EQ(back->iconIndex, 0);
    EXPECT_TRUE(quev::isWanted(back, t, w));
    // The test's own reader sees the same link.
    const Link own = readLink(widen(link));
    ASSERT_TRUE(own.loaded);
    EXPECT_EQ(own.targetIdList, target);
    EXPECT_EQ(own.workDir, dir);

    sys.writeShortcut(t, w, narrow(dir + L"\\missing\\a.lnk"));
    EXPECT_FALSE(wintest::dirExists(dir + L"\\missing"));
    sys.endLinks();
    EXPECT_FALSE(sys.readShortcut(link)) << "read after the writer ended";
}

}  // namespace
