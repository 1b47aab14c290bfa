// The payload as built into the installer, and the sample client's side of the
// health handshake.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// What the installer's file says about how it is loaded: only the three system
// libraries it was written against (a C++ runtime DLL would be found through the
// search order; these three are known DLLs, always the system's own; advapi32
// builds the security of the folders it creates), nothing loaded late, address-space randomisation with high
// entropy and non-executable data, no page both writable and executable, and no
// resources at all.
TEST(Payload, TheInstallerImportsOnlyTheSystemLibrariesAndIsHardened) {
    const std::string exe = readFile(wintest::installerPath()).value_or("");
    const uint32_t pe = le32(exe, 0x3C);
    ASSERT_EQ(exe.compare(pe, 4, std::string("PE\0\0", 4)), 0);
    const size_t opt = pe + 24;
    ASSERT_EQ(le16(exe, opt), 0x20bu) << "not PE32+";
    const uint16_t dllCharacteristics = le16(exe, opt + 70);
    EXPECT_EQ(dllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_EQ(dllCharacteristics & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA);
    EXPECT_EQ(dllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT, IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    const uint32_t directories = le32(exe, opt + 108);
    auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
        if (index >= directories) return {0, 0};
        return {le32(exe, opt + 112 + 8 * index), le32(exe, opt + 112 + 8 * index + 4)};
    };
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_RESOURCE), std::make_pair(0u, 0u)) << "a resource directory";
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT), std::make_pair(0u, 0u)) << "a delay-import directory";

    const uint16_t sections = le16(exe, pe + 6);
    const size_t table = opt + le16(exe, pe + 20);
    auto fileOffset = [&](uint32_t rva) -> size_t {
        for (uint16_t i = 0; i < sections; ++i) {
            const size_t s = table + 40u * i;
            const uint32_t va = le32(exe, s + 12), size = std::max(le32(exe, s + 8), le32(exe, s + 16));
            if (rva >= va && rva < va + size) return le32(exe, s + 20) + (rva - va);
        }
        return exe.size();
    };
    for (uint16_t i = 0; i < sections; ++i) {
        const size_t s = table + 40u * i;
        const uint32_t characteristics = le32(exe, s + 36);
        EXPECT_FALSE((characteristics & IMAGE_SCN_MEM_WRITE) && (characteristics & IMAGE_SCN_MEM_EXECUTE))
            << "section " << exe.substr(s, 8).c_str() << " is writable and executable";
    }

    std::vector<std::string> imports;
    const auto [importRva, importSize] = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(importRva, 0u);
    for (size_t d = fileOffset(importRva); d + 20 <= exe.size(); d += 20) {
        const uint32_t nameRva = le32(exe, d + 12);
        if (nameRva == 0) break;
        const size_t name = fileOffset(nameRva);
        ASSERT_LT(name, exe.size());
        imports.push_back(exe.substr(name, exe.find('\0', name) - name));
    }
    EXPECT_EQ(imports, (std::vector<std::string>{"ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll"}));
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
    wintest::Child client =
        wintest::start(wintest::buildFile(L"clients\\sample-client.exe"), L"", {{L"LOCALAPPDATA", local}});
    if (!client) return out;
    FindWindowOf f{client.pid(), L""};
    for (int i = 0; i < 200 && (f.title.empty() || !wintest::fileExists(health)); ++i) {
        Sleep(50);
        EnumWindows(windowOf, reinterpret_cast<LPARAM>(&f));
    }
    client.end(0);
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
        const std::wstring local = wintest::freshDir(L"C:\\t\\client-" + std::to_wstring(row++) + L"\\Local");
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
