/*
 * Turns Windows error codes into the installer's error texts. A message is looked up in US
 * English, then in the language the system picks, then replaced by a numbered fallback, and
 * wrapped into path or rename errors.
 */
#include "win/syserror.h"

#include <windows.h>

#include "win/sysmessage.h"
#include "win/wstr.h"

namespace quev {

std::string systemMessage(unsigned long code) {
    // 0x409 is the US English language identifier, and 0 lets the system choose when that message
    // is absent.
    if (auto m = systemMessageIn(code, 0x409)) return narrow(*m);
    if (auto m = systemMessageIn(code, 0)) return narrow(*m);
    return "winapi error #" + decimal(code);
}

// The portable constants must equal the codes the system reports, and a mismatch stops the build.
static_assert(kFileNotFound == ERROR_FILE_NOT_FOUND && kPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(kReadFault == ERROR_READ_FAULT && kHandleEof == ERROR_HANDLE_EOF && kDiskFull == ERROR_DISK_FULL);

Error systemPathError(std::string_view op, std::string_view path, unsigned long code) {
    return pathError(op, path, systemMessage(code), code);
}

Error systemRenameError(std::string_view from, std::string_view to, unsigned long code) {
    return renameError(from, to, systemMessage(code), code);
}

}  // namespace quev
