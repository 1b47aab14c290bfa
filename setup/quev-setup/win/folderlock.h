#pragma once
// One run at a time for an install folder: a named mutex whose name comes from
// the folder as the file system resolves it.
#include <string>

#include "win/handle.h"

namespace quev {

// The mutex's name for an install folder: the same for every spelling of the
// folder (case, "\\?\", 8.3 names, substituted and mapped drives, links), and
// the same before the folder is made as after.
std::wstring folderLockName(const std::string& installDir);

class FolderLock {
public:
    FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() { release(); }

    // Waits up to waitMs for the folder's mutex; false when another run still
    // holds it then. A mutex whose holder ended without releasing it is taken
    // as free. A name under which no mutex opens (another kind of object has
    // it, or no mutex can be made) counts as held: the mutex is asked for again
    // every kRetryMs until waitMs have passed, then it is false as well.
    bool acquire(const std::string& installDir, unsigned long waitMs);
    void release();

    static constexpr unsigned long kRetryMs = 250;

private:
    UniqueHandle mutex_;
    bool held_ = false;
};

}  // namespace quev
