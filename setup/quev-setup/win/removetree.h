#pragma once
// Removing a folder with everything in it, never through a link: for the tools
// and tests that clean up a folder of their own (quev-pack check-client's
// throw-away LOCALAPPDATA, the Windows tests' folders), where a client or
// anything else may have left a link to somewhere else; and removing one file
// the same way (quev-pack's partial output). Header-only, so that the tools need
// none of the installer's libraries; the installer removes no trees.
//
// Each entry is opened as itself (a reparse point is never followed) and its
// final path, from that handle, must be its folder's own final path and its
// name: then it is the entry itself, and it is removed through that handle, its
// read-only attribute taken off through it too. One whose final path lies
// elsewhere is left as it is, and reported: a link the system does not show as
// one, such as a Unix symbolic link to a file under Wine (its target's
// attributes, no reparse-point flag), which would otherwise be followed and its
// target deleted.
#include <windows.h>

#include <string>
#include <vector>

#include "win/handle.h"

namespace quev {

// An entry left where it is because it leads elsewhere: its path, and the final
// path of what it leads to.
struct LinkLeft {
    std::wstring path, leadsTo;
};

// A final path as people write it: without the \\?\ that lifts the length
// limit (\\?\C:\a is C:\a, \\?\UNC\host\share is \\host\share).
inline std::wstring shownPath(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

namespace removetree {

// The system's own path of an open file or folder ("\\?\C:\..."), which no link
// is in; empty when the system cannot tell.
inline std::wstring finalPathOf(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        const DWORD n = GetFinalPathNameByHandleW(h, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);  // (n counts the NUL too)
    }
    return {};
}

inline bool samePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// The path of the entry `name` of the folder at `folder` (a drive's root ends
// in its backslash already).
inline std::wstring child(const std::wstring& folder, const std::wstring& name) {
    return !folder.empty() && folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

// An entry, opened as itself to be looked at and removed through its handle.
class Entry {
public:
    // The entry `name` of the folder whose final path is `folderFinal`.
    Entry(const std::wstring& folderFinal, const std::wstring& name)
        : path_(child(folderFinal, name)),
          handle_(CreateFileW(path_.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
        if (!handle_) return;
        final_ = finalPathOf(handle_.unsafeGet());
        itself_ = !final_.empty() && !folderFinal.empty() && samePath(final_, path_);
        if (!GetFileInformationByHandle(handle_.unsafeGet(), &info_)) info_ = {};
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    const std::wstring& path() const { return path_; }
    void close() { handle_.reset(); }
    bool opened() const { return handle_.valid(); }
    // Its final path is the folder's and its name: the entry, not what a link leads to.
    bool itself() const { return itself_; }
    const std::wstring& finalPath() const { return final_; }
    bool folder() const { return info_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY; }
    bool link() const { return info_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT; }
    // A hard link shares its attributes with every other name of the file (and
    // one that cannot be looked at counts as shared).
    bool hasOtherNames() const { return info_.nNumberOfLinks != 1; }

    // Marks it to go when the handle closes; true when it goes. With
    // `takeReadOnly`, a read-only one (but a file with other names) loses that
    // attribute first when it would not go otherwise.
    bool remove(bool takeReadOnly) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        const auto dispose = [&] {
            return SetFileInformationByHandle(handle_.unsafeGet(), FileDispositionInfo, &disposition,
                                              sizeof disposition) != 0;
        };
        if (dispose()) return true;
        const DWORD attributes = info_.dwFileAttributes;
        if (!takeReadOnly || !(attributes & FILE_ATTRIBUTE_READONLY) || (!folder() && hasOtherNames()))
            return false;
        const DWORD error = GetLastError();
        FILE_BASIC_INFO basic{};  // (times of 0: left as they are)
        basic.FileAttributes = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        // Through this handle, or where it lacks the right to write attributes
        // (Windows asks for it; Wine does not, and opens no read-only file with
        // it), through the same file opened again by its handle.
        bool taken = SetFileInformationByHandle(handle_.unsafeGet(), FileBasicInfo, &basic, sizeof basic);
        if (!taken) {
            const UniqueFile writable(ReOpenFile(handle_.unsafeGet(), FILE_WRITE_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
            taken =
                writable && SetFileInformationByHandle(writable.unsafeGet(), FileBasicInfo, &basic, sizeof basic);
        }
        if (taken && dispose()) return true;
        SetLastError(error);
        return false;
    }

private:
    std::wstring path_;
    UniqueFile handle_;
    std::wstring final_;
    bool itself_ = false;
    BY_HANDLE_FILE_INFORMATION info_{};
};

// The final path of a folder, by its path; empty when it cannot be opened.
inline std::wstring finalPathOfFolder(const std::wstring& folder) {
    const UniqueFile f(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return f ? finalPathOf(f.unsafeGet()) : std::wstring();
}

// The folder a path names an entry of, and the entry's name.
inline void split(const std::wstring& path, std::wstring& folder, std::wstring& name) {
    const size_t slash = path.find_last_of(L"\\/");
    folder = slash == std::wstring::npos             ? L"."
             : slash == 0 || path[slash - 1] == L':' ? path.substr(0, slash + 1)
                                                     : path.substr(0, slash);
    name = slash == std::wstring::npos ? path : path.substr(slash + 1);
}

inline void removeEntry(const std::wstring& folderFinal, const std::wstring& name, std::vector<LinkLeft>* left);

// Everything in the folder whose final path is `folderFinal`.
inline void removeContent(const std::wstring& folderFinal, std::vector<LinkLeft>* left) {
    WIN32_FIND_DATAW entry;
    const UniqueFind find(FindFirstFileW((folderFinal + L"\\*").c_str(), &entry));
    if (!find) return;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") removeEntry(folderFinal, name, left);
    } while (FindNextFileW(find.unsafeGet(), &entry));
}

// The entry `name` of the folder whose final path is `folderFinal`: a link (a
// reparse point: a symbolic link, a junction) goes as the link itself, never
// entered; a folder with its content; one that leads elsewhere stays. (A
// folder's handle is closed while its content goes: the system's listing of a
// folder may share no deletion with it.)
inline void removeEntry(const std::wstring& folderFinal, const std::wstring& name, std::vector<LinkLeft>* left) {
    for (bool emptied = false;; emptied = true) {
        Entry e(folderFinal, name);
        if (!e.opened()) return;
        if (!e.itself()) {
            if (left) left->push_back({e.path(), e.finalPath()});
            return;
        }
        if (emptied || !e.folder() || e.link()) {
            e.remove(true);
            return;
        }
        const std::wstring folder = e.finalPath();
        e.close();
        removeContent(folder, left);
    }
}

}  // namespace removetree

// Removes what the path names: a file, or a folder with everything below it. A
// link met on the way (FILE_ATTRIBUTE_REPARSE_POINT: a symbolic link or a
// junction), the path itself included, is removed as the link, never followed;
// an entry that leads elsewhere without showing as a link is left as it is,
// and goes into `left` when given; a read-only entry has the attribute taken
// off to go, except a file that has other names (a hard link), whose
// attributes are those of the other names too. True when nothing is left at
// the path (also when there was nothing).
inline bool removeTree(const std::wstring& path, std::vector<LinkLeft>* left = nullptr) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::wstring folder, name;
        removetree::split(path, folder, name);
        removetree::removeEntry(removetree::finalPathOfFolder(folder), name, left);
    }
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Removes the file at the path, when it is that file itself; nothing is
// followed, and a folder stays. What became of it:
enum class FileRemoval {
    removed,         // it was the file itself, and it is gone (or nothing was there)
    leadsElsewhere,  // it leads to another file (`leadsTo`), which stays as it is, and so does the link
    failed,          // it is a folder, or the system would not remove it (GetLastError says why)
};
inline FileRemoval removeFileItself(const std::wstring& path, std::wstring* leadsTo = nullptr) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return FileRemoval::removed;
    std::wstring folder, name;
    removetree::split(path, folder, name);
    {
        removetree::Entry e(removetree::finalPathOfFolder(folder), name);
        if (!e.opened()) return FileRemoval::failed;
        if (!e.itself()) {
            if (leadsTo) *leadsTo = e.finalPath();
            return FileRemoval::leadsElsewhere;
        }
        if (e.folder() && !e.link()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FileRemoval::failed;
        }
        if (!e.remove(false)) return FileRemoval::failed;
    }
    return FileRemoval::removed;
}

}  // namespace quev
