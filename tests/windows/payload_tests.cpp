// The payload as built into the installer, and the sample client's side of the
// health handshake.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "helpers.h"
#include "wintest.h"

namespace {

using wintest::readFile;

uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t le16(const std::string& b, size_t at) {
    uint16_t v = 0;
    if (at + 2 <= b.size()) std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The installer is the program as linked, unchanged, then the three-line header,
// the stamp and the sample client byte for byte; the header starts where the
// program's last section ends, so the running installer finds it from its own
// PE headers.
TEST(Payload, TheInstallerIsTheProgramThenHeaderStampAndClient) {
    const std::string exe = readFile(wintest::installerPath()).value_or("");
    const std::string program = readFile(wintest::buildFile(L"setup\\quev-setup\\quev-setup-program.exe")).value_or("");
    const std::string client = readFile(wintest::buildFile(L"clients\\sample-client.exe")).value_or("");
    ASSERT_GT(program.size(), 0u);
    ASSERT_GT(client.size(), 0u);

    const uint32_t pe = le32(program, 0x3C);
    ASSERT_EQ(program.compare(pe, 4, std::string("PE\0\0", 4)), 0);
    const uint16_t sections = le16(program, pe + 6);
    const size_t table = pe + 24 + le16(program, pe + 20);
    size_t end = 0;
    for (uint16_t i = 0; i < sections; ++i) {
        const size_t s = table + 40u * i;
        end = std::max<size_t>(end, le32(program, s + 20) + le32(program, s + 16));
    }
    EXPECT_EQ(end, program.size()) << "the program has bytes after its last section";

    char header[128];
    std::snprintf(header, sizeof header, "QUEV-PAYLOAD 1\nstamp %016u\nimage %016llu\n", 7u,
                  static_cast<unsigned long long>(client.size()));
    ASSERT_EQ(exe.size(), program.size() + std::strlen(header) + 7 + client.size());
    EXPECT_TRUE(exe.compare(0, program.size(), program) == 0) << "the program was changed";
    EXPECT_EQ(exe.substr(program.size(), std::strlen(header)), header);
    EXPECT_EQ(exe.substr(program.size() + std::strlen(header), 7), "0.8.156");
    EXPECT_TRUE(exe.compare(exe.size() - client.size(), client.size(), client) == 0) << "the client was changed";
}

// Starts the sample client with LOCALAPPDATA set to `local`, waits for its
// handshake file and its window, then ends it.
struct ClientRun {
    std::optional<std::string> health;
    std::wstring windowTitle;
};

struct FindWindowOf {
    DWORD pid;
    std::wstring title;
};

BOOL CALLBACK windowOf(HWND hwnd, LPARAM lp) {
    auto* f = reinterpret_cast<FindWindowOf*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t cls[64];
    if (pid == f->pid && GetClassNameW(hwnd, cls, 64) && std::wstring(cls) == L"MireloSampleClient") {
        wchar_t title[256];
        f->title.assign(title, GetWindowTextW(hwnd, title, 256));
        return FALSE;
    }
    return TRUE;
}

ClientRun runSampleClient(const std::wstring& local) {
    ClientRun out;
    const std::wstring health = local + L"\\MireloCloud\\Quev\\update-health.txt";
    shelltest::ScopedEnv env(L"LOCALAPPDATA", local);
    const std::wstring exe = wintest::buildFile(L"clients\\sample-client.exe");
    std::wstring cmd = L"\"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return out;
    CloseHandle(pi.hThread);
    FindWindowOf f{pi.dwProcessId, L""};
    for (int i = 0; i < 200 && (f.title.empty() || !wintest::fileExists(health)); ++i) {
        Sleep(50);
        EnumWindows(windowOf, reinterpret_cast<LPARAM>(&f));
    }
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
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
        {"Unicode white space", std::string("\xE3\x80\x80" "1.2.3-\xCE\xB2\xC2\xA0"), "1.2.3-\xCE\xB2"},
        {"missing", std::nullopt, "0.1.0"},
        {"empty", std::string(""), "0.1.0"},
        {"only white space", std::string(" \r\n"), "0.1.0"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring local = shelltest::freshDir(L"C:\\t\\client-" + std::to_wstring(row++) + L"\\Local");
        if (c.versionFile) {
            ASSERT_TRUE(wintest::makeDirs(local + L"\\MireloCloud\\Quev"));
            ASSERT_TRUE(wintest::writeFile(local + L"\\MireloCloud\\Quev\\version.txt", *c.versionFile));
        }
        const ClientRun r = runSampleClient(local);
        EXPECT_EQ(r.health, c.health);
        EXPECT_EQ(r.windowTitle, L"Mirelo\u6570\u636e\u53f0");
    }
}

}  // namespace
