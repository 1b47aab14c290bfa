// quev::removeTree (win/removetree.h) on a real (Wine) file system, with Windows'
// read-only behaviour: what is the tree's own goes, read-only or not; what a
// link in it leads to stays as it is, and the link is named. Links are made from
// the Unix side (Wine makes none itself): Wine shows one to a folder as a folder
// with the reparse-point flag, and one to a file as that file, with its
// attributes and no such flag.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "win/removetree.h"
#include "wintest.h"

namespace {

using wintest::content;
using wintest::narrow;

TEST(RemoveTree, TakesWhatIsItsOwnAndLeavesWhatALinkLeadsTo) {
    const std::wstring dir = wintest::freshDir(wintest::testDir());
    const std::wstring tree = dir + L"\\tree", outside = dir + L"\\outside";
    ASSERT_NO_FATAL_FAILURE(wintest::put(outside + L"\\file.txt", "a file"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(outside + L"\\read-only.txt", "a read-only file"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(outside + L"\\folder\\kept.txt", "kept"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(tree + L"\\own.txt", "own"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(tree + L"\\own-read-only.txt", "own"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(tree + L"\\sub\\inner\\own.txt", "own"));
    for (const std::wstring& readOnly : {outside + L"\\read-only.txt", tree + L"\\own-read-only.txt"})
        ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    const struct {
        const char* what;
        std::wstring link;   // in the tree
        std::string target;  // from the test's folder
    } links[] = {
        {"a link to a file", L"sub\\file-link", "outside/file.txt"},
        {"a link to a read-only file", L"read-only-link", "outside/read-only.txt"},
        {"a link to a folder", L"sub\\folder-link", "outside/folder"},
    };
    std::string script = "true";
    for (const auto& l : links) script += " && ln -s $(pwd)/" + l.target + " tree/" + wintest::narrow(l.link);
    for (char& c : script)
        if (c == '\\') c = '/';
    ASSERT_TRUE(wintest::unixShell(dir, script));
    for (int i = 0;
         i < 200 && GetFileAttributesW((tree + L"\\" + links[2].link).c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(25);
    for (const auto& l : links)
        ASSERT_NE(GetFileAttributesW((tree + L"\\" + l.link).c_str()), INVALID_FILE_ATTRIBUTES)
            << l.what << ": not made";

    std::vector<quev::LinkLeft> left;
    EXPECT_FALSE(quev::removeTree(tree, &left)) << "the links Wine cannot remove stay, and so does the tree";

    EXPECT_EQ(content(outside + L"\\file.txt"), "a file");
    EXPECT_EQ(content(outside + L"\\read-only.txt"), "a read-only file");
    EXPECT_NE(GetFileAttributesW((outside + L"\\read-only.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u)
        << "the read-only attribute was taken off the file a link leads to";
    EXPECT_EQ(content(outside + L"\\folder\\kept.txt"), "kept");
    for (const wchar_t* own : {L"\\own.txt", L"\\own-read-only.txt", L"\\sub\\inner"})
        EXPECT_EQ(GetFileAttributesW((tree + own).c_str()), INVALID_FILE_ATTRIBUTES) << narrow(own) << " is left";
    // Each link left is named, with where it leads, and nothing else is.
    size_t stayed = 0;
    for (const auto& l : links) {
        SCOPED_TRACE(l.what);
        const std::wstring path = tree + L"\\" + l.link;
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;  // removed as the link
        ++stayed;
        std::wstring target = dir + L"\\" + wintest::widen(l.target);
        for (wchar_t& c : target)
            if (c == L'/') c = L'\\';
        bool named = false;
        for (const quev::LinkLeft& entry : left)
            named = named || (wintest::lower(quev::shownPath(entry.path)) == wintest::lower(path) &&
                              wintest::lower(quev::shownPath(entry.leadsTo)) == wintest::lower(target));
        EXPECT_TRUE(named) << "not among the links left";
    }
    EXPECT_EQ(left.size(), stayed);
}

// One file by its name (quev-pack's partial output): the file itself goes, what
// a link there leads to stays, with the link, and so does a folder.
TEST(RemoveTree, RemovesAFileItselfAndNeverWhatALinkLeadsTo) {
    const std::wstring dir = wintest::freshDir(wintest::testDir());
    ASSERT_NO_FATAL_FAILURE(wintest::put(dir + L"\\released.exe", "released"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(dir + L"\\own.exe", "own"));
    ASSERT_TRUE(wintest::makeDirs(dir + L"\\folder"));
    ASSERT_TRUE(wintest::unixShell(dir, "ln -s $(pwd)/released.exe link.exe"));
    for (int i = 0; i < 200 && !wintest::fileExists(dir + L"\\link.exe"); ++i) Sleep(25);
    ASSERT_TRUE(wintest::fileExists(dir + L"\\link.exe"));

    std::wstring leadsTo;
    EXPECT_EQ(quev::removeFileItself(dir + L"\\link.exe", &leadsTo), quev::FileRemoval::leadsElsewhere);
    EXPECT_EQ(wintest::lower(quev::shownPath(leadsTo)), wintest::lower(dir + L"\\released.exe"));
    EXPECT_EQ(content(dir + L"\\released.exe"), "released");
    EXPECT_EQ(content(dir + L"\\link.exe"), "released") << "the link is left too";
    EXPECT_EQ(quev::removeFileItself(dir + L"\\own.exe"), quev::FileRemoval::removed);
    EXPECT_EQ(content(dir + L"\\own.exe"), "<absent>");
    EXPECT_EQ(quev::removeFileItself(dir + L"\\absent.exe"), quev::FileRemoval::removed);
    EXPECT_EQ(quev::removeFileItself(dir + L"\\folder"), quev::FileRemoval::failed);
    EXPECT_TRUE(wintest::dirExists(dir + L"\\folder"));
}

}  // namespace
