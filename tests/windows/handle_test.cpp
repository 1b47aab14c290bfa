// The owning handle types: a slot handed out for a second value closes the first
// one, and a close the owner makes by itself leaves the thread's last error as the
// failed call set it.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "win/handle.h"
#include "wintest.h"

namespace {

// A file opened without sharing: nobody else opens it while this handle, or a
// duplicate of it, is open.
quev::UniqueFile openUnshared(const std::wstring& path) {
    return quev::UniqueFile(
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A duplicate of `h` in this process, written through the owner's slot.
bool duplicateInto(HANDLE h, quev::UniqueHandle& owner) {
    return DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), owner.out(), 0, FALSE,
                           DUPLICATE_SAME_ACCESS) != 0;
}

TEST(OwnedHandle, ASecondOutClosesWhatTheFirstWrote) {
    const std::wstring dir = wintest::testDir();
    wintest::removeTree(dir);
    ASSERT_TRUE(wintest::makeDirs(dir));
    const std::wstring first = dir + L"\\first.txt", second = dir + L"\\second.txt";
    wintest::put(first, "1");
    wintest::put(second, "2");

    quev::UniqueHandle owner;
    {
        const quev::UniqueFile f = openUnshared(first);
        ASSERT_TRUE(f.valid());
        ASSERT_TRUE(duplicateInto(f.unsafeGet(), owner));
    }
    // Only the owner's duplicate holds the first file now.
    EXPECT_FALSE(openUnshared(first).valid());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    {
        const quev::UniqueFile f = openUnshared(second);
        ASSERT_TRUE(f.valid());
        ASSERT_TRUE(duplicateInto(f.unsafeGet(), owner));
    }
    EXPECT_TRUE(openUnshared(first).valid()) << "the first duplicate leaked: " << GetLastError();
    EXPECT_FALSE(openUnshared(second).valid());
    owner.reset();
    EXPECT_TRUE(openUnshared(second).valid());
    wintest::removeTree(dir);
}

// An owner whose close fails and sets its own error, as a close of a handle the
// system no longer knows does.
BOOL failingClose(HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
using FailingClose = quev::BasicHandle<HANDLE, quev::nullValue<HANDLE>, failingClose>;

HANDLE someValue() { return reinterpret_cast<HANDLE>(std::uintptr_t(0x4321)); }

TEST(OwnedHandle, ACloseOfItsOwnKeepsTheLastError) {
    const struct {
        const char* how;
        std::function<void(FailingClose&)> close;
    } cases[] = {
        {"reset", [](FailingClose& h) { h.reset(); }},
        {"a move onto it", [](FailingClose& h) { h = FailingClose(); }},
        {"out", [](FailingClose& h) { h.out(); }},
        {"the end of its scope", [](FailingClose& h) { FailingClose(h.release()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        FailingClose h(someValue());
        SetLastError(ERROR_FILE_NOT_FOUND);  // a failed call before the owner lets go
        c.close(h);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(h.valid());
    }
}

TEST(OwnedHandle, AnExplicitCloseReportsItsOwnResult) {
    FailingClose h(someValue());
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(h.close());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(h.valid());
}

}  // namespace
