#pragma once
// What the Windows tests of the shell layer and of the installer share: the
// reporter fixture's log, changes to the test's own environment and current
// directory that are undone at the end of the scope, fresh folders.
#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wintest.h"

namespace shelltest {

// One start of the reporter fixture: its "key=value" lines.
using Record = std::map<std::string, std::string>;

inline std::vector<Record> readRecords(const std::wstring& log) {
    std::vector<Record> out;
    const std::optional<std::string> text = wintest::readFile(log);
    if (!text) return out;
    Record cur;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            continue;
        }
        const size_t eq = line.find('=');
        cur[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return out;
}

// The records once there are at least `count` of them, or what is there after the timeout.
inline std::vector<Record> waitForRecords(const std::wstring& log, size_t count, DWORD timeoutMs = 20000) {
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    std::vector<Record> r = readRecords(log);
    while (r.size() < count && GetTickCount64() < until) {
        Sleep(50);
        r = readRecords(log);
    }
    return r;
}

// The name Windows gives the NUL device, and the one Wine gives it.
inline bool isNulDevice(const std::string& objectName) {
    return objectName == R"(\Device\Null)" || objectName == R"(\??\Z:\dev\null)";
}

// A variable of the test's own environment set (or removed) until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
        wchar_t buf[32768];
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(name_.c_str(), buf, 32768);
        if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buf, n);
        SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    const std::optional<std::wstring>& previous() const { return old_; }

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::wstring& dir) {
        wchar_t buf[MAX_PATH];
        old_.assign(buf, GetCurrentDirectoryW(MAX_PATH, buf));
        ok_ = SetCurrentDirectoryW(dir.c_str()) != 0;
    }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;
    ~ScopedCurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::wstring old_;
    bool ok_ = false;
};

inline std::wstring currentDirectory() {
    wchar_t buf[MAX_PATH];
    return std::wstring(buf, GetCurrentDirectoryW(MAX_PATH, buf));
}

// The system's text for an error code as the installer shows it: US English,
// trailing line breaks removed, UTF-8.
inline std::string systemText(DWORD code) {
    std::wstring text = wintest::formatMessage(code);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return wintest::narrow(text);
}

inline std::wstring fixture(const std::wstring& exe) { return wintest::testBinDir() + L"\\fixtures\\" + exe; }

// An empty folder at the path, whatever was there before.
inline std::wstring freshDir(const std::wstring& path) {
    wintest::removeTree(path);
    wintest::makeDirs(path);
    return path;
}

inline std::wstring envValue(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// A folder of reporter copies standing in for the system tools, to put first in PATH.
inline std::wstring standInTools(const std::wstring& dir) {
    freshDir(dir);
    for (const wchar_t* tool : {L"taskkill.exe", L"explorer.exe", L"powershell.exe"})
        wintest::copyFile(fixture(L"reporter.exe"), dir + L"\\" + tool);
    return dir;
}

}  // namespace shelltest
