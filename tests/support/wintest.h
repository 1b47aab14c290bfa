#pragma once
// Helpers for tests that run Windows programs under Wine: sandboxes, child
// processes with a chosen environment, files, and a reader for message boxes.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

// Folder of the running test program, and the build tree above it.
std::wstring testBinDir();
std::wstring buildDir();
// The installer built with the default payload, and a build output by name.
std::wstring installerPath();
std::wstring buildFile(const std::wstring& relative);

std::wstring systemDir();  // C:\windows\system32

// FormatMessageW's text for a system error code in US English, as it comes
// (trailing line break included); empty when there is none.
std::wstring formatMessage(DWORD code);

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& w);

// Files (paths as Windows sees them).
bool fileExists(const std::wstring& path);
bool dirExists(const std::wstring& path);
std::optional<std::string> readFile(const std::wstring& path);
bool writeFile(const std::wstring& path, const std::string& data);
bool makeDirs(const std::wstring& path);
bool copyFile(const std::wstring& from, const std::wstring& to);
// True when the file is gone afterwards (or was never there).
bool removeFileIfAny(const std::wstring& path);
// Every entry below the folder, removed; the folder itself too.
void removeTree(const std::wstring& path);

// A user profile folder made for one test: <root>\AppData\Local is LOCALAPPDATA,
// <root>\Desktop exists unless asked not to.
struct Sandbox {
    std::wstring profile;
    std::wstring localAppData;
    std::wstring installDir;  // localAppData\MireloCloud\Quev
    std::wstring exePath;
    std::wstring desktopLink;
    std::wstring startMenuLink;
};
Sandbox makeSandbox(const std::wstring& profile, bool withDesktop = true);

// Changes to the test's own environment for one child: a value to set, or
// nothing to remove the variable.
using EnvChanges = std::map<std::wstring, std::optional<std::wstring>>;

struct RunResult {
    bool started = false;
    bool timedOut = false;
    DWORD exitCode = 0;
    std::chrono::milliseconds elapsed{0};
};

// Runs the program with the argument text (already quoted) and waits for it.
RunResult run(const std::wstring& exe, const std::wstring& args, const EnvChanges& env = {},
              const std::wstring& cwd = L"", DWORD timeoutMs = 120000);

struct Dialog {
    std::string caption;
    std::string text;
    bool operator==(const Dialog&) const = default;
};

// Watches for message boxes (visible top-level windows of class #32770) in the
// session, records caption and text in the order they appear, and presses OK.
class DialogReader {
public:
    // onSeen runs for each new dialog before it is dismissed, holdMs later.
    explicit DialogReader(std::function<void(const Dialog&)> onSeen = nullptr, DWORD holdMs = 0);
    ~DialogReader();
    DialogReader(const DialogReader&) = delete;
    DialogReader& operator=(const DialogReader&) = delete;
    std::vector<Dialog> dialogs();

private:
    void loop();
    std::function<void(const Dialog&)> onSeen_;
    DWORD holdMs_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Dialog> seen_;
    std::vector<HWND> handled_;
    std::thread thread_;
};

}  // namespace wintest
