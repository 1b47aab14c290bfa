#include "winpath.h"

#include <gtest/gtest.h>

namespace {

using quev::cleanPath;
using quev::joinPath;
using quev::parentPath;

TEST(CleanPath, Lexically) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(C:\Users\A)", R"(C:\Users\A)"},
        {R"(C:/Users/A)", R"(C:\Users\A)"},
        {R"(C:\\Users\\\A\)", R"(C:\Users\A)"},
        {R"(C:\Users\.\A\.)", R"(C:\Users\A)"},
        {R"(C:\Users\B\..\A)", R"(C:\Users\A)"},
        {R"(C:\..\..\A)", R"(C:\A)"},
        {R"(C:\)", R"(C:\)"},
        {R"(C:)", R"(C:.)"},
        {R"(C:a\..\..\b)", R"(C:..\b)"},
        {R"(a\..\..\b\.)", R"(..\b)"},
        // A relative path stays relative when an element that looks like a drive
        // comes first.
        {R"(a\..\C:\x)", R"(.\C:\x)"},
        {R"(a\..\x:)", R"(.\x:)"},
        {R"(.\C:x)", R"(.\C:x)"},
        {R"(\\srv\share)", R"(\\srv\share)"},
        {R"(\\srv\share\)", R"(\\srv\share\)"},
        {R"(//srv/share/x/../y)", R"(\\srv\share\y)"},
        {R"(\\srv\share\..\x)", R"(\\srv\share\x)"},
        // A verbatim drive has no current directory: what follows it hangs from its root.
        {R"(\\?\C:x\..\y)", R"(\\?\C:\y)"},
        {R"(\\?\C:C:\x\x)", R"(\\?\C:\C:\x\x)"},
        {R"(\\?\C:\x)", R"(\\?\C:\x)"},
        {R"(\a\\b\)", R"(\a\b)"},
        {"", "."},
        {".", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(JoinPath, JoinsNonEmptyElementsAndCleans) {
    EXPECT_EQ(joinPath({R"(C:\Users\A\AppData\Local)", "MireloCloud", "Quev"}),
              R"(C:\Users\A\AppData\Local\MireloCloud\Quev)");
    EXPECT_EQ(joinPath({R"(C:\Local\)", "", "x"}), R"(C:\Local\x)");
    EXPECT_EQ(joinPath({"C:", "x"}), R"(C:\x)");
    EXPECT_EQ(joinPath({R"(D:\)", "Roaming"}), R"(D:\Roaming)");
    EXPECT_EQ(joinPath({R"(\\srv\share)", "x"}), R"(\\srv\share\x)");
    EXPECT_EQ(joinPath({"a/b", "../c"}), R"(a\c)");
    EXPECT_EQ(joinPath({"", ""}), "");
}

// Separators where elements meet collapse like any others: local elements never
// become a share, a share given as the first element stays one.
TEST(JoinPath, NeverMakesAShareOutOfLocalElements) {
    const struct {
        const char* a;
        const char* b;
        const char* c;
        const char* out;
    } cases[] = {
        {"\\", "MireloCloud", "Quev", R"(\MireloCloud\Quev)"},
        {"/", "MireloCloud", "Quev", R"(\MireloCloud\Quev)"},
        {R"(\\)", "MireloCloud", "Quev", R"(\MireloCloud\Quev)"},
        {"\\", R"(\MireloCloud)", "Quev", R"(\MireloCloud\Quev)"},
        {"", "\\", "srv", R"(\srv)"},
        {R"(\\srv)", "share", "", R"(\srv\share)"},
        {R"(\\srv\share)", "x", "", R"(\\srv\share\x)"},
        {R"(//srv/share/)", R"(\x)", "", R"(\\srv\share\x)"},
        {"C:", R"(\\x)", "", R"(C:\x)"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath({c.a, c.b, c.c}), c.out) << c.a << " " << c.b;
}

// Absolute: drive-absolute or on a full share. Everything else depends on the
// current directory or drive.
TEST(IsAbsolutePath, OnlyDriveAbsoluteOrAFullShare) {
    for (const char* p : {R"(C:\)", "C:/", R"(z:\x)", R"(\\srv\share)", "//srv/share/x", R"(\\srv/share\)"})
        EXPECT_TRUE(quev::isAbsolutePath(p)) << p;
    for (const char* p : {"", "foo", "C:", "C:foo", R"(\Users\A)", "/x", "\\", "/", R"(\\)", "//", R"(\\\x)",
                          R"(\\\\x\y)", R"(\\srv)", R"(\\srv\)", "1:\\x", "::\\"})
        EXPECT_FALSE(quev::isAbsolutePath(p)) << p;
}

// The forms a folder for the client or a tool may take. Only the drive and the
// share, plain or in the verbatim "\\?\" form, name a plain folder; an element
// ending in a dot or a blank means another folder past the long-path limit.
TEST(IsUsableFolder, DrivesAndSharesPlainOrVerbatimWithoutTrailingDotsOrBlanks) {
    for (const char* p : {R"(C:\)", R"(C:\Users\A\AppData\Local)", "C:/x/", R"(\\srv\share)", R"(\\srv\share\A)",
                          R"(\\?\C:\)", R"(\\?\c:\Users\A)", R"(\\?\UNC\srv\share)", R"(\\?\unc\srv\share\A\)",
                          R"(C:\a\.\b)", R"(C:\a\..\b)", R"(C:\v1.0\x.y)", R"(C:\a b\c)"})
        EXPECT_TRUE(quev::isUsableFolder(p)) << p;
    for (const char* p : {"", "foo", "C:foo", R"(\Users\A)", R"(\\srv)",
                          // other device forms
                          R"(\\.\pipe\x)", R"(\\.\C:\x)", R"(\\?\GLOBALROOT\Device\HarddiskVolume1\x)",
                          R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\x)", R"(//?/C:/x)", R"(//./C:/x)",
                          R"(\\?\C:)", R"(\\?\C:x)", R"(\\?\UNC)", R"(\\?\UNC\srv)", R"(\\?\UNC\\share)",
                          R"(\??\C:\x)",
                          // what cleaning would change in a verbatim path
                          R"(\\?\C:\a/b)", R"(\\?\C:\a\..\b)", R"(\\?\C:\a\.\b)", R"(\\?\C:\a\\b)",
                          // elements ending in a dot or a blank
                          R"(C:\Local.)", R"(C:\Local.\x)", R"(C:\Local \x)", R"(C:\a\...\x)", R"(\\srv\share\a.)",
                          R"(\\?\C:\a \b)"})
        EXPECT_FALSE(quev::isUsableFolder(p)) << p;
}

TEST(ParentPath, DropsTheLastElement) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(C:\Users\A)", R"(C:\Users)"},
        {R"(C:\Users)", R"(C:\)"},
        {R"(C:\)", R"(C:\)"},
        {R"(C:\Users\A\)", R"(C:\Users\A)"},  // a trailing separator: the path itself
        {R"(D:\Local)", R"(D:\)"},
        {R"(\\srv\share\a\b)", R"(\\srv\share\a)"},
        {R"(\\srv\share\a)", R"(\\srv\share\)"},
        {R"(\\srv\share)", R"(\\srv\share)"},
        {R"(C:/x/y)", R"(C:\x)"},
        {"a", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(parentPath(c.in), c.out) << c.in;
}

}  // namespace
