#pragma once
// The system's message for a Windows error code in one language, as
// FormatMessageW gives it. One source for the installer's error texts
// (win/syserror.h, which asks for US English first) and the client library's
// (the user's own language, with the code beside it): Win32 and the standard
// library only, C++17, header-only, and shipped as it is in the release kit
// beside the library (a client's build lines name no file for it).
#include <windows.h>

#include <optional>
#include <string>

namespace quev {

// The message for `code` in `language` (a language identifier; 0 lets the
// system choose, the user's language first), without the line breaks at its
// end; nothing when the system has no message for the code in that language.
inline std::optional<std::wstring> systemMessageIn(unsigned long code, unsigned long language) {
    // The buffer the system allocates goes back to it however this ends.
    struct Buffer {
        wchar_t* text = nullptr;
        ~Buffer() { LocalFree(text); }
    } buffer;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
    if (n == 0 || buffer.text == nullptr) return std::nullopt;
    std::wstring text(buffer.text, n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return text;
}

}  // namespace quev
