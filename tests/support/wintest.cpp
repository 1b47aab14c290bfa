#include "wintest.h"

#include <algorithm>

namespace wintest {

std::wstring widen(const std::string& s) {
    if (s.empty()) return L"";
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

static std::wstring parentOf(const std::wstring& p) {
    const size_t i = p.find_last_of(L"\\/");
    return i == std::wstring::npos ? p : p.substr(0, i);
}

std::wstring testBinDir() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    return parentOf(std::wstring(buf, n));
}

std::wstring buildDir() { return parentOf(testBinDir()); }
std::wstring installerPath() { return buildDir() + L"\\quev-setup.exe"; }
std::wstring buildFile(const std::wstring& relative) { return buildDir() + L"\\" + relative; }

std::wstring systemDir() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return std::wstring(buf, n);
}

std::wstring formatMessage(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0x409, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text(buf ? buf : L"", n);
    if (buf) LocalFree(buf);
    return text;
}

bool fileExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool dirExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> readFile(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

bool writeFile(const std::wstring& path, const std::string& data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == data.size();
}

bool makeDirs(const std::wstring& path) {
    for (size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    return dirExists(path);
}

bool copyFile(const std::wstring& from, const std::wstring& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

bool removeFileIfAny(const std::wstring& path) {
    DeleteFileW(path.c_str());
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!RemoveDirectoryW(path.c_str())) DeleteFileW(path.c_str());
}

Sandbox makeSandbox(const std::wstring& profile, bool withDesktop) {
    Sandbox s;
    s.profile = profile;
    s.localAppData = profile + L"\\AppData\\Local";
    s.installDir = s.localAppData + L"\\MireloCloud\\Quev";
    s.exePath = s.installDir + L"\\MireloNativeUI.exe";
    s.desktopLink = profile + L"\\Desktop\\Mirelo\u6570\u636e\u53f0.lnk";
    s.startMenuLink = profile +
                      L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Mirelo\u6570\u636e\u53f0.lnk";
    makeDirs(s.localAppData);
    makeDirs(profile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs");
    if (withDesktop) makeDirs(profile + L"\\Desktop");
    return s;
}

static std::wstring environmentBlock(const EnvChanges& changes) {
    // Case-insensitive names, as Windows matches them.
    auto upper = [](std::wstring s) {
        for (auto& c : s) c = towupper(c);
        return s;
    };
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> vars;  // UPPER -> (name, value)
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        const size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        const std::wstring name = entry.substr(0, eq);
        vars[upper(name)] = {name, entry.substr(eq + 1)};
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : changes) {
        if (value)
            vars[upper(name)] = {name, *value};
        else
            vars.erase(upper(name));
    }
    std::wstring out;
    for (const auto& [key, nv] : vars) {
        out += nv.first + L"=" + nv.second;
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

RunResult run(const std::wstring& exe, const std::wstring& args, const EnvChanges& env,
              const std::wstring& cwd, DWORD timeoutMs) {
    RunResult r;
    std::wstring cmd = L"\"" + exe + L"\"";
    if (!args.empty()) cmd += L" " + args;
    std::wstring envBlock = environmentBlock(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const auto t0 = std::chrono::steady_clock::now();
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        envBlock.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
        return r;
    r.started = true;
    CloseHandle(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        r.timedOut = true;
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
    CloseHandle(pi.hProcess);
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return r;
}

namespace {

struct Found {
    std::vector<HWND> boxes;
};

BOOL CALLBACK collect(HWND hwnd, LPARAM lp) {
    wchar_t cls[64];
    if (IsWindowVisible(hwnd) && GetClassNameW(hwnd, cls, 64) && std::wstring(cls) == L"#32770")
        reinterpret_cast<Found*>(lp)->boxes.push_back(hwnd);
    return TRUE;
}

std::wstring windowText(HWND hwnd) {
    const int n = GetWindowTextLengthW(hwnd);
    std::wstring s(n + 1, L'\0');
    const int got = GetWindowTextW(hwnd, s.data(), n + 1);
    s.resize(got);
    return s;
}

BOOL CALLBACK staticText(HWND child, LPARAM lp) {
    wchar_t cls[64];
    if (GetClassNameW(child, cls, 64) && _wcsicmp(cls, L"Static") == 0) {
        const std::wstring t = windowText(child);
        if (!t.empty()) {
            *reinterpret_cast<std::wstring*>(lp) = t;
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

DialogReader::DialogReader(std::function<void(const Dialog&)> onSeen, DWORD holdMs)
    : onSeen_(std::move(onSeen)), holdMs_(holdMs), thread_([this] { loop(); }) {}

DialogReader::~DialogReader() {
    stop_ = true;
    thread_.join();
}

std::vector<Dialog> DialogReader::dialogs() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

void DialogReader::loop() {
    while (!stop_) {
        Found found;
        EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
        for (HWND hwnd : found.boxes) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (std::find(handled_.begin(), handled_.end(), hwnd) != handled_.end()) continue;
            }
            std::wstring text;
            EnumChildWindows(hwnd, staticText, reinterpret_cast<LPARAM>(&text));
            if (text.empty()) continue;  // not fully built yet: look again next round
            const Dialog d{narrow(windowText(hwnd)), narrow(text)};
            {
                std::lock_guard<std::mutex> lock(mu_);
                handled_.push_back(hwnd);
                seen_.push_back(d);
            }
            if (onSeen_) onSeen_(d);
            if (holdMs_) Sleep(holdMs_);
            PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
        }
        Sleep(50);
    }
}

}  // namespace wintest
