// The bundled client: the client's side of the health handshake through the
// client library (quev_client.h), then a small window that shows the version it
// runs as.
//
// Build-time switches make the test clients from the same source:
//   QUEV_HEALTH_MODE  0 confirmStart() (default), 1 echo the version with "\r\n",
//                     2 behind a UTF-8 byte-order mark, 3 behind a letter,
//                     4 write nothing, 5 echo it only after QUEV_HEALTH_DELAY_MS,
//                     6 echo it into the user's own local application data folder
//                     (the shell's known folder) instead of LOCALAPPDATA's,
//                     7 crash at once (an access violation), 8 end at once with
//                     exit status 3, writing nothing, 9 echo it with
//                     QUEV_HEALTH_BEFORE and QUEV_HEALTH_AFTER around it
//   QUEV_RECORD_STARTS  append "<version>\n" to client-starts.txt at each start
#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <string>

#include "quev_client.h"

#ifndef QUEV_HEALTH_MODE
#define QUEV_HEALTH_MODE 0
#endif
#ifndef QUEV_HEALTH_DELAY_MS
#define QUEV_HEALTH_DELAY_MS 23000
#endif
#ifndef QUEV_HEALTH_BEFORE
#define QUEV_HEALTH_BEFORE ""
#endif
#ifndef QUEV_HEALTH_AFTER
#define QUEV_HEALTH_AFTER ""
#endif

namespace {

std::wstring widen(const std::string& s) {
    std::wstring out(s.size(), L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), int(out.size())));
    return out;
}

std::wstring envVar(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return L"";
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

std::optional<std::string> readAll(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buf[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0) out.append(buf, got);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return out;
}

void writeAll(const std::wstring& path, const std::string& data, DWORD disposition) {
    HANDLE h =
        CreateFileW(path.c_str(), disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
}

void makeDirs(const std::wstring& path) {
    for (size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
}

// The faulty handshakes of the test clients; the sample client itself confirms
// through the library alone.
std::string faultyHandshake(const std::wstring& dir) {
    const std::string version = quev::client::versionFrom(readAll(dir + L"\\version.txt"));
    makeDirs(dir);
    std::string health = version;
    std::wstring healthDir = dir;
    if (QUEV_HEALTH_MODE == 1) health += "\r\n";
    if (QUEV_HEALTH_MODE == 2) health = "\xEF\xBB\xBF" + version;
    if (QUEV_HEALTH_MODE == 3) health = "v" + version;
    if (QUEV_HEALTH_MODE == 9) health = QUEV_HEALTH_BEFORE + version + QUEV_HEALTH_AFTER;
    if (QUEV_HEALTH_MODE == 6) {
        PWSTR known = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)))
            healthDir = std::wstring(known) + L"\\MireloCloud\\Quev";
        CoTaskMemFree(known);
        makeDirs(healthDir);
    }
    if (QUEV_HEALTH_MODE != 4 && QUEV_HEALTH_MODE != 5)
        writeAll(healthDir + L"\\update-health.txt", health, CREATE_ALWAYS);
    return version;
}

std::wstring gVersion;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT rc;
            GetClientRect(hwnd, &rc);
            const std::wstring text = L"Mirelo\u6570\u636e\u53f0 " + gVersion;
            DrawTextW(dc, text.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // The install folder comes from this user's LOCALAPPDATA, never from where
    // this image lies.
    if (QUEV_HEALTH_MODE == 7) RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    if (QUEV_HEALTH_MODE == 8) return 3;
    const std::wstring dir = envVar(L"LOCALAPPDATA") + L"\\MireloCloud\\Quev";
    const std::string version = QUEV_HEALTH_MODE == 0 ? quev::client::confirmStart() : faultyHandshake(dir);
#ifdef QUEV_RECORD_STARTS
    writeAll(dir + L"\\client-starts.txt", version + "\n", OPEN_ALWAYS);
#endif
    if (QUEV_HEALTH_MODE == 5) {
        Sleep(QUEV_HEALTH_DELAY_MS);
        writeAll(dir + L"\\update-health.txt", version, CREATE_ALWAYS);
    }

    gVersion = widen(version);
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"MireloSampleClient";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Mirelo\u6570\u636e\u53f0", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 420, 200, nullptr, nullptr, instance, nullptr);
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
