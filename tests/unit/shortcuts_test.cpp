// The shortcut phase against the in-memory system: PowerShell writes each link,
// the installer reads it back and writes it itself when it is not the link asked
// for; the exact calls for each state the link can be left in.
#include "shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "layout.h"

namespace {

using quevtest::FakeSystem;
using quevtest::kLayout;
using testing::ElementsAreArray;

// The paths the layout must hold, as the first test checks; the link names carry Chinese so that
// non-ASCII paths are covered.
const std::string kDir = R"(C:\Users\A\AppData\Local\MireloCloud\Quev)";
const std::string kExe = kDir + R"(\MireloNativeUI.exe)";
const std::string kDesktop = R"(C:\Users\A\Desktop\Mirelo数据台.lnk)";
const std::string kStartMenu =
    R"(C:\Users\A\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Mirelo数据台.lnk)";

// The call strings the fake system logs for a PowerShell run, an installer write and a read, built
// by the fake's own helpers so that they match its log exactly.
std::string powerShellCall(const std::string& link) {
    return quevtest::fakecalls::createShortcut(kExe, kDir, link);
}
std::string writeCall(const std::string& link) { return quevtest::fakecalls::writeShortcut(kExe, kDir, link); }
std::string readCall(const std::string& link) { return quevtest::fakecalls::readShortcut(link); }

// The link exactly as asked for, with the target in its raw form only.
quev::ShortcutLink wanted() { return {kExe, "", kDir, kExe, 0}; }

// The calls of the phase: the start of the link writer, then each link's own
// in the layout's order (from the link at index `from` on), then the writer's
// end when it started.
std::vector<std::string> phaseCalls(const std::function<std::vector<std::string>(const std::string&)>& perLink,
                                    bool writerStarted = true, size_t from = 0) {
    // The phase starts by trying to begin the link writer, so that call comes first even when it
    // fails.
    std::vector<std::string> calls = {quevtest::fakecalls::beginLinks()};
    for (size_t i = from; i < kLayout.links.size(); ++i) {
        const std::vector<std::string> own = perLink(kLayout.links[i]);
        calls.insert(calls.end(), own.begin(), own.end());
    }
    // When the writer did not start, no end call is expected.
    if (writerStarted) calls.push_back(quevtest::fakecalls::endLinks());
    return calls;
}

// PowerShell's attempt, the read back, and the installer's own save and read.
std::vector<std::string> savedByTheInstaller(const std::string& link) {
    // A link saved by the installer costs four calls: PowerShell's attempt, a read that finds it
    // wrong, the installer's write and a read that confirms it.
    return {powerShellCall(link), readCall(link), writeCall(link), readCall(link)};
}

TEST(ShortcutPhase, TheLayoutNamesTheLinksThePhaseWrites) {
    EXPECT_EQ(kLayout.exePath, kExe);
    EXPECT_EQ(kLayout.installDir, kDir);
    EXPECT_EQ(kLayout.desktopLink(), kDesktop);
    ASSERT_GE(kLayout.links.size(), 2u);
    EXPECT_EQ(kLayout.links[0], kDesktop);
    EXPECT_EQ(kLayout.links[1], kStartMenu);
}

// What PowerShell leaves at the desktop link, and whether the installer must
// then write it itself (every other link is left right each time).
TEST(ShortcutPhase, TheLinkPowerShellLeftDecidesWhetherTheInstallerWritesIt) {
    // The cases show the rule: the target passes when either its raw form or its ID list equals
    // the exe path, while the working directory, icon path and icon index must match exactly, so
    // any difference, even one of case, leads to a write.
    const struct {
        const char* name;
        bool present;
        bool loadable;
        void (*spoil)(quev::ShortcutLink&);
        bool written;
    } cases[] = {
        {"missing", false, true, nullptr, true},
        {"unloadable", true, false, nullptr, true},
        {"all equal", true, true, nullptr, false},
        {"another target", true, true, [](quev::ShortcutLink& l) { l.target = R"(C:\Other\app.exe)"; }, true},
        {"target narrowed, ID list right", true, true,
         [](quev::ShortcutLink& l) {
             l.target = R"(C:\Users\A\AppData\Local\MireloCloud\Quev\MireloNativeUI.exe?)";
             l.targetIdList = kExe;
         },
         false},
        {"raw target right, ID list elsewhere", true, true,
         [](quev::ShortcutLink& l) { l.targetIdList = R"(C:\Other\app.exe)"; }, false},
        {"both target forms elsewhere", true, true,
         [](quev::ShortcutLink& l) {
             l.target = "C:\\Users\\?\\app.exe";
             l.targetIdList = R"(C:\Other\app.exe)";
         },
         true},
        {"no target", true, true, [](quev::ShortcutLink& l) { l.target.clear(); }, true},
        {"target differs in case", true, true,
         [](quev::ShortcutLink& l) {
             l.target = R"(C:\Users\A\AppData\Local\MireloCloud\Quev\mirelonativeui.exe)";
         },
         true},
        {"another working directory", true, true, [](quev::ShortcutLink& l) { l.workDir = R"(C:\Users\A)"; }, true},
        {"working directory differs in case", true, true,
         [](quev::ShortcutLink& l) { l.workDir = R"(C:\Users\A\AppData\Local\MireloCloud\quev)"; }, true},
        {"no working directory", true, true, [](quev::ShortcutLink& l) { l.workDir.clear(); }, true},
        {"another icon file", true, true, [](quev::ShortcutLink& l) { l.iconPath = R"(C:\Other\app.exe)"; }, true},
        {"icon file differs in case", true, true,
         [](quev::ShortcutLink& l) {
             l.iconPath = R"(C:\Users\A\AppData\Local\MireloCloud\Quev\MIRELONATIVEUI.EXE)";
         },
         true},
        {"another icon index", true, true, [](quev::ShortcutLink& l) { l.iconIndex = 1; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        // Every other link is written right at once, so only the desktop link's state decides
        // whether the installer writes.
        sys.powerShell = [&c](FakeSystem& s, const std::string&, const std::string&, const std::string& link) {
            if (link != kDesktop) {
                s.shortcuts[link] = wanted();
                return;
            }
            if (!c.present) return;
            if (!c.loadable) {
                s.unloadableShortcuts.insert(link);
                return;
            }
            quev::ShortcutLink l = wanted();
            if (c.spoil) c.spoil(l);
            s.shortcuts[link] = l;
        };
        quev::placeShortcuts(sys, kLayout);

        // Each link gets PowerShell's call and a read; the desktop link adds a write and a second
        // read when the case calls for them.
        EXPECT_THAT(sys.calls(), ElementsAreArray(phaseCalls([&c](const std::string& link) {
                        if (link == kDesktop && c.written) return savedByTheInstaller(link);
                        return std::vector<std::string>{powerShellCall(link), readCall(link)};
                    })));
        // Whatever PowerShell left, the desktop link ends as wanted, and a link that could not be
        // loaded is no longer marked as such.
        EXPECT_TRUE(quev::isWanted(sys.shortcuts.at(kDesktop), kExe, kDir));
        EXPECT_EQ(sys.unloadableShortcuts.count(kDesktop), 0u);
    }
}

TEST(ShortcutPhase, AStubPowerShellLeavesBothLinksToTheInstaller) {
    FakeSystem sys;  // PowerShell runs and writes nothing
    quev::placeShortcuts(sys, kLayout);
    // With PowerShell writing nothing, every link goes through the installer's four calls.
    EXPECT_THAT(sys.calls(), ElementsAreArray(phaseCalls(savedByTheInstaller)));
    for (const auto& link : kLayout.links) {
        ASSERT_EQ(sys.shortcuts.count(link), 1u) << link;
        const quev::ShortcutLink& l = sys.shortcuts.at(link);
        EXPECT_EQ(l.targetIdList, kExe);
        EXPECT_EQ(l.workDir, kDir);
        EXPECT_EQ(l.iconPath, kExe);
        EXPECT_EQ(l.iconIndex, 0);
    }
}

TEST(ShortcutPhase, WithoutPowerShellTheInstallerWritesEachLinkWithoutLookingFirst) {
    FakeSystem sys;
    // The PowerShell call still shows in the log for each link, but no read comes before the
    // installer's write.
    sys.powerShellFound = false;
    // A right link from an earlier run is written again all the same.
    sys.shortcuts[kDesktop] = wanted();
    quev::placeShortcuts(sys, kLayout);
    EXPECT_THAT(sys.calls(), ElementsAreArray(phaseCalls([](const std::string& link) {
                    return std::vector<std::string>{powerShellCall(link), writeCall(link), readCall(link)};
                })));
    for (const auto& link : kLayout.links) EXPECT_TRUE(quev::isWanted(sys.shortcuts.at(link), kExe, kDir)) << link;
}

TEST(ShortcutPhase, WhenTheLinkWriterDoesNotStartOnlyPowerShellRuns) {
    FakeSystem sys;
    // When the writer's start fails, PowerShell still runs for each link but nothing is read or
    // written, and the default PowerShell leaves no link behind.
    sys.failCall(quevtest::fakecalls::beginLinks());
    quev::placeShortcuts(sys, kLayout);
    EXPECT_THAT(sys.calls(),
                ElementsAreArray(phaseCalls(
                    [](const std::string& link) { return std::vector<std::string>{powerShellCall(link)}; },
                    /*writerStarted=*/false)));
    EXPECT_TRUE(sys.shortcuts.empty());
}

TEST(ShortcutPhase, AFailedSaveOfTheFirstLinkStillGivesTheSecond) {
    FakeSystem sys;
    // With the desktop link's write failing, that link stays absent, yet the later links are still
    // written and the writer is still ended.
    sys.failCall(writeCall(kDesktop));
    quev::placeShortcuts(sys, kLayout);
    EXPECT_TRUE(sys.faultHit());
    EXPECT_EQ(sys.shortcuts.count(kDesktop), 0u);
    for (size_t i = 1; i < kLayout.links.size(); ++i)
        EXPECT_TRUE(quev::isWanted(sys.shortcuts.at(kLayout.links[i]), kExe, kDir)) << kLayout.links[i];
    EXPECT_EQ(sys.calls().back(), quevtest::fakecalls::endLinks());
}

TEST(ShortcutPhase, AnEmptyLinkPathIsSkipped) {
    quev::Layout layout = kLayout;
    // An empty first path gets no calls at all, not even PowerShell's, and the other links keep
    // their order.
    layout.links.front().clear();
    FakeSystem sys;
    quev::placeShortcuts(sys, layout);
    EXPECT_THAT(sys.calls(), ElementsAreArray(phaseCalls(savedByTheInstaller, /*writerStarted=*/true, /*from=*/1)));
}

}  // namespace
