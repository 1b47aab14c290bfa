/*
 * Carries out System operations on Windows by passing each one to the fileops and shell helpers.
 * Only getEnv does work of its own, calling the wide-character API and converting between UTF-8
 * and UTF-16.
 */
#include "winsystem.h"

#include <windows.h>

#include "../shell/shell.h"
#include "fileops.h"
#include "wstr.h"

namespace quev {

std::optional<std::string> WindowsSystem::getEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    // Cleared first so a zero result can be told apart. A missing variable sets
    // ERROR_ENVVAR_NOT_FOUND and gives nothing, while a zero without that error gives an empty
    // string.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The size query counts the terminating NUL, so for "abc" n is 4.
    std::wstring value(n, L'\0');
    // With the buffer large enough, this call returns the characters copied without the NUL, 3 for
    // "abc", so the resize drops the trailing NUL.
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

Error WindowsSystem::makeDirs(const std::string& path) { return fileops::makeDirs(path); }
bool WindowsSystem::exists(const std::string& path) { return fileops::exists(path); }
void WindowsSystem::remove(const std::string& path) { fileops::remove(path); }
Error WindowsSystem::rename(const std::string& from, const std::string& to) {
    return fileops::rename(from, to);
}
Error WindowsSystem::writeFile(const std::string& path, const void* data, size_t size) {
    return fileops::writeFile(path, data, size);
}
std::optional<std::string> WindowsSystem::readFile(const std::string& path) {
    return fileops::readFile(path);
}
void WindowsSystem::sleepMs(unsigned ms) { Sleep(ms); }
// The shell layer's stop is named in full because this member has the same name.
void WindowsSystem::stop(const std::string& imageName) { quev::stop(imageName); }
bool WindowsSystem::launchViaShell(const std::string& path) { return quev::launchViaShell(path); }
void WindowsSystem::message(const std::string& caption, const std::string& text) {
    quev::message(caption, text);
}
void WindowsSystem::createShortcut(const std::string& target, const std::string& workDir,
                                   const std::string& linkPath) {
    quev::createShortcut(target, workDir, linkPath);
}

}  // namespace quev
