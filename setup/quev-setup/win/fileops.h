#pragma once
// File operations with the exact semantics the deployment and the rollback rely on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "../error.h"
#include "../system.h"

namespace quev::fileops {

Error makeDirs(const std::string& path);
bool exists(const std::string& path);
void remove(const std::string& path);
Error rename(const std::string& from, const std::string& to);
Error writeFile(const std::string& path, const void* data, size_t size);
// The bytes of the range into `staged`, flushed to the disk; errors name `path`
// (see System::writeFile).
Error writeFile(const std::string& path, const FileRange& source, const std::string& staged);
// MoveFileExW(staged, path, replace existing, write through); a failure is
// "open <path>: <message>".
Error replaceFile(const std::string& staged, const std::string& path);
// Nothing when the file holds more than maxSize bytes.
std::optional<std::string> readFile(const std::string& path, size_t maxSize);
// The last-write time (100 ns units since 1601), following links; nothing when
// the path cannot be queried.
std::optional<std::uint64_t> lastWriteTime(const std::string& path);

// The path exists and is not a directory.
bool isFile(const std::string& path);
// Both paths name one and the same file (one volume serial number and one file
// index), whatever the names.
bool sameFile(const std::string& a, const std::string& b);

// The path for the wide-character API: past the classic length limit an absolute
// path gets the "\\?\" prefix, so long paths work without a manifest.
std::wstring systemPath(const std::string& path);

}  // namespace quev::fileops
