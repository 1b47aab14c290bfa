#include "win/folderlock.h"

#include <windows.h>

#include <cstdint>
#include <optional>

#include "win/fileops.h"
#include "win/wstr.h"
#include "winpath.h"

namespace quev {

namespace {

// The final path of what the path leads to, as the file system resolves it:
// links and junctions followed, 8.3 names in their long form, a substituted
// drive as the volume it stands for, a mapped drive as its share. Without a
// trailing separator. Nothing when the path cannot be opened.
std::optional<std::wstring> finalPath(const std::string& path) {
    const UniqueFile f(CreateFileW(fileops::systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f) return std::nullopt;
    std::wstring out(MAX_PATH, L'\0');
    for (int tries = 0; tries < 3; ++tries) {
        const DWORD n = GetFinalPathNameByHandleW(f.unsafeGet(), out.data(), DWORD(out.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            while (!out.empty() && out.back() == L'\\') out.pop_back();
            return out;
        }
        out.assign(n, L'\0');  // n counts the terminating NUL when the buffer was too small
    }
    return std::nullopt;
}

// The folder as the file system names it: the final path of the deepest part of
// the path that exists, followed by the elements below it that do not exist yet,
// as written. A folder not made yet thus gets the name it has once it is made:
// the elements still missing have no other spelling than the one given (no 8.3
// name, no link), and the part that exists is resolved either way. Nothing when
// not even the volume can be opened.
std::optional<std::wstring> resolvedFolder(const std::string& installDir) {
    const std::string clean = cleanPath(installDir);
    const size_t volume = volumeLength(clean);
    if (volume == 0) return std::nullopt;
    std::string existing = clean;
    std::string missing;
    for (;;) {
        // A volume alone ("C:") would name the drive's current directory: its root it is.
        if (const auto resolved = finalPath(existing.size() <= volume ? existing + "\\" : existing))
            return *resolved + widen(missing);
        const size_t cut = existing.find_last_of('\\');
        if (existing.size() <= volume || cut == std::string::npos || cut < volume) return std::nullopt;
        missing = existing.substr(cut) + missing;
        existing.resize(cut);
    }
}

}  // namespace

// In the session's own namespace: no other account can make or hold an object
// there, so no other user can keep this user's installs waiting (a name in the
// global namespace is open to everyone to create first). The cost is that two
// sessions of the same user at once are not kept apart.
//
// The name comes from the folder as the file system resolves it, so every
// spelling of one folder ("\\?\C:\...", an 8.3 name, a substituted or mapped
// drive, a path through a junction) waits for the same lock; only where nothing
// of the path can be opened does the text itself serve.
std::wstring folderLockName(const std::string& installDir) {
    const std::wstring path = resolvedFolder(installDir).value_or(widen(installDir));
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
    const std::wstring name = folderLockName(installDir);
    mutex_ = UniqueHandle(CreateMutexW(nullptr, FALSE, name.c_str()));
    unsigned long left = waitMs;
    if (!mutex_) {
        // No mutex opens under the name: another kind of object holds it (an
        // event, a section: made by mistake or to switch the lock off), or the
        // system makes none. That counts as a held lock, never as none: the run
        // tries again until the bound, then gives up as it would on a holder.
        const ULONGLONG until = GetTickCount64() + waitMs;
        for (ULONGLONG now = GetTickCount64(); !mutex_; now = GetTickCount64()) {
            if (now >= until) return false;
            Sleep(DWORD(until - now < kRetryMs ? until - now : kRetryMs));
            mutex_ = UniqueHandle(CreateMutexW(nullptr, FALSE, name.c_str()));
        }
        const ULONGLONG now = GetTickCount64();
        left = now < until ? static_cast<unsigned long>(until - now) : 0;
    }
    const DWORD r = WaitForSingleObject(mutex_.unsafeGet(), left);
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    return held_;
}

void FolderLock::release() {
    if (held_) ReleaseMutex(mutex_.unsafeGet());
    held_ = false;
    mutex_.reset();
}

}  // namespace quev
