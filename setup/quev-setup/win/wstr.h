#pragma once
// UTF-8 text to NUL-terminated UTF-16 for the Windows API, and back.
#include <optional>
#include <string>
#include <string_view>

#include "utf.h"

namespace quev {

inline std::wstring widen(std::string_view s) {
    const std::u16string u = utf8ToUtf16(s);
    return std::wstring(u.begin(), u.end());
}

// Nothing when the text holds a NUL and so cannot be passed as a C string.
inline std::optional<std::wstring> widenCString(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return std::nullopt;
    return widen(s);
}

inline std::string narrow(std::wstring_view w) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace quev
