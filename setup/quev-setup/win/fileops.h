#pragma once
// File operations with the exact semantics the deployment and the rollback rely on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "system.h"
#include "win/handle.h"

namespace quev::fileops {

Error makeDirs(const std::string& path);
bool exists(const std::string& path);
// DeleteFileW; else RemoveDirectoryW; else, for a read-only file, the
// attribute cleared and DeleteFileW again. What it did, judged by the file's
// delete error (the folder's, when the path is a folder).
[[nodiscard]] Removal remove(const std::string& path);
// Cuts an existing file to zero length; false when it cannot be opened for
// writing (its holder does not share writing, it is read-only, access is denied)
// or is not a plain file with one name (a link is never cut, nor what it leads to).
bool truncate(const std::string& path);
Error rename(const std::string& from, const std::string& to);
// Creates or truncates; an existing file that is not a plain file with one
// name (a link, a hard link) is refused: "open <path>: Access is denied.".
Error writeFile(const std::string& path, const void* data, size_t size);
// The bytes of the range into `staged` (whatever is there removed first, then
// created new), flushed to the disk; errors name `path` (see System::stageCopy).
Error stageCopy(const std::string& path, const FileRange& source, const std::string& staged);
// The same copy from a file already open for reading; source.path names it in
// error texts only.
Error stageCopy(const std::string& path, const UniqueFile& from, const FileRange& source,
                const std::string& staged);
// MoveFileExW(staged, path, replace existing, write through); a failure is
// "open <path>: <message>".
Error replaceFile(const std::string& staged, const std::string& path);
// Nothing when the file holds more than maxSize bytes.
std::optional<std::string> readFile(const std::string& path, size_t maxSize);
// The last-write time (100 ns units since 1601), asked through a handle of the
// file itself, so links are followed and a write by a program that still holds
// the file open shows; nothing when the path cannot be opened or queried.
std::optional<std::uint64_t> lastWriteTime(const std::string& path);

// Which file the path leads to, and when it was last written, in upper-case
// hex: the 64-bit volume serial number and the 128-bit file ID, where the
// volume gives them ("VVVVVVVVVVVVVVVV-<32 digits>-TTTTTTTTTTTTTTTT"), then,
// after a blank, the older form of the 32-bit serial and the 64-bit file index
// ("VVVVVVVV-<16 digits>-TTTTTTTTTTTTTTTT"), which an installer from before the
// 128-bit IDs wrote in its record; the older form alone where the volume gives
// no 128-bit ID. A rename within the volume keeps it. Nothing when it cannot be
// opened.
std::optional<std::string> fileIdentity(const std::string& path);
// The same text from what the system says of an open file (`id` nothing where
// it gives no 128-bit ID).
std::string identityOf(const BY_HANDLE_FILE_INFORMATION& info, const FILE_ID_INFO* id);
// The path is a read-only file or a folder.
bool refusesReplace(const std::string& path);

// The path exists and is not a directory.
bool isFile(const std::string& path);
// The path names a file that is not a plain file with one name: a hard link to
// another file, a symbolic link or another reparse point (looked at itself, not
// followed). False for a plain file, a folder, and a path that names nothing.
bool isLinkedFile(const std::string& path);
// Both paths name one and the same file (one volume and one file ID),
// whatever the names.
bool sameFile(const std::string& a, const std::string& b);

// The path for the wide-character API: past the classic length limit an absolute
// path gets the "\\?\" prefix, so long paths work without a manifest.
std::wstring systemPath(const std::string& path);
// The same for a path that is UTF-16 already (as the system gave it).
std::wstring systemPath(std::wstring path);

}  // namespace quev::fileops
