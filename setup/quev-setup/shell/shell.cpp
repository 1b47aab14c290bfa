#include "shell/shell.h"

#include <windows.h>

#include <optional>

#include "shell/process.h"
#include "win/wstr.h"

namespace quev {

namespace {

using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// user32.dll from the system folder only, never from the current directory or
// PATH: a planted copy beside the installer must not be loaded. Loaded when the
// first dialog is shown and kept for the life of the process.
MessageBoxFn messageBoxFunction() {
    static const MessageBoxFn fn = []() -> MessageBoxFn {
        HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!user32) return nullptr;
        return reinterpret_cast<MessageBoxFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
    }();
    return fn;
}

}  // namespace

void endProcesses(const ProcessRunner& runner, const std::string& imageName) {
    runner.run("taskkill.exe", {"/F", "/IM", imageName}, Wait::untilExit);
}

bool launchViaShell(const ProcessRunner& runner, const std::string& path) {
    return runner.run("explorer.exe", {path}, Wait::no);
}

void message(const std::string& caption, const std::string& text) {
    const MessageBoxFn messageBox = messageBoxFunction();
    if (!messageBox) return;
    // A text with a NUL cannot be passed as a C string: it goes as null.
    const std::optional<std::wstring> c = widenCString(caption);
    const std::optional<std::wstring> t = widenCString(text);
    messageBox(nullptr, t ? t->c_str() : nullptr, c ? c->c_str() : nullptr, MB_OK | MB_ICONERROR);
}

}  // namespace quev
