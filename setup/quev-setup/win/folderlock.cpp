#include "folderlock.h"

#include <windows.h>

#include <cstdint>

#include "wstr.h"

namespace quev {

// In the session's own namespace: no other account can make or hold an object
// there, so no other user can keep this user's installs waiting (a name in the
// global namespace is open to everyone to create first). The cost is that two
// sessions of the same user at once are not kept apart.
std::wstring folderLockName(const std::string& installDir) {
    const std::wstring path = widen(installDir);
    std::wstring upper(path.size(), L'\0');
    if (path.empty() || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(), int(path.size()),
                                      upper.data(), int(upper.size()), nullptr, nullptr, 0) != int(path.size()))
        upper = path;
    // FNV-1a over the UTF-16 code units: the path itself may be longer than a
    // name may be.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t c : upper) {
        hash ^= uint16_t(c);
        hash *= 0x100000001b3ull;
    }
    std::wstring name = L"Local\\MireloQuevSetup-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 15];
    return name;
}

bool FolderLock::acquire(const std::string& installDir, unsigned long waitMs) {
    release();
    mutex_ = UniqueHandle(CreateMutexW(nullptr, FALSE, folderLockName(installDir).c_str()));
    // Without a mutex the run is what every run was before there was one.
    if (!mutex_) return true;
    const DWORD r = WaitForSingleObject(mutex_.unsafeGet(), waitMs);
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    return held_;
}

void FolderLock::release() {
    if (held_) ReleaseMutex(mutex_.unsafeGet());
    held_ = false;
    mutex_.reset();
}

}  // namespace quev
