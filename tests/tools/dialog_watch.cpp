// dialog-watch <log> [holdMs]: for the demo. Records each message box that appears
// as one line "caption<TAB>text" (line breaks in the text written as \n) in the
// log, keeps it on screen holdMs (for a screenshot), then presses OK. Runs until
// its Wine session ends.
#include <cstdio>
#include <string>

#include "wintest.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring log = argv[1];
    const DWORD hold = argc > 2 ? static_cast<DWORD>(_wtoi(argv[2])) : 0;
    auto record = [&](const wintest::Dialog& d) {
        std::string line = d.caption + "\t";
        for (char c : d.text) {
            if (c == '\n') line += "\\n";
            else if (c != '\r') line += c;
        }
        line += "\n";
        FILE* f = _wfopen(log.c_str(), L"ab");
        if (!f) return;
        fwrite(line.data(), 1, line.size(), f);
        fclose(f);
    };
    wintest::DialogReader reader(record, hold);
    for (;;) Sleep(1000);
}
