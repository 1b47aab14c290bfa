#pragma once
// Windows error codes as the installer reports them: the system's message for
// a code, and the failures of a file operation that name their path.
#include <string>
#include <string_view>

#include "error.h"

namespace quev {

// The system's message for a Windows error code: US English first, then the
// default language, trailing CR/LF removed; "winapi error #N" when neither exists.
std::string systemMessage(unsigned long code);

// "op path: <system message>" and "rename old new: <system message>", carrying
// the code.
Error systemPathError(std::string_view op, std::string_view path, unsigned long code);
Error systemRenameError(std::string_view from, std::string_view to, unsigned long code);

}  // namespace quev
