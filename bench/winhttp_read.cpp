// The download bench's reference under Wine: WinHTTP alone reading the same file
// from the same server (synchronously, 1 MiB at a time), its bytes dropped: what
// Wine's WinHTTP itself delivers, with no hashing, no file and no proxy lookup.
// Prints "<milliseconds> <bytes>".
//   winhttp-read.exe PORT PATH
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: winhttp-read.exe PORT PATH\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    HINTERNET session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = session ? WinHttpConnect(session, L"127.0.0.1", INTERNET_PORT(_wtoi(argv[1])), 0) : nullptr;
    HINTERNET request =
        connect ? WinHttpOpenRequest(connect, L"GET", argv[2], nullptr, nullptr, nullptr, 0) : nullptr;
    unsigned long long total = 0;
    if (request && WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
        WinHttpReceiveResponse(request, nullptr)) {
        std::vector<char> buffer(1 << 20);
        DWORD got = 0;
        while (WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &got) && got > 0) total += got;
    }
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (HINTERNET h : {request, connect, session})
        if (h) WinHttpCloseHandle(h);
    if (total == 0) return 1;
    std::printf("%.1f %llu\n", ms, total);
    return 0;
}
