#include "win/envvar.h"

#include <windows.h>

#include "win/wstr.h"

namespace quev {

namespace {

// The value as the system holds it, in UTF-16.
std::optional<std::wstring> wideVariable(const std::string& name) {
    const std::wstring wname = widen(name);
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    // The value may change between the two calls: ask again until it fits.
    std::wstring value;
    for (;;) {
        value.assign(n, L'\0');
        const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
        if (got < n) {
            value.resize(got);
            return value;
        }
        n = got;
    }
}

}  // namespace

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::optional<std::wstring> value = wideVariable(name);
    if (!value) return std::nullopt;
    return narrow(*value);
}

std::optional<std::string> exactEnvironmentVariable(const std::string& name) {
    const std::optional<std::wstring> value = wideVariable(name);
    if (!value) return std::nullopt;
    if (!isWellFormedUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(value->data()), value->size())))
        return std::nullopt;
    return narrow(*value);
}

}  // namespace quev
