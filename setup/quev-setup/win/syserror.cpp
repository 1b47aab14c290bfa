#include "win/syserror.h"

#include <windows.h>

#include "win/handle.h"
#include "win/wstr.h"

namespace quev {

namespace {

std::optional<std::string> lookup(DWORD code, DWORD lang) {
    LocalMemory<wchar_t> buf;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, lang, reinterpret_cast<wchar_t*>(buf.out()), 0, nullptr);
    if (n == 0 || buf.unsafeGet() == nullptr) return std::nullopt;
    std::wstring text(buf.unsafeGet(), n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return narrow(text);
}

}  // namespace

std::string systemMessage(unsigned long code) {
    if (auto m = lookup(code, 0x409)) return *m;
    if (auto m = lookup(code, 0)) return *m;
    return "winapi error #" + decimal(code);
}

static_assert(kFileNotFound == ERROR_FILE_NOT_FOUND && kPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(kReadFault == ERROR_READ_FAULT && kHandleEof == ERROR_HANDLE_EOF && kDiskFull == ERROR_DISK_FULL);

Error systemPathError(std::string_view op, std::string_view path, unsigned long code) {
    return pathError(op, path, systemMessage(code), code);
}

Error systemRenameError(std::string_view from, std::string_view to, unsigned long code) {
    return renameError(from, to, systemMessage(code), code);
}

}  // namespace quev
