#pragma once
// The Windows helpers the library's units share: not part of the library's
// interface (the declarations a client uses are in quev_client.h), shipped beside
// the units because they include it. Windows only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quev_common.h"
#include "sha256.h"
#include "sysmessage.h"

namespace quev::client::win {

// A handle closed at the end of the scope; INVALID_HANDLE_VALUE and null are no handle.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            if (h_) CloseHandle(h_);
            h_ = o.release();
        }
        return *this;
    }
    ~Handle() {
        if (h_) CloseHandle(h_);
    }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() {
        const HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_;
};

inline std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for an error code, on one line, in the user's language
// (which the system chooses), with the code beside it.
inline std::string systemText(DWORD code) {
    const std::optional<std::wstring> message = quev::systemMessageIn(code, 0);
    const std::string text = message ? std::string(trimWhiteSpace(narrow(*message))) : std::string();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return text.empty() ? std::string("error ") + hex : text + " (" + hex + ")";
}

inline std::wstring envValue(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

// The file's bytes; nothing when it cannot be read or holds more than `limit`.
inline std::optional<std::string> readWhole(const std::wstring& path,
                                            std::size_t limit = std::string().max_size()) {
    Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return std::nullopt;
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f.get(), buffer, sizeof buffer, &got, nullptr)) {
        if (got == 0) return out;
        out.append(buffer, got);
        if (out.size() > limit) return std::nullopt;
    }
    return std::nullopt;
}

// Every folder of the path from the drive (or share) on, where missing.
inline void makeFolders(const std::wstring& path) {
    std::size_t from = 3;
    if (path.rfind(L"\\\\", 0) == 0) {  // \\server\share\ is not made
        from = path.find(L'\\', 2);
        from = from == std::wstring::npos ? path.size() : path.find(L'\\', from + 1);
        if (from == std::wstring::npos) from = path.size();
    }
    for (std::size_t i = from; i <= path.size(); ++i)
        if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// Writes the data as the whole file; 0, or the system's error code of the call that
// failed. With `flush`, the data is on the disk before the file is closed.
inline DWORD writeWhole(const std::wstring& path, std::string_view data, bool flush = false) {
    Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return GetLastError();
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(f.get(), data.data(), DWORD(data.size()), &written, nullptr)) return GetLastError();
        if (written == 0) return ERROR_WRITE_FAULT;
        data.remove_prefix(written);
    }
    if (flush && !FlushFileBuffers(f.get())) return GetLastError();
    return 0;
}

// The SHA-256 of the open file from its start, as hex; nothing after a failed read.
inline std::optional<std::string> hashOf(HANDLE file, DWORD& failure) {
    quev::Sha256 hash;
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    for (;;) {
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            failure = GetLastError();
            return std::nullopt;
        }
        if (got == 0) return quev::toHex(hash.finish());
        hash.update(buffer.data(), got);
    }
}

// Up to `count` bytes of the file from `offset` (fewer at its end), whatever its
// file pointer; nothing after a failed read.
inline std::optional<std::string> readAt(HANDLE file, std::uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        OVERLAPPED at{};
        at.Offset = DWORD((offset + got) & 0xFFFFFFFFu);
        at.OffsetHigh = DWORD((offset + got) >> 32);
        DWORD n = 0;
        if (!ReadFile(file, &out[got], DWORD(count - got), &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::nullopt;
        }
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

inline std::wstring installFolder(const std::wstring& localAppData) {
    return localAppData + L"\\" + widen(kInstallFolder);
}
inline std::wstring clientFolder(const std::wstring& localAppData) {
    return localAppData + L"\\" + widen(kClientFolder);
}

// The version a client runs as: version.txt of the install folder, trimmed.
inline std::string runningVersion(const std::wstring& localAppData) {
    return versionFrom(readWhole(installFolder(localAppData) + L"\\" + widen(kVersionFile)));
}

inline bool isBusy(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

// A name part no other process, and no other call in this one, uses at the same time.
inline std::wstring uniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    return L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

}  // namespace quev::client::win
