// stop and launchViaShell under Wine, with the real system tools and with the
// reporter fixture standing in for them.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "system.h"
#include "windows_system.h"
#include "wintest.h"

namespace {

using namespace wintest;

// The real system, with the installer's bound on waiting for a child.
quev::WindowsSystem sys(quev::kChildExitBoundMs, quev::kInstallLockWaitMs);

// launchViaShell where it is expected to start explorer. Under a heavily loaded
// Wine a process creation now and then fails for a moment (see wintest::start);
// a false answer is then tried again, twice at most, with the error printed. A
// false answer starts nothing, so what the stand-ins record stays the same.
bool launchesViaShell(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        if (sys.launchViaShell(path)) return true;
        const DWORD error = GetLastError();
        std::fprintf(stderr, "launchViaShell: %s: false (error %lu) at try %d\n", path.c_str(),
                     static_cast<unsigned long>(error), attempt);
        if (attempt == 3) return false;
        Sleep(500);
    }
}

// A copy of the idle fixture, started under the image name.
Child startIdle(const std::wstring& exe) {
    if (!copyFile(fixture(L"idle.exe"), exe)) return {};
    return start(exe);
}

TEST(Stop, ImageNotRunningReturnsAfterThePause) {
    const auto t0 = std::chrono::steady_clock::now();
    quev::stop(sys, "quev-nothing-runs-under-this-name.exe");
    EXPECT_GE(msSince(t0), quev::kStopPauseMs);
}

TEST(Stop, EndsEveryProcessOfThatImageNameAndNoOther) {
    const std::wstring dir = freshDir(testDir());
    const std::wstring name = L"quev-idle-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    Child first = startIdle(dir + L"\\" + name);
    Child second = startIdle(freshDir(dir + L"\\other folder") + L"\\" + name);
    Child bystander = startIdle(dir + L"\\quev-bystander-" + std::to_wstring(GetCurrentProcessId()) + L".exe");
    ASSERT_TRUE(first && second && bystander);
    Sleep(300);  // let both reach their main loop, as a client would have

    quev::stop(sys, narrow(name));

    EXPECT_TRUE(first.endsWithin(10000));
    EXPECT_TRUE(second.endsWithin(10000));
    EXPECT_FALSE(bystander.endsWithin(0));
}

TEST(Stop, RunsTaskkillHiddenWithTheImageNameUnquoted) {
    const std::wstring dir = freshDir(testDir());
    const StandIns tools(dir);
    // The child gets SYSTEMROOT back even when the installer's environment lacks it.
    ScopedEnv noRoot(L"SYSTEMROOT", std::nullopt);

    // An inheritable handle of ours that the child must not receive.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    quev::UniqueFile leak(CreateFileW((dir + L"\\must-not-leak.txt").c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(leak);
    ScopedEnv probe(L"QUEV_REPORT_PROBE_HANDLE", std::to_wstring(reinterpret_cast<uintptr_t>(leak.unsafeGet())));

    const auto t0 = std::chrono::steady_clock::now();
    quev::stop(sys, "Z.exe");
    const long long elapsed = msSince(t0);
    leak.reset();

    // stop waited for taskkill: the record is there as soon as it returns.
    const std::vector<Record> records = tools.log.records();
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    EXPECT_EQ(r.at("cmdline"), "taskkill.exe /F /IM Z.exe");
    EXPECT_EQ(r.at("image"), narrow(tools.bin + L"\\taskkill.exe"));
    // Started in the system folder, not in ours: a DLL it loads by name is never
    // looked for where the installer was started.
    EXPECT_EQ(lower(r.at("cwd")), lower(narrow(systemDir())));
    EXPECT_EQ(r.at("systemroot"), "yes");
    for (const char* h : {"stdin", "stdout", "stderr"}) EXPECT_TRUE(isNulDevice(r.at(h))) << h << "=" << r.at(h);
    EXPECT_EQ(r.at("probe").find("must-not-leak"), std::string::npos) << r.at("probe");
    EXPECT_GE(elapsed, quev::kStopPauseMs);
}

TEST(LaunchViaShell, StartsTheProgramInAChineseFolderWithABlankThroughExplorer) {
    const std::wstring dir = freshDir(testDir());
    const StandIns tools(dir);
    const std::wstring client = freshDir(dir + L"\\\u5BA2\u6237 \u7AEF") + L"\\client.exe";
    ASSERT_TRUE(copyFile(fixture(L"reporter.exe"), client));
    // The stand-in explorer records its start, then has the system's explorer open the path.
    ScopedEnv forward(L"QUEV_REPORT_FORWARD", L"1");

    ASSERT_TRUE(launchesViaShell(narrow(client)));

    const std::vector<Record> records = tools.log.waitFor(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("cmdline"), narrow(L"explorer.exe \"" + client + L"\""));
    EXPECT_EQ(records[0].at("image"), narrow(tools.bin + L"\\explorer.exe"));
    for (const char* h : {"stdin", "stdout", "stderr"}) EXPECT_TRUE(isNulDevice(records[0].at(h))) << h;
    EXPECT_EQ(records[1].at("image"), narrow(client));
    // explorer, and through it the client, keep the installer's current directory.
    EXPECT_EQ(records[0].at("cwd"), narrow(currentDirectory()));
    EXPECT_EQ(records[1].at("cwd"), narrow(currentDirectory()));
}

// A tool of the same name in the current directory runs only when it is the very
// file PATH leads to (here a hard link to it); any other file makes the lookup
// fail, unless NoDefaultCurrentDirectoryInExePath exists (even empty).
TEST(ToolLookup, ACopyInTheCurrentDirectoryStopsTheToolAHardLinkDoesNot) {
    struct Case {
        const wchar_t* tool;
        bool hardLink;
        bool noCurrentDirectory;
    } cases[] = {
        {L"taskkill.exe", false, false}, {L"taskkill.exe", true, false}, {L"taskkill.exe", false, true},
        {L"explorer.exe", false, false}, {L"explorer.exe", true, false}, {L"explorer.exe", false, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.tool) + (c.hardLink ? " hard link" : " copy") +
                     (c.noCurrentDirectory ? ", NoDefaultCurrentDirectoryInExePath" : ""));
        const bool runs = c.hardLink || c.noCurrentDirectory;
        const std::wstring dir = freshDir(testDir(std::to_wstring(row++)));
        const StandIns tools(dir);
        const std::wstring cwd = freshDir(dir + L"\\cwd");
        const std::wstring planted = cwd + L"\\" + c.tool;
        ASSERT_TRUE(c.hardLink
                        ? CreateHardLinkW(planted.c_str(), (tools.bin + L"\\" + c.tool).c_str(), nullptr) != 0
                        : copyFile(fixture(L"reporter.exe"), planted));
        ScopedEnv noCwd(L"NoDefaultCurrentDirectoryInExePath",
                        c.noCurrentDirectory ? std::optional<std::wstring>(L"") : std::nullopt);
        ScopedCurrentDirectory inCwd(cwd);
        ASSERT_TRUE(inCwd.ok());

        if (std::wstring(c.tool) == L"taskkill.exe") {
            const auto t0 = std::chrono::steady_clock::now();
            quev::stop(sys, "quev-none.exe");
            EXPECT_GE(msSince(t0), quev::kStopPauseMs);
        } else {
            const std::string target = R"(C:\nowhere\x.exe)";
            EXPECT_EQ(runs ? launchesViaShell(target) : sys.launchViaShell(target), runs);
        }

        if (runs) {
            const std::vector<Record> records = tools.log.waitFor(1);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].at("image"), narrow(tools.bin + L"\\" + c.tool));
        } else {
            // No waiting needed: stop has waited for whatever taskkill it started
            // (a record is written before the stand-in exits), and launchViaShell
            // answered that it started nothing.
            EXPECT_TRUE(tools.log.records().empty());
        }
    }
}

// PATH and PATHEXT are taken as the system holds them: one with an unpaired
// surrogate reads as unset, and never as the name UTF-8 would make of it (the
// surrogate turned into U+FFFD), which may be another folder or file.
TEST(ToolLookup, AValueWithALoneSurrogateIsNotReadAsAnotherName) {
    const std::wstring lone(1, wchar_t(0xD800)), replaced(1, wchar_t(0xFFFD));
    const struct {
        const char* what;
        bool pathHasIt;  // else PATHEXT
    } cases[] = {{"PATH", true}, {"PATHEXT", false}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring dir = freshDir(testDir(std::to_wstring(row++)));
        const ReportLog log(dir);
        std::optional<ScopedEnv> path, pathExt;
        if (c.pathHasIt) {
            // Only the folder with the replacement character exists, with a taskkill in it.
            const std::wstring other = freshDir(dir + L"\\bin" + replaced);
            ASSERT_TRUE(copyFile(fixture(L"reporter.exe"), other + L"\\taskkill.exe"));
            path.emplace(L"PATH", dir + L"\\bin" + lone + L";" + other);
            quev::stop(sys, "quev-none.exe");
        } else {
            const std::wstring bin = freshDir(dir + L"\\bin");
            ASSERT_TRUE(copyFile(fixture(L"reporter.exe"), bin + L"\\powershell.ex" + replaced));
            path.emplace(L"PATH", bin);
            pathExt.emplace(L"PATHEXT", L".EX" + lone);
            sys.createShortcut(R"(C:\x\a.exe)", R"(C:\x)", narrow(dir + L"\\a.lnk"));
        }
        Sleep(500);  // anything started by mistake has had time to record itself
        EXPECT_TRUE(log.records().empty()) << "a tool was found under the converted name";
    }
}

TEST(ToolLookup, CurrentDirectoryBeingTheSystemFolderStillFindsTheTools) {
    const std::wstring dir = freshDir(testDir());
    const std::wstring name = L"quev-idle-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    Child idle = startIdle(dir + L"\\" + name);
    ASSERT_TRUE(idle);
    const std::wstring client = dir + L"\\client.exe";
    ASSERT_TRUE(copyFile(fixture(L"reporter.exe"), client));
    const ReportLog log(dir);
    ScopedCurrentDirectory inSystem(systemDir());
    ASSERT_TRUE(inSystem.ok());

    quev::stop(sys, narrow(name));
    EXPECT_TRUE(idle.endsWithin(10000));

    ASSERT_TRUE(launchesViaShell(narrow(client)));
    const std::vector<Record> records = log.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("image"), narrow(client));
}

}  // namespace
