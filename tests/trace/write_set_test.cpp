// Everything the real installer writes, seen two ways around one run: the file
// calls of its own code in Wine's relay trace, and a before/after listing of the
// whole C: drive of the prefix with sizes and content hashes. The installer may
// create, change or delete only the four names in the install folder (the client,
// its stamp and their ".previous" copies) and, for the length of the run, the
// staged image and the record of an undecided update, delete the stale handshake file, create
// the install folder and its missing parents, and (through PowerShell) the two
// shortcuts. Every other difference must be named below as Wine's own.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"
#include "tracer.h"
#include "wintest.h"

namespace {

using wintest::lower;

using relaytrace::Call;

// Every function of the system's libraries through which a program can create,
// change or remove a file or folder by name; the trace must account for each call.
const std::set<std::string> kFileChanging = {
    "CreateFileW",
    "CreateFileA",
    "CreateFile2",
    "CreateDirectoryW",
    "CreateDirectoryA",
    "CreateDirectoryExW",
    "MoveFileW",
    "MoveFileA",
    "MoveFileExW",
    "MoveFileExA",
    "MoveFileWithProgressW",
    "ReplaceFileW",
    "CopyFileW",
    "CopyFileA",
    "CopyFileExW",
    "DeleteFileW",
    "DeleteFileA",
    "RemoveDirectoryW",
    "RemoveDirectoryA",
    "SetFileAttributesW",
    "SetFileAttributesA",
    "CreateHardLinkW",
    "CreateSymbolicLinkW",
    "SetFileInformationByHandle",
    "_wfopen",
    "_wfopen_s",
    "fopen",
    "_wopen",
    "_open",
    "_wrename",
    "_wremove",
    "_wmkdir",
    "_wunlink",
};

// Differences Wine itself makes in drive_c while the installer and the programs
// it starts run, as prefixes of paths (lower case) with the reason. Wine 8 here
// makes none: it keeps its state in the registry files beside drive_c and in the
// wineserver. Another Wine version that writes, say, temporary files gets its
// entry here, with why, rather than a looser check.
const std::vector<std::pair<std::string, std::string>> kWineBookkeeping = {};

struct Entry {
    bool dir = false;
    uint64_t size = 0;
    uint64_t hash = 0;
    bool operator==(const Entry&) const = default;
};

// A 64-bit hash of the content, eight bytes at a step (FNV-1a's constants).
uint64_t contentHash(const std::wstring& path) {
    const quev::UniqueFile h(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) return 0;
    static std::vector<char> buf(1 << 20);
    uint64_t hash = 0xcbf29ce484222325ull;
    DWORD got = 0;
    while (ReadFile(h.unsafeGet(), buf.data(), DWORD(buf.size()), &got, nullptr) && got > 0) {
        size_t i = 0;
        for (; i + 8 <= got; i += 8) {
            uint64_t w;
            std::memcpy(&w, buf.data() + i, 8);
            hash = (hash ^ w) * 0x100000001b3ull;
        }
        for (; i < got; ++i) hash = (hash ^ uint8_t(buf[i])) * 0x100000001b3ull;
    }
    return hash;
}

void list(const std::wstring& dir, std::map<std::string, Entry>& out) {
    WIN32_FIND_DATAW fd;
    const quev::UniqueFind h(FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (!h) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        Entry e;
        e.dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!e.dir) {
            e.size = (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
            e.hash = contentHash(path);
        }
        out[wintest::narrow(path)] = e;
        if (e.dir && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) list(path, out);
    } while (FindNextFileW(h.unsafeGet(), &fd));
}

std::map<std::string, Entry> listDriveC() {
    std::map<std::string, Entry> out;
    list(L"C:", out);
    return out;
}

class WriteSet : public testing::Test {
protected:
    void SetUp() override {
        dir = boundary::freshDir(boundary::testDir());
        box = wintest::makeSandbox(dir + L"\\A User");
        // The stand-in PowerShell saves real shortcuts; taskkill and explorer are the system's.
        const std::wstring tools = boundary::freshDir(dir + L"\\tools");
        ASSERT_TRUE(wintest::copyFile(wintest::buildFile(L"tests-bin\\stand-ins\\powershell.exe"),
                                      tools + L"\\powershell.exe"));
        env[L"LOCALAPPDATA"] = box.localAppData;
        env[L"PATH"] = tools + L";" + boundary::envValue(L"PATH");
    }

    std::string u8(const std::wstring& w) const { return wintest::narrow(w); }

    // The names the installer may change, create or delete ("any"), and the ones it may only delete.
    std::set<std::string> anyChange() const {
        const std::string exe = u8(box.exePath), version = u8(box.installDir + L"\\version.txt");
        return {exe, version, exe + ".previous", version + ".previous"};
    }
    // Made and gone within the run (the decision beside a record that could not
    // go is only deleted, after the record).
    std::set<std::string> transient() const {
        return {u8(box.exePath) + ".new", u8(box.installDir + L"\\update-pending"),
                u8(box.installDir + L"\\update-pending.new"), u8(box.installDir + L"\\update-decided")};
    }
    std::string healthPath() const { return u8(box.installDir + L"\\update-health.txt"); }
    // The install folder and every folder above it.
    std::set<std::string> folders() const {
        std::set<std::string> out;
        std::string p = u8(box.installDir);
        while (p.size() > 3) {
            out.insert(p);
            p = p.substr(0, p.find_last_of('\\'));
        }
        return out;
    }

    // lastStamp: what the handshake file holds once the last client the run
    // started has written it ("" when the run starts none).
    void check(const std::wstring& which, const std::wstring& args, uint32_t exitCode,
               const std::string& lastStamp);

    std::wstring dir;
    wintest::Sandbox box;
    wintest::EnvChanges env;
};

bool isWriteOpen(const Call& c) {
    const uint32_t access = c.args.at(1).dword(), disposition = c.args.at(4).dword(), flags = c.args.at(5).dword();
    const uint32_t writing = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                             FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
    return (access & writing) != 0 || disposition != OPEN_EXISTING || (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
}

void WriteSet::check(const std::wstring& which, const std::wstring& args, uint32_t exitCode,
                     const std::string& lastStamp) {
    const std::map<std::string, Entry> before = listDriveC();
    relaytrace::TracedRun r;
    {
        wintest::DialogReader dialogs;  // a rollback shows two
        r = relaytrace::runTraced(boundary::installer(which), args, kFileChanging, env);
    }
    ASSERT_EQ(r.error, "");
    ASSERT_FALSE(r.run.timedOut);
    EXPECT_EQ(r.run.exitCode, exitCode);
    // A client started through explorer writes its handshake file at its start,
    // on its own time: the second listing waits until the last one has.
    if (!lastStamp.empty()) {
        const std::wstring health = wintest::widen(healthPath());
        for (int i = 0; i < 400 && wintest::readFile(health) != lastStamp; ++i) Sleep(50);
        ASSERT_EQ(wintest::readFile(health), lastStamp) << "the last client started wrote no handshake";
    }
    const std::map<std::string, Entry> after = listDriveC();

    // View 1: the installer's own file calls.
    std::set<std::string> any = anyChange();
    const std::set<std::string> passing = transient(), parents = folders();
    any.insert(passing.begin(), passing.end());
    size_t writes = 0;
    for (const Call& c : r.own) {
        SCOPED_TRACE(c.function + " at trace line " + std::to_string(c.line));
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.args.size() && i < 2; ++i)
            if (c.args[i].text) {
                EXPECT_FALSE(c.args[i].truncated) << "a path Wine cut short";
                paths.push_back(*c.args[i].text);
            }
        ASSERT_FALSE(paths.empty()) << "a file call without a path";
        if (c.function == "CreateFileW") {
            if (paths[0] == "NUL" || !isWriteOpen(c)) continue;  // a child's standard handle; a read
            ++writes;
            EXPECT_TRUE(any.count(paths[0])) << "opened for writing: " << paths[0];
        } else if (c.function == "CreateDirectoryW") {
            ++writes;
            EXPECT_TRUE(parents.count(paths[0]) && !before.count(paths[0])) << "made a folder: " << paths[0];
        } else if (c.function == "MoveFileExW") {
            ++writes;
            ASSERT_EQ(paths.size(), 2u);
            EXPECT_TRUE(any.count(paths[0]) && any.count(paths[1])) << "renamed " << paths[0] << " to " << paths[1];
        } else if (c.function == "DeleteFileW" || c.function == "RemoveDirectoryW" ||
                   c.function == "SetFileAttributesW") {
            ++writes;
            EXPECT_TRUE(any.count(paths[0]) || paths[0] == healthPath()) << c.function << " " << paths[0];
        } else {
            ADD_FAILURE() << "an unexpected file call: " << c.function << " " << paths[0];
        }
    }
    EXPECT_GT(writes, 0u) << "the trace shows no file call at all";

    // View 2: the drive before and after.
    std::map<std::string, std::string> differences;  // path -> what changed
    for (const auto& [path, e] : after) {
        const auto was = before.find(path);
        if (was == before.end())
            differences[path] = "created";
        else if (!(was->second == e) && !e.dir)
            differences[path] = "changed";
    }
    for (const auto& [path, e] : before)
        if (!after.count(path)) differences[path] = "deleted";
    std::set<std::string> links;
    for (const std::wstring& link : box.links) links.insert(u8(link));
    for (const auto& [path, what] : differences) {
        EXPECT_FALSE(passing.count(path)) << what << " and left behind: " << path;
        if (any.count(path)) continue;
        if (path == healthPath()) continue;  // deleted by the installer, written by the client it started
        if (parents.count(path) && what == "created") continue;
        if (links.count(path) && what != "deleted") continue;
        bool wine = false;
        for (const auto& [prefix, why] : kWineBookkeeping) wine = wine || lower(path).rfind(prefix, 0) == 0;
        EXPECT_TRUE(wine) << what << ": " << path;
    }
}

TEST_F(WriteSet, FirstInstall) { check(L"sample", L"", 0, "0.8.156"); }

TEST_F(WriteSet, NoLaunch) { check(L"sample", L"--no-launch", 0, ""); }

TEST_F(WriteSet, Update) {
    const std::wstring childLog = dir + L"\\unused.txt";
    ASSERT_NO_FATAL_FAILURE(boundary::installPrevious(env, childLog));
    check(L"sample", L"--update", 0, "0.8.156");
}

TEST_F(WriteSet, Rollback) {
    const std::wstring childLog = dir + L"\\unused.txt";
    ASSERT_NO_FATAL_FAILURE(boundary::installPrevious(env, childLog));
    check(L"silent", L"--update", 1, "0.8.155");  // the previous client, started again
}

}  // namespace
