// lnk-info <file.lnk>: prints a shortcut's target, working directory and icon
// (read through IShellLinkW) as UTF-8 lines; exit status 1 when it cannot be read.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

#include "wintest.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    int rc = 1;
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            if (SUCCEEDED(file->Load(argv[1], STGM_READ))) {
                wchar_t target[MAX_PATH * 2] = L"", dir[MAX_PATH * 2] = L"", icon[MAX_PATH * 2] = L"";
                int index = 0;
                link->GetPath(target, MAX_PATH * 2, nullptr, 0);
                link->GetWorkingDirectory(dir, MAX_PATH * 2);
                link->GetIconLocation(icon, MAX_PATH * 2, &index);
                std::printf("target: %s\nworking directory: %s\nicon: %s,%d\n", wintest::narrow(target).c_str(),
                            wintest::narrow(dir).c_str(), wintest::narrow(icon).c_str(), index);
                rc = 0;
            }
            file->Release();
        }
        link->Release();
    }
    CoUninitialize();
    return rc;
}
