// A minimal client on the client library: it confirms its start first, then
// shows its version in a window, and what became of its last update. Started as
//     MireloNativeUI.exe --update-from C:\path\quev-setup.exe
// it plays the updater once the download is done: it hands over to that
// installer, checked against C:\path\quev-setup.exe.sha256, in two steps: the
// installer is checked and waits, the client saves what it must, then lets the
// installer run and ends at once.
//
// Release builds check the installer's signature too, and that the release's own
// certificate signed it: build them with EXAMPLE_SIGNER_SHA256 defined as that
// certificate's SHA-256 thumbprint, the line
//     openssl x509 -in codesign.pem -noout -fingerprint -sha256
// prints as it is (or PowerShell's GetCertHashString("SHA256")), for instance
//     -DEXAMPLE_SIGNER_SHA256="\"sha256 Fingerprint=49:DA:...\""
// A pin with a typo stops the build (the static_assert below), not every update
// on the users' machines. (The .sha256 text comes from the same server as the
// installer, so alone it tells a damaged download, not a changed one.)
#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <string_view>

#include "quev_client.h"

#ifdef EXAMPLE_SIGNER_SHA256
// Through a renewal of the certificate, pin the old and the new one: a list.
constexpr std::string_view kReleaseCertificateSha256 = EXAMPLE_SIGNER_SHA256;
static_assert(
    quev::client::isThumbprintPin(kReleaseCertificateSha256),
    "EXAMPLE_SIGNER_SHA256 is not a SHA-256 thumbprint: take the line openssl -fingerprint -sha256 prints");
#endif

namespace {

std::wstring widen(const std::string& s) {
    std::wstring out(s.size(), L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), int(out.size())));
    return out;
}

std::string narrow(const std::wstring& s) {
    std::string out(s.size() * 3, '\0');
    out.resize(
        WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), int(out.size()), nullptr, nullptr));
    return out;
}

std::optional<std::string> readAll(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

std::wstring gText;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT rc;
        GetClientRect(hwnd, &rc);
        DrawTextW(dc, gText.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        EndPaint(hwnd, &ps);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// The client's own state, saved before it hands over (this example has none).
void saveState() {}

// The updater's part once the installer and its .sha256 file are downloaded.
int handOverTo(const std::wstring& installer) {
    quev::client::UpdateChecks checks;
#ifdef EXAMPLE_SIGNER_SHA256
    checks.signature = true;
    checks.signerSha256 = {std::string(kReleaseCertificateSha256)};
#endif
    const std::optional<std::string> sha256 = readAll(installer + L".sha256");
    std::string error = "no checksum file " + narrow(installer) + ".sha256";
    if (sha256) {
        // Checked, held, and waiting: nothing runs until commit().
        quev::client::HandOver handOver = quev::client::prepareUpdate(installer, *sha256, checks);
        if (handOver.ready()) {
            saveState();
            const quev::client::Outcome committed = handOver.commit();
            if (committed.ok()) return 0;  // at once: the installer takes over from here
            error = committed.error;
        } else {
            error = handOver.error();
        }
    }
    MessageBoxW(nullptr, widen(error).c_str(), L"Update", MB_OK | MB_ICONERROR);
    return 1;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // First, before any window: the installer waits for this.
    const quev::client::StartReport start = quev::client::confirmStartReport();

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc == 3 && std::wstring(argv[1]) == L"--update-from") {
        const std::wstring installer = argv[2];
        LocalFree(argv);
        return handOverTo(installer);
    }
    if (argv) LocalFree(argv);

    // A client with an updater keeps the versions that rolled back in its settings
    // and offers them no more (docs/client.md).
    gText = L"Mirelo client " + widen(start.version);
    if (start.lastUpdate != quev::client::LastUpdate::nothingPending)
        gText += L": " + widen(start.lastUpdateText());
    if (!start.written) gText += L" (start not confirmed: " + widen(start.error) + L")";
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"MireloExampleClient";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, gText.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 420, 200, nullptr, nullptr, instance, nullptr);
    ShowWindow(hwnd, show);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
