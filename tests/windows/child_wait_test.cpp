// A child that never exits: the wait for it ends at the bound and the child is
// ended. The system here is given a 3 s bound (the installer's waits 60 s); the
// idle fixture, which runs for a minute,
// stands in for taskkill and PowerShell.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "windows_system.h"
#include "wintest.h"

namespace {

using namespace wintest;

// The real system with a short bound on waiting for a child.
constexpr unsigned kBoundMs = 3000;
quev::WindowsSystem sys(kBoundMs, quev::kInstallLockWaitMs);

// taskkill and PowerShell that never exit: each call returns after the bound,
// with the child ended, and a shortcut is not made.
TEST(ChildWait, AChildThatNeverExitsIsEndedAtTheBound) {
    const struct {
        const wchar_t* tool;
        void (*call)(const std::wstring& dir);
    } cases[] = {
        {L"taskkill.exe", [](const std::wstring&) { sys.endProcesses("quev-nothing-runs-under-this-name.exe"); }},
        {L"powershell.exe",
         [](const std::wstring& dir) {
             sys.createShortcut(R"(C:\x\a.exe)", R"(C:\x)", wintest::narrow(dir + L"\\a.lnk"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wintest::narrow(c.tool));
        const std::wstring dir = freshDir(testDir(c.tool));
        const std::wstring bin = freshDir(dir + L"\\bin");
        ASSERT_TRUE(wintest::copyFile(fixture(L"idle.exe"), bin + L"\\" + c.tool));
        ScopedEnv path(L"PATH", bin + L";" + envValue(L"PATH"));

        const auto t0 = std::chrono::steady_clock::now();
        c.call(dir);
        const long long elapsed = msSince(t0);

        EXPECT_GE(elapsed, 2900);   // it was waited for, up to the bound
        EXPECT_LT(elapsed, 30000);  // and not until it ended by itself
        EXPECT_TRUE(runningFrom(bin).empty()) << "the child still runs";
        EXPECT_FALSE(wintest::fileExists(dir + L"\\a.lnk"));
        endLeftovers(bin);
    }
}

// The shipped installer waits a minute at most for a child (the one test that
// says it in figures).
TEST(ChildWait, TheShippedBoundIsAMinute) { EXPECT_EQ(quev::kChildExitBoundMs, 60000u); }

// A child that starts another program: when the call returns, whether the child
// exited by itself or was ended at the bound, what it started is gone as well.
TEST(ChildWait, WhatAChildStartedEndsWithTheCall) {
    for (const bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "the child hangs" : "the child exits at once");
        const std::wstring dir = freshDir(testDir(hangs ? L"hangs" : L"exits"));
        const std::wstring bin = freshDir(dir + L"\\bin");
        ASSERT_TRUE(wintest::copyFile(fixture(L"spawner.exe"), bin + L"\\taskkill.exe"));
        ASSERT_TRUE(wintest::copyFile(fixture(L"idle.exe"), bin + L"\\grandchild.exe"));
        ScopedEnv path(L"PATH", bin + L";" + envValue(L"PATH"));
        ScopedEnv spawn(L"QUEV_SPAWN", bin + L"\\grandchild.exe");
        ScopedEnv hang(L"QUEV_SPAWN_HANG", hangs ? std::optional<std::wstring>(L"1") : std::nullopt);

        const auto t0 = std::chrono::steady_clock::now();
        sys.endProcesses("quev-nothing-runs-under-this-name.exe");
        EXPECT_LT(msSince(t0), 30000);
        EXPECT_TRUE(goneWithin(bin, 5000)) << "the child or what it started still runs";
        endLeftovers(bin);
    }
}

// A child that exits in time is waited for as before and not ended early.
TEST(ChildWait, AChildThatExitsInTimeIsWaitedFor) {
    const StandIns tools(freshDir(testDir()));
    sys.endProcesses("Z.exe");
    EXPECT_EQ(tools.log.records().size(), 1u);
    EXPECT_TRUE(runningFrom(tools.bin).empty());
}

}  // namespace
