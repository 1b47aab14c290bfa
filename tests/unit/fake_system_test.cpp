// The fake machine's two ways a file refuses a change, as the sequence's decisions
// depend on them: a file a process holds open, and a read-only file. Each refuses
// a write and a replace as access denied; only the read-only one is deleted by
// remove and named by refusesReplace, so a wait is tried for the held one only.
#include "fake_system.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quevtest::FakeSystem;

const std::string kDir = R"(C:\Q)";
const std::string kFile = kDir + R"(\MireloNativeUI.exe)";
const std::string kOther = kDir + R"(\MireloNativeUI.exe.previous)";

TEST(FakeSystem, AHeldFileAndAReadOnlyFileRefuseChangesEachInItsOwnWay) {
    const struct {
        const char* what;
        bool readOnly;  // else held open
        bool removed, refusesReplace;
    } cases[] = {
        {.what = "held open", .readOnly = false, .removed = false, .refusesReplace = false},
        {.what = "read-only", .readOnly = true, .removed = true, .refusesReplace = true},
    };
    const std::string denied = "Access is denied.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto machine = [&] {
            FakeSystem sys;
            sys.dirs.insert(kDir);
            sys.files[kFile] = "client";
            sys.files[kOther] = "previous";
            (c.readOnly ? sys.readOnly : sys.locked).insert(kFile);
            return sys;
        };
        FakeSystem sys = machine();
        const quev::Error written = sys.writeFile(kFile, "new", 3);
        EXPECT_EQ(written.text(), "open " + kFile + ": " + denied);
        EXPECT_EQ(written.systemCode(), quev::kAccessDenied);
        const quev::Error renamed = sys.rename(kOther, kFile);
        EXPECT_EQ(renamed.text(), "rename " + kOther + " " + kFile + ": " + denied);
        EXPECT_EQ(renamed.systemCode(), quev::kAccessDenied);
        const quev::Error replaced = sys.replaceFile(kOther, kFile);
        EXPECT_EQ(replaced.text(), "open " + kFile + ": " + denied);
        EXPECT_EQ(replaced.systemCode(), quev::kAccessDenied);
        sys.truncate(kFile);
        EXPECT_EQ(quevtest::content(sys, kFile), "client");
        EXPECT_EQ(quevtest::content(sys, kOther), "previous");
        EXPECT_EQ(sys.refusesReplace(kFile), c.refusesReplace);
        EXPECT_EQ(sys.remove(kFile), c.removed ? quev::Removal::removed : quev::Removal::refused);
        EXPECT_EQ(quevtest::content(sys, kFile), c.removed ? "<absent>" : "client");

        // Either moves with a rename, and refuses under its new name.
        FakeSystem moved = machine();
        EXPECT_TRUE(moved.rename(kFile, kDir + R"(\moved.exe)").ok());
        EXPECT_EQ(moved.writeFile(kDir + R"(\moved.exe)", "new", 3).systemCode(), quev::kAccessDenied);
        EXPECT_TRUE(moved.writeFile(kFile, "new", 3).ok());
    }
}

// A program that takes hold of a file as soon as it is made there (written, or
// moved in), sharing reading alone: the file reads as it was, and every change
// of it is a sharing violation; a file elsewhere is not held.
TEST(FakeSystem, AFileSealedOnceMadeOnlyReads) {
    FakeSystem sys;
    sys.dirs.insert(kDir);
    sys.sealWhenMade.insert(kFile);
    ASSERT_TRUE(sys.writeFile(kOther, "record", 6).ok());
    ASSERT_TRUE(sys.rename(kOther, kFile).ok());
    EXPECT_EQ(sys.readFile(kFile, 100), std::optional<std::string>("record"));
    EXPECT_EQ(sys.writeFile(kFile, "new", 3).systemCode(), quev::kSharingViolation);
    sys.truncate(kFile);
    EXPECT_EQ(sys.remove(kFile), quev::Removal::busy);
    EXPECT_EQ(sys.rename(kFile, kDir + R"(\moved)").systemCode(), quev::kSharingViolation);
    ASSERT_TRUE(sys.writeFile(kOther, "another", 7).ok());
    EXPECT_EQ(sys.rename(kOther, kFile).systemCode(), quev::kSharingViolation);
    EXPECT_EQ(sys.replaceFile(kOther, kFile).systemCode(), quev::kSharingViolation);
    EXPECT_EQ(quevtest::content(sys, kFile), "record");
    EXPECT_EQ(sys.remove(kOther), quev::Removal::removed);
}

// Ending the processes of an image lets go of the running images of that name,
// and of no other file.
TEST(FakeSystem, EndingAnImageLetsGoOfItsHeldFilesOnly) {
    FakeSystem sys;
    sys.dirs.insert(kDir);
    const std::string health = kDir + R"(\update-health.txt)";
    for (const std::string& path : {kFile, health}) {
        sys.files[path] = "held";
        sys.locked.insert(path);
    }
    sys.readOnly.insert(kOther);
    sys.files[kOther] = "previous";
    sys.endProcesses("MireloNativeUI.exe");
    EXPECT_TRUE(sys.writeFile(kFile, "new", 3).ok());
    EXPECT_FALSE(sys.writeFile(health, "new", 3).ok());
    EXPECT_FALSE(sys.writeFile(kOther, "new", 3).ok());
}

}  // namespace
