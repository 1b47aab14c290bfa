// quev-systemmessage.exe <code> <file>: writes the installer's text for a system
// error code (the product's own systemMessage) into the file as UTF-8. Exit
// status 0 when the file was written.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "win/handle.h"
#include "win/syserror.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    quev::LocalMemory<wchar_t*> args;
    *args.out() = CommandLineToArgvW(GetCommandLineW(), &argc);
    wchar_t** const argv = args.unsafeGet();
    if (!argv || argc != 3) return 2;
    const unsigned long code = std::wcstoul(argv[1], nullptr, 0);
    const std::string text = quev::systemMessage(code);
    quev::UniqueFile f(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(f.unsafeGet(), text.data(), DWORD(text.size()), &written, nullptr);
    f.reset();
    return ok && written == text.size() ? 0 : 4;
}
