// The bundled client: the client's side of the health handshake, then a small
// window that shows the version it runs as.
//
// Build-time switches make the test clients from the same source:
//   QUEV_HEALTH_MODE  0 echo the version (default), 1 echo it with "\r\n",
//                     2 behind a UTF-8 byte-order mark, 3 behind a letter,
//                     4 write nothing, 5 echo it only after QUEV_HEALTH_DELAY_MS
//   QUEV_RECORD_STARTS  append "<version>\n" to client-starts.txt at each start
#include <windows.h>

#include <string>

#include "handshake.h"
#include "win/wstr.h"

#ifndef QUEV_HEALTH_MODE
#define QUEV_HEALTH_MODE 0
#endif
#ifndef QUEV_HEALTH_DELAY_MS
#define QUEV_HEALTH_DELAY_MS 23000
#endif

namespace {

std::wstring envVar(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return L"";
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

bool readAll(const std::wstring& path, std::string& out) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return ok;
}

void writeAll(const std::wstring& path, const std::string& data, DWORD disposition) {
    HANDLE h = CreateFileW(path.c_str(), disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
    const std::wstring dir = envVar(L"LOCALAPPDATA") + L"\\MireloCloud\\Quev";
    std::string raw;
    std::string version;
    if (readAll(dir + L"\\version.txt", raw)) version = std::string(quev::trimWhiteSpace(raw));
    if (version.empty()) version = "0.1.0";
    makeDirs(dir);

    std::string health = version;
    if (QUEV_HEALTH_MODE == 1) health += "\r\n";
    if (QUEV_HEALTH_MODE == 2) health = "\xEF\xBB\xBF" + version;
    if (QUEV_HEALTH_MODE == 3) health = "v" + version;
    if (QUEV_HEALTH_MODE != 4 && QUEV_HEALTH_MODE != 5)
        writeAll(dir + L"\\update-health.txt", health, CREATE_ALWAYS);
#ifdef QUEV_RECORD_STARTS
    writeAll(dir + L"\\client-starts.txt", version + "\n", OPEN_ALWAYS);
#endif
    if (QUEV_HEALTH_MODE == 5) {
        Sleep(QUEV_HEALTH_DELAY_MS);
        writeAll(dir + L"\\update-health.txt", health, CREATE_ALWAYS);
    }

    gVersion = quev::widen(version);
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
