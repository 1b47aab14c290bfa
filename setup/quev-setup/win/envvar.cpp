#include "envvar.h"

#include <windows.h>

#include "wstr.h"

namespace quev {

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::wstring wname = widen(name);
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The value may change between the two calls: ask again until it fits.
    std::wstring value;
    for (;;) {
        value.assign(n, L'\0');
        const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
        if (got < n) {
            value.resize(got);
            return narrow(value);
        }
        n = got;
    }
}

}  // namespace quev
