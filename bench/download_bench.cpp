// The download bench's client: one download() of a release from a URL, timed in
// the process (Wine's start not counted), its file removed afterwards so the
// next run downloads again. Prints "<milliseconds> <bytes received> <ms of
// them after the last byte came>" (the check, the flush to the disk and the
// rename).
//   download-bench.exe URL SIZE SHA256 LOCALAPPDATA
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quev_client.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: download-bench.exe URL SIZE SHA256 LOCALAPPDATA\n");
        return 2;
    }
    SetEnvironmentVariableW(L"LOCALAPPDATA", argv[4]);
    quev::client::Release release;
    release.version = "0.0.1";
    release.fileName = "bench.exe";
    release.size = std::wcstoull(argv[2], nullptr, 10);
    release.sha256 = quev::client::detail::utf8(argv[3]);
    release.urls = {quev::client::detail::utf8(argv[1])};
    quev::client::DownloadOptions options;
    options.allowPlainHttp = true;
    std::chrono::steady_clock::time_point lastByte;
    options.progress = [&](const quev::client::DownloadProgress& p) {
        if (p.step == quev::client::DownloadStep::receiving && p.done == p.total)
            lastByte = std::chrono::steady_clock::now();
    };
    const auto t0 = std::chrono::steady_clock::now();
    const quev::client::Download d = quev::client::download(release, options);
    const auto t1 = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const auto after = std::chrono::duration<double, std::milli>(t1 - lastByte).count();
    if (!d.ok()) {
        std::fprintf(stderr, "%s\n", d.error.c_str());
        return 1;
    }
    DeleteFileW(d.file.c_str());
    std::printf("%.1f %llu %.1f\n", ms, static_cast<unsigned long long>(d.received), after);
    return 0;
}
