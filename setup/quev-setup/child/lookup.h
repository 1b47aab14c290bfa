#pragma once
// Finding a tool such as "taskkill.exe" before it is started. The search follows
// the system's order (current directory, then PATH, with PATHEXT) but refuses
// every result that could come from the current directory or a relative PATH
// entry instead of the real tool: a planted copy must never run.
#include <optional>
#include <string>
#include <string_view>

namespace quev {

// What the lookup asks of the file system.
class FileProbe {
public:
    virtual ~FileProbe() = default;
    // The path exists and is not a directory.
    virtual bool isFile(const std::string& path) = 0;
    // Both paths name one and the same file (not merely the same name).
    virtual bool sameFile(const std::string& a, const std::string& b) = 0;
};

// The inputs of a lookup, taken from the process at the time of the call.
struct LookupContext {
    std::optional<std::string> path;     // PATH; nothing when unset
    std::optional<std::string> pathExt;  // PATHEXT; nothing when unset
    bool noCurrentDirectory = false;     // NoDefaultCurrentDirectoryInExePath exists
    std::string currentDirectory;
};

// The full path of the tool found in an absolute PATH directory, or nothing when
// it is not there, when the current directory holds a different file of that
// name, or when it would be found only in the current directory or through a
// relative PATH entry. The name must be a bare file name.
std::optional<std::string> findExecutable(std::string_view name, const LookupContext& ctx, FileProbe& probe);

}  // namespace quev
