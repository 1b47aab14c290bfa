#include "win/ownpayload.h"

#include <windows.h>

#include "win/fileops.h"
#include "win/syserror.h"
#include "win/wstr.h"

namespace quev {

namespace {

// The running program's file as the system names it, or "" (with the last
// error set).
std::wstring ownPath() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return buf;
}

}  // namespace

Error OwnFile::open() {
    const std::wstring wide = ownPath();
    if (wide.empty()) return systemPathError("read", "", GetLastError());
    // The file is opened by the name the system gave, not by its UTF-8 form
    // (which does not carry an unpaired surrogate); that form only names it in
    // error texts. No FILE_SHARE_WRITE or FILE_SHARE_DELETE: see the class comment.
    path_ = narrow(wide);
    f_ = UniqueFile(CreateFileW(fileops::systemPath(wide).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f_) return systemPathError("read", path_, GetLastError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f_.unsafeGet(), &size)) return systemPathError("read", path_, GetLastError());
    size_ = static_cast<uint64_t>(size.QuadPart);
    return Error::none();
}

Error OwnFile::readAt(uint64_t offset, size_t count, char* out) {
    if (!f_.readAt(offset, count, out)) return systemPathError("read", path_, GetLastError());
    return Error::none();
}

Error readOwnPayload(OwnFile& own, Payload& out) { return readPayload(own, own.path(), out); }

}  // namespace quev
