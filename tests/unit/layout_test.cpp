/*
 * Checks that makeLayout derives every path the installer uses from one local application data
 * folder. These are the install folder and the files in it, the profile two levels above it, and
 * the roaming folder beside it. They also include the shortcut paths under the profile and roaming
 * folders. The inputs cover user profiles, volume roots, shares and the verbatim forms, with and
 * without a trailing separator.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Layout, UnderAUserProfile) {
    const quev::Layout l = quev::makeLayout(R"(C:\Users\A\AppData\Local)");
    EXPECT_EQ(l.installDir, R"(C:\Users\A\AppData\Local\MireloCloud\Quev)");
    EXPECT_EQ(l.exePath, R"(C:\Users\A\AppData\Local\MireloCloud\Quev\MireloNativeUI.exe)");
    EXPECT_EQ(l.exeBackupPath, R"(C:\Users\A\AppData\Local\MireloCloud\Quev\MireloNativeUI.exe.previous)");
    EXPECT_EQ(l.versionPath, R"(C:\Users\A\AppData\Local\MireloCloud\Quev\version.txt)");
    EXPECT_EQ(l.versionBackupPath, R"(C:\Users\A\AppData\Local\MireloCloud\Quev\version.txt.previous)");
    EXPECT_EQ(l.healthPath, R"(C:\Users\A\AppData\Local\MireloCloud\Quev\update-health.txt)");
    EXPECT_EQ(l.updateDecisionPath, R"(C:\Users\A\AppData\Local\MireloCloud\Quev\update-decided)");
    EXPECT_EQ(l.profileDir, R"(C:\Users\A)");
    EXPECT_EQ(l.roamingDir, R"(C:\Users\A\AppData\Roaming)");
    // The vector comparison also checks order: the desktop shortcut comes first, then the Start
    // Menu one under the roaming folder.
    EXPECT_EQ(l.links, (std::vector<std::string>{
                           R"(C:\Users\A\Desktop\Mirelo数据台.lnk)",
                           R"(C:\Users\A\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Mirelo数据台.lnk)",
                       }));
}

TEST(Layout, AtAVolumeRoot) {
    const quev::Layout l = quev::makeLayout(R"(D:\Local)");
    EXPECT_EQ(l.installDir, R"(D:\Local\MireloCloud\Quev)");
    EXPECT_EQ(l.profileDir, R"(D:\)");
    EXPECT_EQ(l.roamingDir, R"(D:\Roaming)");
    EXPECT_EQ(l.desktopLink(), R"(D:\Desktop\Mirelo数据台.lnk)");
}

TEST(Layout, ATrailingSeparatorChangesNothing) {
    // Layouts compare whole, so a trailing separator or forward slashes must leave every derived
    // field unchanged, not just installDir.
    EXPECT_EQ(quev::makeLayout(R"(C:\Users\A\AppData\Local\)"), quev::makeLayout(R"(C:\Users\A\AppData\Local)"));
    EXPECT_EQ(quev::makeLayout("C:/Users/A/AppData/Local/"), quev::makeLayout(R"(C:\Users\A\AppData\Local)"));
}

TEST(Layout, OnAShare) {
    const quev::Layout l = quev::makeLayout(R"(\\srv\home\A\AppData\Local)");
    EXPECT_EQ(l.installDir, R"(\\srv\home\A\AppData\Local\MireloCloud\Quev)");
    // The profile is found two levels above the input, giving \\srv\home\A, and the share's server
    // and name stay intact.
    EXPECT_EQ(l.desktopLink(), R"(\\srv\home\A\Desktop\Mirelo数据台.lnk)");
}

// The verbatim forms keep their volume: every derived path stays on that drive
// or share (the "UNC" element is no host, and no parent climbs above the share).
TEST(Layout, InTheVerbatimForms) {
    const struct {
        const char* local;
        const char* installDir;
        const char* desktopLink;
        const char* roamingDir;
    } cases[] = {
        {R"(\\?\C:\Users\A\AppData\Local)", R"(\\?\C:\Users\A\AppData\Local\MireloCloud\Quev)",
         R"(\\?\C:\Users\A\Desktop\Mirelo数据台.lnk)", R"(\\?\C:\Users\A\AppData\Roaming)"},
        {R"(\\?\UNC\srv\home\A\Local)", R"(\\?\UNC\srv\home\A\Local\MireloCloud\Quev)",
         R"(\\?\UNC\srv\home\Desktop\Mirelo数据台.lnk)", R"(\\?\UNC\srv\home\A\Roaming)"},
        {R"(\\?\UNC\srv\share)", R"(\\?\UNC\srv\share\MireloCloud\Quev)",
         R"(\\?\UNC\srv\share\Desktop\Mirelo数据台.lnk)", R"(\\?\UNC\srv\share\Roaming)"},
    };
    for (const auto& c : cases) {
        // Labels any failure in this loop with the input path, so a broken case can be told from
        // the other two.
        SCOPED_TRACE(c.local);
        const quev::Layout l = quev::makeLayout(c.local);
        EXPECT_EQ(l.installDir, c.installDir);
        EXPECT_EQ(l.desktopLink(), c.desktopLink);
        EXPECT_EQ(l.roamingDir, c.roamingDir);
    }
}

}  // namespace
