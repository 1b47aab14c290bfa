#pragma once
// Removing a folder with everything in it, never through a link: for the tools
// and tests that clean up a folder of their own (quev-pack check-client's
// throw-away LOCALAPPDATA, the Windows tests' folders), where a client or
// anything else may have left a link to somewhere else. Header-only, so that the
// tools need none of the installer's libraries; the installer removes no trees.
#include <windows.h>

#include <string>

#include "win/handle.h"

namespace quev {

namespace removetree {

// True unless the path is a file with this one name: a hard link shares its
// attributes with every other name of the file (and one that cannot be looked
// at counts as shared).
inline bool hasOtherNames(const std::wstring& path) {
    const UniqueFile f(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return !f || !GetFileInformationByHandle(f.unsafeGet(), &info) || info.nNumberOfLinks != 1;
}

inline void removeEntry(const std::wstring& path, DWORD attributes);

inline void removeContent(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    const UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &entry));
    if (!find) return;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") removeEntry(folder + L"\\" + name, entry.dwFileAttributes);
    } while (FindNextFileW(find.unsafeGet(), &entry));
}

// `attributes` as the folder listing gave them.
inline void removeEntry(const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link of any kind goes as the link itself, never entered and its
        // attributes never changed: one to a folder (a symbolic link, a
        // junction) by RemoveDirectoryW, one to a file by DeleteFileW. Neither
        // touches what the link leads to. (Wine shows a Unix symbolic link to a
        // folder this way but cannot remove it: it then stays.)
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) RemoveDirectoryW(path.c_str());
        else DeleteFileW(path.c_str());
        return;
    }
    const DWORD writable = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeContent(path);
        if (!RemoveDirectoryW(path.c_str()) && writable != attributes && SetFileAttributesW(path.c_str(), writable))
            RemoveDirectoryW(path.c_str());
        return;
    }
    // A read-only file loses that attribute only when it has no other name.
    if (DeleteFileW(path.c_str()) || writable == attributes || hasOtherNames(path)) return;
    if (SetFileAttributesW(path.c_str(), writable)) DeleteFileW(path.c_str());
}

}  // namespace removetree

// Removes what the path names: a file, or a folder with everything below it. A
// link met on the way (FILE_ATTRIBUTE_REPARSE_POINT: a symbolic link or a
// junction), the path itself included, is removed as the link, never followed;
// a read-only entry has the attribute taken off to go, except a file that has
// other names (a hard link), whose attributes are those of the other names too.
// True when nothing is left at the path (also when there was nothing).
inline bool removeTree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) removetree::removeEntry(path, attributes);
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace quev
