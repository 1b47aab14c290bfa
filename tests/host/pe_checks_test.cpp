// Checks of the built installer that only read its bytes: its PE headers, what
// it imports, and how the payload follows the program. They run on the build
// machine, compiled with its own compiler, so no Wine start is spent on them.
// Usage: pe_checks_test [gtest flags] INSTALLER PROGRAM CLIENT OWN_PROGRAM
//   INSTALLER    quev-setup.exe as built (the program with the sample client packed after it)
//   PROGRAM      the installer program as linked, before packing
//   CLIENT       the sample client the installer carries
//   OWN_PROGRAM  the installer program that never starts PowerShell (QUEV_SHORTCUTS=own)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pe_headers.h"

namespace {

std::string installerFile, programFile, clientFile, ownProgramFile;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// sha256sum's digest of a file, 64 hex digits ("" when it cannot run).
std::string sha256sumOf(const std::string& path) {
    FILE* p = popen(("sha256sum < '" + path + "'").c_str(), "r");
    if (!p) return "";
    char digest[65] = {};
    const size_t n = std::fread(digest, 1, 64, p);
    pclose(p);
    return n == 64 ? digest : "";
}

// The installer is the program as linked, unchanged, then the five-line header
// (the sizes, and the digests of the stamp and the client), the stamp and the
// sample client byte for byte; the header starts where the
// program's last section ends, so the running installer finds it from its own
// PE headers.
TEST(Payload, TheInstallerIsTheProgramThenHeaderStampAndClient) {
    const std::string exe = readFile(installerFile).value_or("");
    const std::string program = readFile(programFile).value_or("");
    const std::string client = readFile(clientFile).value_or("");
    ASSERT_GT(program.size(), 0u);
    ASSERT_GT(client.size(), 0u);

    const std::optional<pe::Image> image = pe::read(program);
    ASSERT_TRUE(image) << "no PE signature";
    EXPECT_EQ(image->sectionsEnd(), program.size()) << "the program has bytes after its last section";

    const std::string clientDigest = sha256sumOf(clientFile);
    ASSERT_EQ(clientDigest.size(), 64u) << "sha256sum gave no digest";
    char header[512];
    // The stamp's digest: sha256sum of "0.8.156".
    std::snprintf(header, sizeof header,
                  "QUEV-PAYLOAD 2\nstamp %016u\nimage %016llu\nstamp-sha256 %s\nimage-sha256 %s\n", 7u,
                  static_cast<unsigned long long>(client.size()),
                  "5fd2787e1e980c23e01facf68c2a29f6d23e25e36dac83d6858726ecbfde16ba", clientDigest.c_str());
    ASSERT_EQ(exe.size(), program.size() + std::strlen(header) + 7 + client.size());
    EXPECT_TRUE(exe.compare(0, program.size(), program) == 0) << "the program was changed";
    EXPECT_EQ(exe.substr(program.size(), std::strlen(header)), header);
    EXPECT_EQ(exe.substr(program.size() + std::strlen(header), 7), "0.8.156");
    EXPECT_TRUE(exe.compare(exe.size() - client.size(), client.size(), client) == 0) << "the client was changed";
}

// What the installer's file says about how it is loaded: only the three system
// libraries it was written against (a C++ runtime DLL would be found through the
// search order; these three are known DLLs, always the system's own; advapi32
// builds the security of the folders it creates), nothing loaded late,
// address-space randomisation with high entropy and non-executable data, no page
// both writable and executable, and no resources at all.
void expectOnlySystemImportsAndHardening(const std::string& file) {
    const std::string exe = readFile(file).value_or("");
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
    EXPECT_EQ(imports, (std::vector<std::string>{"ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll"}));
}

TEST(Payload, TheInstallerImportsOnlyTheSystemLibrariesAndIsHardened) {
    expectOnlySystemImportsAndHardening(installerFile);
}

// The program that never starts PowerShell is loaded as the standard one is.
TEST(OwnShortcuts, TheProgramImportsOnlyTheSystemLibrariesAndIsHardened) {
    expectOnlySystemImportsAndHardening(ownProgramFile);
}

// Where `word` occurs in the bytes, in any case of its letters, in ASCII or in
// UTF-16 (either byte order); npos when nowhere.
size_t findAnyCase(const std::string& bytes, const std::string& word) {
    std::string lower = bytes;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string needle;
    for (const char c : word) needle += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string le, be;
    for (const char c : needle) {
        le += c;
        le += '\0';
        be += '\0';
        be += c;
    }
    for (const std::string& form : {needle, le, be})
        if (const size_t at = lower.find(form); at != std::string::npos) return at;
    return std::string::npos;
}

// What static scanners weigh in a program's strings: the own-shortcuts program
// carries neither the word "powershell" nor the pieces of the command line and
// the script the standard program hands it. The standard program, which starts
// PowerShell, carries them (so the search finds what it looks for).
TEST(OwnShortcuts, TheProgramCarriesNoPowerShellCommandLineOrScript) {
    const std::string own = readFile(ownProgramFile).value_or("");
    const std::string standard = readFile(programFile).value_or("");
    ASSERT_GT(own.size(), 4096u);
    ASSERT_GT(standard.size(), 4096u);
    for (const std::string word : {"powershell", "-EncodedCommand", "-ExecutionPolicy", "Bypass", "-NoProfile",
                                   "New-Object", "WScript.Shell", "CreateShortcut", "IconLocation"}) {
        EXPECT_EQ(findAnyCase(own, word), std::string::npos) << word << " is in the own-shortcuts program";
        EXPECT_NE(findAnyCase(standard, word), std::string::npos) << word << " is not in the standard program";
    }
}

// The executable is a 64-bit GUI program with no resources at all (no icon,
// version record or manifest).
TEST(Setup, InstallerIsAPe32PlusX64GuiProgramWithoutResources) {
    const std::optional<std::string> image = readFile(installerFile);
    ASSERT_TRUE(image);
    const std::string& f = *image;
    ASSERT_GT(f.size(), 0x200u);
    ASSERT_EQ(f.substr(0, 2), "MZ");
    const std::optional<pe::Image> headers = pe::read(f);
    ASSERT_TRUE(headers) << "no PE signature";
    ASSERT_LT(headers->signature + 24 + 240, f.size());
    EXPECT_EQ(headers->machine, pe::kMachineAmd64);
    EXPECT_EQ(headers->magic, pe::kPe32Plus);
    EXPECT_EQ(headers->subsystem, pe::kSubsystemWindowsGui);
    ASSERT_GT(headers->directoryCount, pe::kResourceDirectory);
    EXPECT_EQ(headers->directory(pe::kResourceDirectory).rva, 0u);
    EXPECT_EQ(headers->directory(pe::kResourceDirectory).size, 0u);
    ASSERT_LE(headers->sectionTable + 40 * headers->sections.size(), f.size());
    for (size_t i = 0; i < headers->sections.size(); ++i)
        EXPECT_NE(headers->sections[i].name.substr(0, 5), ".rsrc") << "section " << i;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s [gtest flags] INSTALLER PROGRAM CLIENT OWN_PROGRAM\n", argv[0]);
        return 2;
    }
    installerFile = argv[1];
    programFile = argv[2];
    clientFile = argv[3];
    ownProgramFile = argv[4];
    return RUN_ALL_TESTS();
}
