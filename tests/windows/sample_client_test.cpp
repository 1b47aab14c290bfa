// The sample client's side of the health handshake.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "wintest.h"

namespace {

using wintest::readFile;

// Starts the sample client with LOCALAPPDATA set to `local`, waits for its
// handshake file and its window, then ends it.
struct ClientRun {
    // Stays nullopt when the handshake file cannot be read after the run.
    std::optional<std::string> health;
    std::wstring windowTitle;
};

// windowOf takes the pid to match from here and writes the found window's title back into it.
struct FindWindowOf {
    DWORD pid;
    std::wstring title;
};

// EnumWindows callback: it returns FALSE to stop the walk at the first window of that process with
// the sample client's class, and TRUE to go on.
BOOL CALLBACK windowOf(HWND hwnd, LPARAM lp) {
    auto* f = reinterpret_cast<FindWindowOf*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t cls[64];
    if (pid == f->pid && GetClassNameW(hwnd, cls, 64) && std::wstring(cls) == L"MireloSampleClient") {
        wchar_t title[256];
        // GetWindowTextW returns the count of characters copied, or 0 for no title, so exactly
        // that many are kept.
        f->title.assign(title, GetWindowTextW(hwnd, title, 256));
        return FALSE;
    }
    return TRUE;
}

ClientRun runSampleClient(const std::wstring& local) {
    ClientRun out;
    const std::wstring health = local + L"\\MireloCloud\\Quev\\update-health.txt";
    wintest::Child client =
        wintest::start(wintest::buildFile(L"clients\\sample-client.exe"), L"", {{L"LOCALAPPDATA", local}});
    // A client that failed to start gives an empty title and no health.
    if (!client) return out;
    FindWindowOf f{client.pid(), L""};
    // At most 200 rounds of 50 ms (about 10 s), stopping early once a title is found and the
    // handshake file is non-empty.
    for (int i = 0; i < 200 && (f.title.empty() || readFile(health).value_or("").empty()); ++i) {
        Sleep(50);
        EnumWindows(windowOf, reinterpret_cast<LPARAM>(&f));
    }
    client.end(0);
    // The file is read again after the client is ended, so the result is what it left on disk.
    out.health = readFile(health);
    out.windowTitle = f.title;
    return out;
}

TEST(SampleClient, EchoesTheTrimmedVersionOrItsDefault) {
    const struct {
        const char* name;
        std::optional<std::string> versionFile;  // nothing: no version.txt (and no install folder)
        std::string health;
    } cases[] = {
        {"white space around the stamp", std::string(" \t0.8.156 \r\n"), "0.8.156"},
        {"Unicode white space",
         std::string("\xE3\x80\x80"
                     "1.2.3-\xCE\xB2\xC2\xA0"),
         "1.2.3-\xCE\xB2"},
        {"missing", std::nullopt, "0.1.0"},
        {"empty", std::string(""), "0.1.0"},
        {"only white space", std::string(" \r\n"), "0.1.0"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A numbered folder per case keeps one case's version.txt away from the next.
        const std::wstring local = wintest::freshDir(wintest::testDir(std::to_wstring(row++)) + L"\\Local");
        if (c.versionFile) {
            ASSERT_TRUE(wintest::makeDirs(local + L"\\MireloCloud\\Quev"));
            ASSERT_TRUE(wintest::writeFile(local + L"\\MireloCloud\\Quev\\version.txt", *c.versionFile));
        }
        const ClientRun r = runSampleClient(local);
        EXPECT_EQ(r.health, c.health);
        // The title does not depend on the version, so it is the same in every case.
        EXPECT_EQ(r.windowTitle, L"Mirelo\u6570\u636e\u53f0");
    }
}

}  // namespace
