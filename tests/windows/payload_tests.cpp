// The payload as built into the installer, and the sample client's side of the
// health handshake.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pe_headers.h"
#include "wintest.h"

namespace {

using wintest::readFile;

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

    const std::optional<pe::Image> image = pe::read(program);
    ASSERT_TRUE(image) << "no PE signature";
    EXPECT_EQ(image->sectionsEnd(), program.size()) << "the program has bytes after its last section";

    char header[128];
    std::snprintf(header, sizeof header, "QUEV-PAYLOAD 1\nstamp %016u\nimage %016llu\n", 7u,
                  static_cast<unsigned long long>(client.size()));
    ASSERT_EQ(exe.size(), program.size() + std::strlen(header) + 7 + client.size());
    EXPECT_TRUE(exe.compare(0, program.size(), program) == 0) << "the program was changed";
    EXPECT_EQ(exe.substr(program.size(), std::strlen(header)), header);
    EXPECT_EQ(exe.substr(program.size() + std::strlen(header), 7), "0.8.156");
    EXPECT_TRUE(exe.compare(exe.size() - client.size(), client.size(), client) == 0) << "the client was changed";
}

// What the installer's file says about how it is loaded: only the two system
// libraries it was written against (a C++ runtime DLL would be found through the
// search order), nothing loaded late, address-space randomisation with high
// entropy and non-executable data, no page both writable and executable, and no
// resources at all.
TEST(Payload, TheInstallerImportsOnlyTheSystemLibrariesAndIsHardened) {
    const std::string exe = readFile(wintest::installerPath()).value_or("");
    const std::optional<pe::Image> image = pe::read(exe);
    ASSERT_TRUE(image) << "no PE signature";
    ASSERT_EQ(image->magic, pe::kPe32Plus) << "not PE32+";
    EXPECT_EQ(image->dllCharacteristics & pe::kDynamicBase, pe::kDynamicBase);
    EXPECT_EQ(image->dllCharacteristics & pe::kHighEntropyVa, pe::kHighEntropyVa);
    EXPECT_EQ(image->dllCharacteristics & pe::kNxCompat, pe::kNxCompat);
    EXPECT_EQ(image->directory(pe::kResourceDirectory), pe::Directory{}) << "a resource directory";
    EXPECT_EQ(image->directory(pe::kDelayImportDirectory), pe::Directory{}) << "a delay-import directory";

    for (const pe::Section& s : image->sections)
        EXPECT_FALSE((s.characteristics & pe::kMemWrite) && (s.characteristics & pe::kMemExecute))
            << "section " << s.name << " is writable and executable";

    std::vector<std::string> imports;
    const pe::Directory importDirectory = image->directory(pe::kImportDirectory);
    ASSERT_NE(importDirectory.rva, 0u);
    for (size_t d = image->fileOffset(importDirectory.rva).value_or(exe.size()); d + 20 <= exe.size(); d += 20) {
        const uint32_t nameRva = pe::le32(exe, d + 12);
        if (nameRva == 0) break;
        const size_t name = image->fileOffset(nameRva).value_or(exe.size());
        ASSERT_LT(name, exe.size());
        imports.push_back(exe.substr(name, exe.find('\0', name) - name));
    }
    EXPECT_EQ(imports, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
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
