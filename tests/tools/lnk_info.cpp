// lnk-info <file.lnk>: prints a shortcut's target, working directory and icon
// (read through IShellLinkW) as UTF-8 lines; exit status 1 when it cannot be read.
#include <cstdio>
#include <string>

#include "com.h"
#include "wintest.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const wintest::ComApartment com;
    if (FAILED(com.hr)) return 1;
    const wintest::Link link = wintest::readLink(argv[1]);
    if (!link.loaded) return 1;
    std::printf("target: %s\nworking directory: %s\nicon: %s,%d\n", wintest::narrow(link.target).c_str(),
                wintest::narrow(link.workDir).c_str(), wintest::narrow(link.iconPath).c_str(), link.iconIndex);
    return 0;
}
