// The calls the real installer makes at the Windows boundary, read from Wine's
// relay trace: what no behaviour under Wine shows (the error mode, the DLL search
// order, the hidden-child settings, the dialog's type, the message language, the
// exact file flags). One test per kind of run; each checks the same table of
// expectations against that run's calls and its children's start-up records,
// one part at a time: the start-up, the children, their jobs, the installer's
// own file and folders, the dialogs, the system message texts, the file calls,
// the links read back and written in the installer's own process.
#include <windows.h>
#include <gtest/gtest.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoded_command.h"
#include "scenario.h"
#include "shortcut_oracle.h"
#include "texts.h"
#include "windows_system.h"
#include "tracer.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::lower;

using boundary::dwordOf;
using boundary::isNulDevice;
using boundary::only;
using boundary::Record;
using boundary::textOf;
using relaytrace::Call;

const std::set<std::string> kFollowed = {
    "SetDefaultDllDirectories",
    "SetErrorMode",
    "CreateProcessW",
    "InitializeProcThreadAttributeList",
    "UpdateProcThreadAttribute",
    "CreateFileW",
    "MoveFileExW",
    "DeleteFileW",
    "RemoveDirectoryW",
    "SetFileAttributesW",
    "CreateDirectoryW",
    "MessageBoxW",
    "LoadLibraryExW",
    "FormatMessageW",
    "AssignProcessToJobObject",
    "SetInformationJobObject",
    "WaitForSingleObject",
    "CreateMutexW",
    "FlushFileBuffers",
    "ConvertStringSecurityDescriptorToSecurityDescriptorW",
    "CoInitializeEx",
    "CoUninitialize",
    "CoCreateInstance",
};

const std::string kFailureCaption(quev::texts::kFailureCaption);

constexpr uint32_t kChildFlags =
    0x08080400;  // CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT
constexpr uint32_t kSuspended = 0x4;  // CREATE_SUSPENDED: a waited-for child runs once it is in its job
constexpr uint32_t kHandleListAttribute = 0x20002;  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST
constexpr uint32_t kFormatFlags = 0x1300;           // FROM_SYSTEM | IGNORE_INSERTS | ALLOCATE_BUFFER
// How long the shipped installer waits for taskkill or PowerShell before it ends
// them, and for another run of the same folder (their figures are pinned beside
// the code that waits).
constexpr uint32_t kChildWaitMs = quev::kChildExitBoundMs;
constexpr uint32_t kLockWaitMs = quev::kInstallLockWaitMs;

// What PowerShell must be handed for the script: the tests' own -EncodedCommand,
// from the system's UTF-16 conversion (so the test does not lean on the
// installer's own encoder).
std::string encodedCommand(const std::string& script) {
    const std::wstring w = wintest::widen(script);
    return pstest::encodeCommand(std::u16string(w.begin(), w.end()));
}

// One child the installer must create, in order.
struct Child {
    std::string application;  // the resolved absolute path
    std::string commandLine;  // exactly as the child must get it
    bool waitedFor = true;    // the installer waits for it (all but explorer)
};

// A file call of the installer, as the trace must show it: the function, its
// path argument(s), the flag arguments that matter, and whether it succeeds.
// Made only by the builders in `calls`, so each record names a function the
// trace follows, with the flags that function takes.
struct FileCall {
    std::string function;
    std::vector<std::string> paths;
    std::vector<uint32_t>
        flags;  // the DWORD arguments after the paths (CreateFileW: access, share, -, disposition, attributes)
    bool succeeds;
};

namespace calls {

// The file functions whose calls are matched in order.
const std::initializer_list<const char*> kFileFunctions = {"CreateFileW", "MoveFileExW", "DeleteFileW",
                                                           "RemoveDirectoryW", "SetFileAttributesW"};

// A whole-file write: GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
// OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT (a link is
// opened itself, and refused).
FileCall writeWhole(const std::string& path) {
    return {"CreateFileW", {path}, {0x40000000, 3, 0, 4, 0x200080}, true};
}
// A file made new: the same, but CREATE_NEW, so nothing left under the name is
// ever opened.
FileCall createNew(const std::string& path) { return {"CreateFileW", {path}, {0x40000000, 3, 0, 1, 0x80}, true}; }
// A poll of the handshake file while no client has written it: the client may
// write it, replace it or delete it while the installer reads. GENERIC_READ,
// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
// FILE_ATTRIBUTE_NORMAL; it fails, as there is no file yet.
FileCall healthRead(const std::string& path) { return {"CreateFileW", {path}, {0x80000000, 7, 0, 3, 0x80}, false}; }
// A rename with MOVEFILE_REPLACE_EXISTING and nothing else.
FileCall rename(const std::string& from, const std::string& to, bool succeeds = true) {
    return {"MoveFileExW", {from, to}, {1}, succeeds};
}
// The staged image over the client: MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
FileCall replace(const std::string& staged, const std::string& client) {
    return {"MoveFileExW", {staged, client}, {9}, true};
}
FileCall deleteFile(const std::string& path, bool succeeds) { return {"DeleteFileW", {path}, {}, succeeds}; }
FileCall removeDirectory(const std::string& path, bool succeeds) {
    return {"RemoveDirectoryW", {path}, {}, succeeds};
}
FileCall setAttributes(const std::string& path, uint32_t attributes) {
    return {"SetFileAttributesW", {path}, {attributes}, true};
}

}  // namespace calls

// What the installer's link writer does after each PowerShell run: nothing (no
// shortcut phase), read the link PowerShell wrote right, or find none (the
// stand-in PowerShell writes nothing) and save it, then read it again.
enum class Links { none, read, written };

struct Expected {
    uint32_t exitCode = 0;
    Links links = Links::written;
    std::vector<Child> children;
    std::vector<wintest::Dialog> dialogs;
    std::vector<FileCall> fileCalls;     // appear in this order (other calls may come between)
    std::vector<uint32_t> messageCodes;  // FormatMessageW is asked for these codes, in US English, once each
};

// What a traced run gave: the installer's own calls, the dialogs it showed, and
// per child what the installer held while it waited for that child.
struct Observed {
    relaytrace::TracedRun traced;
    std::vector<wintest::Dialog> dialogs;
    std::vector<std::optional<std::wstring>> blocks;                // the environment block handed over
    std::vector<std::optional<std::vector<uint64_t>>> handleLists;  // what the handle list held
};

class BoundaryTrace : public testing::Test {
protected:
    void SetUp() override {
        dir = boundary::freshDir(boundary::testDir());
        box = wintest::makeSandbox(dir + L"\\A User");
        bin = wintest::standInTools(dir + L"\\bin");
        cwd = boundary::freshDir(dir + L"\\cwd");
        log = dir + L"\\children.txt";
        env[L"LOCALAPPDATA"] = box.localAppData;
        env[L"PATH"] = bin + L";" + boundary::envValue(L"PATH");
        env[L"QUEV_REPORT_LOG"] = log;
        // The stand-ins run the system's own taskkill and explorer after recording,
        // so processes are really ended and clients really started.
        env[L"QUEV_REPORT_FORWARD"] = L"1";
    }

    std::string u8(const std::wstring& w) const { return wintest::narrow(w); }
    std::string exePath() const { return u8(box.exePath); }
    std::string versionPath() const { return u8(box.installDir + L"\\version.txt"); }
    std::string healthPath() const { return u8(box.installDir + L"\\update-health.txt"); }

    Child taskkill(const std::string& image) const {
        return {u8(bin) + "\\taskkill.exe", "taskkill.exe /F /IM " + image};
    }
    Child explorer() const { return {u8(bin) + "\\explorer.exe", "explorer.exe \"" + exePath() + "\"", false}; }
    Child powershell(const std::wstring& link) const {
        return {u8(bin) + "\\powershell.exe",
                "powershell -NoProfile -ExecutionPolicy Bypass -EncodedCommand " +
                    encodedCommand(pstest::expectedShortcutScript(u8(link), exePath(), u8(box.installDir)))};
    }
    // Deployment and shortcuts: the same four children in every run that gets there.
    std::vector<Child> deployChildren() const {
        std::vector<Child> children = {taskkill("quev-kit-probe.exe"), taskkill("MireloNativeUI.exe")};
        for (const std::wstring& link : box.links) children.push_back(powershell(link));
        return children;
    }
    std::string staged() const { return exePath() + ".new"; }
    std::string recordPath() const { return u8(box.installDir + L"\\update-pending"); }
    std::string recordStagedPath() const { return recordPath() + ".new"; }
    // The staged image: whatever is under its name deleted (the name tried as a
    // folder too), then made new.
    std::vector<FileCall> stage() const {
        return {calls::deleteFile(staged(), false), calls::removeDirectory(staged(), false),
                calls::createNew(staged())};
    }
    // The record of the update: written beside its name, then moved over it.
    std::vector<FileCall> record() const {
        return {calls::writeWhole(recordStagedPath()), calls::rename(recordStagedPath(), recordPath())};
    }
    FileCall replace() const { return calls::replace(staged(), exePath()); }

    // Runs the installer under the trace and checks the run against `want`.
    void check(const std::wstring& which, const std::wstring& args, const Expected& want);
    Observed run(const std::wstring& exe, const std::wstring& args);
    // Checks each child the installer started, in order, against `children`.
    void checkChildren(const Observed& r, const std::vector<Child>& children);
    void checkCreation(const Observed& r, size_t k, const Call& c, const Child& child, const Record& rec);
    void checkWait(const std::vector<Call>& own, size_t at, const Child& child);
    void checkStandardHandles(const Observed& r, size_t k, const std::vector<Call>& between, const Child& child);
    void checkStartupRecord(const Record& rec, const Child& child);

    std::wstring dir, bin, cwd, log;
    wintest::Sandbox box;
    wintest::EnvChanges env;
};

// The environment block at `address` in the process, up to its closing empty
// entry; nothing when it cannot be read.
std::optional<std::wstring> readBlock(uint32_t pid, uint64_t address) {
    const quev::UniqueHandle process(OpenProcess(PROCESS_VM_READ, FALSE, pid));
    if (!process) return std::nullopt;
    std::wstring block;
    std::optional<std::wstring> out;
    wchar_t chunk[2048];
    for (uint64_t at = address; at && block.size() < (1u << 20); at += sizeof chunk) {
        SIZE_T got = 0;
        if (!ReadProcessMemory(process.unsafeGet(), reinterpret_cast<const void*>(at), chunk, sizeof chunk, &got) ||
            got == 0)
            break;
        block.append(chunk, got / sizeof(wchar_t));
        const size_t end = block.find(std::wstring(L"\0\0", 2));
        if (end != std::wstring::npos) {
            out = block.substr(0, end + 1);
            break;
        }
    }
    return out;
}

// The handle values of a handle list at `address` in the process.
std::optional<std::vector<uint64_t>> readHandles(uint32_t pid, uint64_t address, size_t count) {
    const quev::UniqueHandle process(OpenProcess(PROCESS_VM_READ, FALSE, pid));
    if (!process) return std::nullopt;
    std::vector<uint64_t> handles(count);
    SIZE_T got = 0;
    const bool ok = address &&
                    ReadProcessMemory(process.unsafeGet(), reinterpret_cast<const void*>(address), handles.data(),
                                      count * sizeof(uint64_t), &got) &&
                    got == count * sizeof(uint64_t);
    if (!ok) return std::nullopt;
    return handles;
}

// The value of the variable in an environment block (names without regard to case).
std::optional<std::wstring> variable(const std::wstring& block, const std::wstring& name) {
    for (size_t pos = 0; pos < block.size();) {
        const size_t end = block.find(L'\0', pos);
        const std::wstring entry = block.substr(pos, end - pos);
        const size_t eq = entry.find(L'=', 1);
        if (eq == name.size() && _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0)
            return entry.substr(eq + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

// The SID of the user this test (and so the installer) runs as, in its text form.
std::string userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "<no token>";
    const quev::UniqueHandle owned(token);
    alignas(8) char buf[256];
    DWORD size = sizeof buf;
    quev::LocalMemory<wchar_t> sid;
    if (!GetTokenInformation(token, TokenUser, buf, size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid.out()))
        return "<no SID>";
    return wintest::narrow(sid.unsafeGet());
}

// The DWORD arguments of a file call after its path arguments, in order.
std::vector<uint32_t> flagArgs(const Call& c, size_t paths, size_t count) {
    std::vector<uint32_t> out;
    for (size_t i = paths; i < c.args.size() && out.size() < count; ++i) out.push_back(c.args[i].dword());
    return out;
}

// The DLL search order is narrowed before any other call the trace follows; the
// error mode is set, with all three bits, before any child is created.
void checkStartUp(const std::vector<Call>& own) {
    EXPECT_EQ(own.front().function, "SetDefaultDllDirectories");
    EXPECT_EQ(only(own, {"SetDefaultDllDirectories"}).size(), 1u);
    EXPECT_EQ(dwordOf(own.front(), 0), 0x800u) << "LOAD_LIBRARY_SEARCH_SYSTEM32";

    const auto firstChild =
        std::find_if(own.begin(), own.end(), [](const Call& c) { return c.function == "CreateProcessW"; });
    const auto errorMode = std::find_if(own.begin(), own.end(), [](const Call& c) {
        return c.function == "SetErrorMode" && (c.args.at(0).dword() & 0x8003) == 0x8003;
    });
    EXPECT_TRUE(errorMode != own.end()) << "no SetErrorMode with 0x8003";
    EXPECT_TRUE(errorMode < firstChild) << "SetErrorMode comes after the first CreateProcessW";
}

// Each waited-for child went into a job that ends its processes when its last
// handle closes; explorer into none.
void checkJobs(const std::vector<Call>& own, const std::vector<Child>& children) {
    const size_t waited =
        size_t(std::count_if(children.begin(), children.end(), [](const Child& c) { return c.waitedFor; }));
    const std::vector<Call> assigned = only(own, {"AssignProcessToJobObject"});
    const std::vector<Call> limits = only(own, {"SetInformationJobObject"});
    EXPECT_EQ(assigned.size(), waited);
    for (const Call& a : assigned) EXPECT_EQ(a.result.value_or(0), 1u) << "not put into its job";
    EXPECT_EQ(limits.size(), waited);
    for (const Call& l : limits) EXPECT_EQ(dwordOf(l, 1), 9u) << "JobObjectExtendedLimitInformation";
}

// The installer's own file is opened once, for reading and sharing reading
// only, and that one handle serves the whole run (the image is copied from it).
// Every folder the installer makes gets a security descriptor of its own.
void checkOwnFileAndFolders(const std::vector<Call>& own, const std::wstring& exe) {
    std::vector<Call> self;
    for (const Call& c : only(own, {"CreateFileW"}))
        if (c.args.at(0).text && lower(*c.args[0].text) == lower(wintest::narrow(exe))) self.push_back(c);
    ASSERT_EQ(self.size(), 1u) << "the installer's own file is not opened exactly once";
    EXPECT_EQ(flagArgs(self[0], 1, 2), (std::vector<uint32_t>{0x80000000u, 1u})) << "GENERIC_READ, FILE_SHARE_READ";

    const std::vector<Call> folders = only(own, {"CreateDirectoryW"});
    for (const Call& d : folders)
        EXPECT_NE(d.args.at(1).value, 0u) << "no security attributes for " << textOf(d, 0);

    // The descriptor they get, made once before the first folder: a protected
    // DACL, inherited by everything below, with full control for the user,
    // SYSTEM and the Administrators, and for no one else (not every local user).
    if (folders.empty()) return;
    const std::vector<Call> descriptors = only(own, {"ConvertStringSecurityDescriptorToSecurityDescriptorW"});
    ASSERT_EQ(descriptors.size(), 1u) << "the folders' security descriptor is not made exactly once";
    EXPECT_EQ(textOf(descriptors[0], 0), "D:P(A;OICI;FA;;;" + userSid() + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(dwordOf(descriptors[0], 1), 1u) << "SDDL_REVISION_1";
    EXPECT_NE(descriptors[0].result.value_or(0), 0u) << "the descriptor was not made";
    EXPECT_LT(descriptors[0].line, folders[0].line) << "made after the first folder";
}

// The install folder's lock: one mutex in the session's namespace, waited for
// with the shipped bound before any child runs and any folder is made.
void checkFolderLock(const std::vector<Call>& own) {
    const std::vector<Call> mutexes = only(own, {"CreateMutexW"});
    ASSERT_EQ(mutexes.size(), 1u) << "not one mutex";
    const Call& m = mutexes[0];
    EXPECT_EQ(m.args.at(0).value, 0u) << "security attributes";
    EXPECT_EQ(dwordOf(m, 1), 0u) << "owned from its creation";
    const std::string name = textOf(m, 2);
    EXPECT_EQ(name.rfind("Local\\MireloQuevSetup-", 0), 0u) << name;
    const uint64_t handle = m.result.value_or(0);
    ASSERT_NE(handle, 0u) << "the mutex was not made";
    const auto wait = std::find_if(own.begin(), own.end(), [&](const Call& c) {
        return c.function == "WaitForSingleObject" && c.line > m.line && c.args.at(0).value == handle;
    });
    ASSERT_TRUE(wait != own.end()) << "no wait for the mutex";
    EXPECT_EQ(dwordOf(*wait, 1), kLockWaitMs) << "the lock wait's bound";
    EXPECT_EQ(wait->result.value_or(~0ull), 0u) << "WAIT_OBJECT_0";
    for (const Call& c : only(own, {"CreateProcessW", "CreateDirectoryW"}))
        EXPECT_LT(wait->line, c.line) << c.function << " before the lock was taken";
}

// The staged image is flushed to the disk, through the handle it was written
// with, before it is moved over the client: a crash after the move must not
// leave the client's name on bytes never written.
void checkFlushedBeforeTheMove(const std::vector<Call>& own, const std::string& staged, const std::string& client) {
    const auto move = std::find_if(own.begin(), own.end(), [&](const Call& c) {
        return c.function == "MoveFileExW" && c.args.size() >= 2 && c.args[0].text == staged &&
               c.args[1].text == client;
    });
    ASSERT_TRUE(move != own.end()) << "the staged image is not moved over the client";
    // The open that wrote it: later opens (its identity read for the update's
    // record) ask for no write access.
    const auto open = std::find_if(std::make_reverse_iterator(move), own.rend(), [&](const Call& c) {
        return c.function == "CreateFileW" && c.args.at(0).text == staged && (dwordOf(c, 1) & GENERIC_WRITE);
    });
    ASSERT_TRUE(open != own.rend()) << "the staged image is not opened for writing before the move";
    const uint64_t handle = open->result.value_or(~0ull);
    ASSERT_TRUE(handle != ~0ull && handle != 0xffffffffull) << "the staged image could not be opened";
    const bool flushed = std::any_of(open.base(), move, [&](const Call& c) {
        return c.function == "FlushFileBuffers" && c.args.at(0).value == handle && c.result.value_or(0) != 0;
    });
    EXPECT_TRUE(flushed) << "the staged image is not flushed between its open and the move";
}

// Dialogs: no owner, MB_OK | MB_ICONERROR, the texts as shown; user32 from the
// system folder only, and only when there is a dialog.
void checkDialogs(const std::vector<Call>& own, const std::vector<wintest::Dialog>& dialogs) {
    const std::vector<Call> boxes = only(own, {"MessageBoxW"});
    ASSERT_EQ(boxes.size(), dialogs.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].args.at(0).value, 0u) << "an owner window";
        EXPECT_EQ(textOf(boxes[i], 1), dialogs[i].text);
        EXPECT_EQ(textOf(boxes[i], 2), dialogs[i].caption);
        EXPECT_EQ(dwordOf(boxes[i], 3), 0x10u);
    }
    std::vector<Call> loads;
    for (const Call& l : only(own, {"LoadLibraryExW"}))
        if (lower(textOf(l, 0)) == "user32.dll") loads.push_back(l);
    EXPECT_EQ(loads.size(), boxes.empty() ? 0u : 1u);
    for (const Call& l : loads) {
        EXPECT_EQ(lower(textOf(l, 0)), "user32.dll");
        EXPECT_EQ(l.args.at(1).value, 0u);
        EXPECT_EQ(dwordOf(l, 2), 0x800u) << "LOAD_LIBRARY_SEARCH_SYSTEM32";
        EXPECT_NE(l.result.value_or(0), 0u);
    }
}

// System message texts: US English asked first; it answers, so no second request.
void checkMessageTexts(const std::vector<Call>& own, const std::vector<uint32_t>& codes) {
    const std::vector<Call> formats = only(own, {"FormatMessageW"});
    ASSERT_EQ(formats.size(), codes.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(dwordOf(formats[i], 0), kFormatFlags);
        EXPECT_EQ(formats[i].args.at(1).value, 0u);
        EXPECT_EQ(dwordOf(formats[i], 2), codes[i]);
        EXPECT_EQ(dwordOf(formats[i], 3), 0x409u);
        EXPECT_NE(formats[i].result.value_or(0), 0u);
    }
}

// The file calls, with their flags, in this order (other calls may come between).
void checkFileCalls(const std::vector<Call>& own, const std::vector<FileCall>& want) {
    const std::vector<Call> files = only(own, calls::kFileFunctions);
    size_t next = 0;
    for (const FileCall& f : want) {
        SCOPED_TRACE(f.function + " " + f.paths.at(0));
        bool found = false;
        for (; next < files.size() && !found; ++next) {
            const Call& c = files[next];
            if (c.function != f.function || c.args.size() < f.paths.size()) continue;
            bool same = true;
            for (size_t i = 0; i < f.paths.size(); ++i) same = same && c.args[i].text == f.paths[i];
            if (!same) continue;
            found = true;
            for (size_t i = 0; i < f.paths.size(); ++i) EXPECT_FALSE(c.args[i].truncated);
            EXPECT_EQ(flagArgs(c, f.paths.size(), f.flags.size()), f.flags);
            const bool ok = c.function == "CreateFileW" ? c.result != std::optional<uint64_t>(~0ull) &&
                                                              c.result != std::optional<uint64_t>(0xffffffffull)
                                                        : c.result.value_or(0) != 0;
            EXPECT_EQ(ok, f.succeeds) << "result " << c.result.value_or(0);
        }
        EXPECT_TRUE(found) << "not in the trace, in this order";
    }
}

// The shortcut phase: ole32 and shell32 from the system folder only, COM started
// apartment-threaded once and ended after the phase; nothing of a link is opened
// before its PowerShell run; after it, the installer's process opens the link
// for reading (the Load of the link object) and, where PowerShell did not write
// it, for a save (CREATE_ALWAYS) and once more for reading. `links`: the desktop
// link, then the Start-menu link.
// The sandbox's links in UTF-8, as the trace names them.
std::vector<std::string> u8Links(const wintest::Sandbox& box) {
    std::vector<std::string> links;
    for (const std::wstring& link : box.links) links.push_back(wintest::narrow(link));
    return links;
}

void checkLinks(const relaytrace::TracedRun& t, const std::vector<std::string>& links, Links want) {
    const std::vector<Call>& own = t.own;
    std::vector<Call> loads;
    for (const Call& l : only(own, {"LoadLibraryExW"}))
        if (lower(textOf(l, 0)) != "user32.dll") loads.push_back(l);
    const std::vector<Call> inits = only(own, {"CoInitializeEx"});
    const std::vector<Call> uninits = only(own, {"CoUninitialize"});
    if (want == Links::none) {
        EXPECT_TRUE(loads.empty());
        EXPECT_TRUE(inits.empty());
        EXPECT_TRUE(uninits.empty());
        return;
    }
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(lower(textOf(loads[0], 0)), "ole32.dll");
    EXPECT_EQ(lower(textOf(loads[1], 0)), "shell32.dll");
    for (const Call& l : loads) {
        EXPECT_EQ(l.args.at(1).value, 0u);
        EXPECT_EQ(dwordOf(l, 2), 0x800u) << "LOAD_LIBRARY_SEARCH_SYSTEM32";
        EXPECT_NE(l.result.value_or(0), 0u);
    }
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].args.at(0).value, 0u);
    EXPECT_EQ(dwordOf(inits[0], 1), 2u) << "COINIT_APARTMENTTHREADED";
    ASSERT_EQ(uninits.size(), 1u);
    EXPECT_GT(uninits[0].line, inits[0].line);
    EXPECT_FALSE(only(own, {"CoCreateInstance"}).empty());

    std::vector<Call> powershells;
    for (const Call& c : only(own, {"CreateProcessW"}))
        if (lower(textOf(c, 0)).ends_with("\\powershell.exe")) powershells.push_back(c);
    ASSERT_EQ(powershells.size(), links.size());
    EXPECT_LT(inits[0].line, powershells.front().line);
    for (size_t k = 0; k < links.size(); ++k) {
        SCOPED_TRACE(links[k]);
        // Every open of the link by the installer's process, whoever's code made it.
        std::vector<Call> opens;
        for (const Call& c : t.trace.calls)
            if (c.pid == t.program.pid && c.function == "CreateFileW" && !c.args.empty() &&
                c.args[0].text == links[k])
                opens.push_back(c);
        ASSERT_FALSE(opens.empty()) << "the link was never read back";
        const size_t end = k + 1 < links.size() ? powershells[k + 1].line : uninits[0].line;
        for (const Call& o : opens) {
            EXPECT_GT(o.line, powershells[k].line) << "opened before its PowerShell run";
            EXPECT_LT(o.line, end) << "opened after the next PowerShell run or after COM ended";
        }
        auto opened = [](const Call& c) {
            return c.result != std::optional<uint64_t>(~0ull) && c.result != std::optional<uint64_t>(0xffffffffull);
        };
        struct Open {
            uint32_t access, disposition;
            bool succeeds;
        };
        std::vector<Open> expected = {{0x80000000u, 3u, true}};  // GENERIC_READ, OPEN_EXISTING
        if (want == Links::written)
            expected = {
                {0x80000000u, 3u, false}, {0xC0000000u, 2u, true}, {0x80000000u, 3u, true}};  // then CREATE_ALWAYS
        ASSERT_EQ(opens.size(), expected.size());
        for (size_t i = 0; i < opens.size(); ++i) {
            EXPECT_EQ(dwordOf(opens[i], 1), expected[i].access) << "open " << i + 1;
            EXPECT_EQ(dwordOf(opens[i], 4), expected[i].disposition) << "open " << i + 1;
            EXPECT_EQ(opened(opens[i]), expected[i].succeeds) << "open " << i + 1;
        }
    }
}

Observed BoundaryTrace::run(const std::wstring& exe, const std::wstring& args) {
    // Each child waits, after recording, until it is let go: meanwhile the
    // installer waits for it with the child's environment block still in its
    // memory, where this test reads it (the trace gives the address).
    const std::wstring release = dir + L"\\release";
    wintest::EnvChanges runEnv = env;
    runEnv[L"QUEV_REPORT_HOLD"] = release;
    Observed out;
    const uint64_t size = relaytrace::imageSize(exe);
    auto watch = [&](const relaytrace::Trace& t) {
        const auto m = relaytrace::processOf(t, wintest::narrow(exe.substr(exe.find_last_of(L'\\') + 1)));
        if (!m) return;
        const std::vector<Call> calls =
            only(relaytrace::callsFrom(t, m->pid, m->base, size), {"CreateProcessW", "UpdateProcThreadAttribute"});
        std::vector<Call> made;
        std::vector<uint64_t> lists;  // the value pointer of the attribute update before each child
        for (const Call& c : calls) {
            if (c.function == "CreateProcessW")
                made.push_back(c);
            else if (lists.size() == made.size() && c.args.size() > 3)
                lists.push_back(c.args[3].value);
        }
        while (out.blocks.size() < made.size()) {
            const size_t k = out.blocks.size();
            const Call& c = made[k];
            out.blocks.push_back(readBlock(m->pid, c.args.size() > 6 ? c.args[6].value : 0));
            out.handleLists.push_back(k < lists.size() ? readHandles(m->pid, lists[k], 3) : std::nullopt);
            wintest::writeFile(release, "");
            for (int i = 0; i < 1000 && wintest::fileExists(release); ++i) Sleep(10);
        }
    };
    wintest::DialogReader reader;
    out.traced = relaytrace::runTraced(exe, args, kFollowed, runEnv, cwd, 120000, watch);
    out.dialogs = reader.dialogs();
    return out;
}

// Every child: the hidden-child settings, and what the child itself saw.
void BoundaryTrace::checkChildren(const Observed& r, const std::vector<Child>& children) {
    const std::vector<Call>& own = r.traced.own;
    const std::vector<Record> records = boundary::waitForRecords(log, children.size());
    const std::vector<Call> creations = only(own, {"CreateProcessW"});
    ASSERT_EQ(creations.size(), children.size());
    ASSERT_EQ(records.size(), children.size());
    size_t from = 0;  // index in `own` just after the previous CreateProcessW
    for (size_t k = 0; k < creations.size(); ++k) {
        const Call& c = creations[k];
        const Child& child = children[k];
        SCOPED_TRACE("child " + std::to_string(k + 1) + ": " + child.commandLine.substr(0, 60));
        ASSERT_NO_FATAL_FAILURE(checkCreation(r, k, c, child, records[k]));

        const size_t at =
            size_t(std::find_if(own.begin() + from, own.end(), [&](const Call& x) { return x.line == c.line; }) -
                   own.begin());
        const std::vector<Call> between(own.begin() + from, own.begin() + at);
        from = at + 1;
        ASSERT_NO_FATAL_FAILURE(checkWait(own, at, child));
        ASSERT_NO_FATAL_FAILURE(checkStandardHandles(r, k, between, child));
        checkStartupRecord(records[k], child);
    }
}

// The CreateProcessW call of child `k`, its environment block and the command
// line the child read.
void BoundaryTrace::checkCreation(const Observed& r, size_t k, const Call& c, const Child& child,
                                  const Record& rec) {
    EXPECT_EQ(textOf(c, 0), child.application);
    // Wine prints at most about 290 characters of a string: a longer command
    // line is checked in full where the child read it.
    ASSERT_TRUE(c.args.size() == 10 && c.args[1].text);
    if (c.args[1].truncated) {
        EXPECT_GT(c.args[1].text->size(), 200u);
        EXPECT_EQ(child.commandLine.compare(0, c.args[1].text->size(), *c.args[1].text), 0);
    } else {
        EXPECT_EQ(*c.args[1].text, child.commandLine);
    }
    EXPECT_EQ(rec.at("cmdline"), child.commandLine);
    EXPECT_EQ(c.args[2].value, 0u) << "process security attributes";
    EXPECT_EQ(c.args[3].value, 0u) << "thread security attributes";
    EXPECT_EQ(dwordOf(c, 4), 1u) << "handle inheritance";
    EXPECT_EQ(dwordOf(c, 5), child.waitedFor ? kChildFlags | kSuspended : kChildFlags) << "creation flags";
    EXPECT_NE(c.args[6].value, 0u) << "no environment block of its own";
    // Wine puts SYSTEMROOT into every process it starts, so only the block
    // the installer handed over shows whether it was there.
    ASSERT_GT(r.blocks.size(), k);
    if (child.waitedFor) {
        ASSERT_TRUE(r.blocks[k].has_value()) << "the environment block could not be read";
        EXPECT_NE(variable(*r.blocks[k], L"SYSTEMROOT").value_or(L""), L"") << "no SYSTEMROOT for the child";
        EXPECT_EQ(variable(*r.blocks[k], L"LOCALAPPDATA"), box.localAppData) << "not the installer's environment";
    }
    // taskkill and PowerShell start in the system folder; explorer in the
    // installer's own current directory, which the client inherits from it.
    if (child.waitedFor)
        EXPECT_EQ(lower(textOf(c, 7)), lower(u8(wintest::systemDir()))) << "not the system folder";
    else
        EXPECT_EQ(c.args[7].value, 0u) << "a current directory other than the installer's";
    EXPECT_EQ(c.result, 1u) << "CreateProcessW failed";
}

// The wait for the child created at `own[at]`, up to the next child: the shipped
// bound for the tools it waits for, no wait at all for explorer.
void BoundaryTrace::checkWait(const std::vector<Call>& own, size_t at, const Child& child) {
    const auto next =
        std::find_if(own.begin() + at + 1, own.end(), [](const Call& x) { return x.function == "CreateProcessW"; });
    const std::vector<Call> waits = only(std::vector<Call>(own.begin() + at + 1, next), {"WaitForSingleObject"});
    if (child.waitedFor) {
        ASSERT_EQ(waits.size(), 1u) << "one wait for the child";
        EXPECT_EQ(dwordOf(waits[0], 1), kChildWaitMs) << "the wait's bound";
    } else {
        EXPECT_TRUE(waits.empty()) << "a wait for a child that is not waited for";
    }
}

// Between the previous child and this one (`between`): three NUL opens,
// inheritable, and a handle list of exactly these three handles.
void BoundaryTrace::checkStandardHandles(const Observed& r, size_t k, const std::vector<Call>& between,
                                         const Child& child) {
    std::vector<Call> nul;
    for (const Call& x : only(between, {"CreateFileW"}))
        if (x.args.at(0).text == std::optional<std::string>("NUL")) nul.push_back(x);
    ASSERT_EQ(nul.size(), 3u);
    const uint32_t access[] = {0x80000000u, 0x40000000u, 0x40000000u};  // in, out, err
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dwordOf(nul[i], 1), access[i]);
        EXPECT_NE(nul[i].args.at(3).value, 0u) << "the NUL handle is not made inheritable";
        EXPECT_EQ(dwordOf(nul[i], 4), 3u) << "OPEN_EXISTING";
    }
    const auto lists = only(between, {"InitializeProcThreadAttributeList"});
    const auto updates = only(between, {"UpdateProcThreadAttribute"});
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_GE(lists.size(), 1u);
    for (const Call& l : lists) EXPECT_EQ(dwordOf(l, 1), 1u) << "attribute count";
    EXPECT_EQ(updates[0].args.at(2).value, kHandleListAttribute);
    EXPECT_EQ(updates[0].args.at(4).value, 3 * sizeof(HANDLE)) << "not exactly three handles";
    // The list holds the three NUL handles, read from the installer while it waited.
    if (child.waitedFor) {
        ASSERT_TRUE(r.handleLists.at(k).has_value()) << "the handle list could not be read";
        EXPECT_EQ(*r.handleLists[k], (std::vector<uint64_t>{nul[0].result.value_or(0), nul[1].result.value_or(0),
                                                            nul[2].result.value_or(0)}));
    }
}

// The start-up record as the child read it with GetStartupInfoW.
void BoundaryTrace::checkStartupRecord(const Record& rec, const Child& child) {
    EXPECT_EQ(lower(rec.at("image")), lower(child.application));
    EXPECT_EQ(rec.at("startflags"), "0x101") << "STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW";
    EXPECT_EQ(rec.at("showwindow"), "0") << "SW_HIDE";
    EXPECT_TRUE(isNulDevice(rec.at("stdin"))) << rec.at("stdin");
    EXPECT_TRUE(isNulDevice(rec.at("stdout"))) << rec.at("stdout");
    EXPECT_TRUE(isNulDevice(rec.at("stderr"))) << rec.at("stderr");
    EXPECT_EQ(lower(rec.at("cwd")), lower(child.waitedFor ? u8(wintest::systemDir()) : u8(cwd)));
}

void BoundaryTrace::check(const std::wstring& which, const std::wstring& args, const Expected& want) {
    const std::wstring exe = boundary::installer(which);
    const Observed r = run(exe, args);
    ASSERT_EQ(r.traced.error, "");
    ASSERT_FALSE(r.traced.run.timedOut);
    EXPECT_EQ(r.traced.run.exitCode, want.exitCode);
    EXPECT_EQ(r.dialogs, want.dialogs);
    const std::vector<Call>& own = r.traced.own;
    ASSERT_FALSE(own.empty()) << "no call of the installer's own code in the trace";
    {
        SCOPED_TRACE("start-up");
        checkStartUp(own);
    }
    {
        SCOPED_TRACE("children");
        checkChildren(r, want.children);
        checkJobs(own, want.children);
    }
    {
        SCOPED_TRACE("own file and folders");
        checkOwnFileAndFolders(own, exe);
    }
    {
        SCOPED_TRACE("folder lock");
        checkFolderLock(own);
    }
    for (const FileCall& f : want.fileCalls)
        if (f.function == "MoveFileExW" && f.paths.at(0) == staged()) {
            SCOPED_TRACE("staged image");
            checkFlushedBeforeTheMove(own, staged(), f.paths.at(1));
        }
    {
        SCOPED_TRACE("dialogs");
        checkDialogs(own, want.dialogs);
        checkMessageTexts(own, want.messageCodes);
    }
    {
        SCOPED_TRACE("file calls");
        checkFileCalls(own, want.fileCalls);
    }
    {
        SCOPED_TRACE("links");
        checkLinks(r.traced, u8Links(box), want.links);
    }
}

TEST_F(BoundaryTrace, FirstInstall) {
    Expected want;
    want.children = deployChildren();
    want.children.push_back(explorer());
    want.fileCalls = stage();
    for (const FileCall& f : {replace(), calls::writeWhole(versionPath()),
                              // a plain run decides any update left undecided
                              calls::deleteFile(recordPath(), false),
                              // the stale handshake file: deleted, then tried as a folder
                              calls::deleteFile(healthPath(), false), calls::removeDirectory(healthPath(), false)})
        want.fileCalls.push_back(f);
    check(L"sample", L"", want);
}

// Old backups, read-only, from an earlier update: each is deleted, removed as a
// folder, made writable and deleted again, before the image is written aside.
// The update's record is written, then the client and its stamp are moved
// aside, the image moved in, and the record goes once the client has
// confirmed.
TEST_F(BoundaryTrace, Update) {
    ASSERT_NO_FATAL_FAILURE(boundary::installPrevious(env, log));
    const std::string exeBackup = exePath() + ".previous", versionBackup = versionPath() + ".previous";
    // The earlier install left both links right; this run's PowerShell writes
    // nothing, so they are read back and kept.
    for (const std::string& p : {exeBackup, versionBackup}) {
        ASSERT_TRUE(wintest::writeFile(wintest::widen(p), "old"));
        ASSERT_TRUE(SetFileAttributesW(wintest::widen(p).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    Expected want;
    want.links = Links::read;
    want.children = deployChildren();
    want.children.push_back(explorer());
    for (const std::string& backup : {exeBackup, versionBackup}) {
        // Only the read-only bit goes; the others (archive, under Wine) stay.
        const DWORD attributes = GetFileAttributesW(wintest::widen(backup).c_str());
        ASSERT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
        for (const FileCall& f : {calls::deleteFile(backup, false), calls::removeDirectory(backup, false),
                                  calls::setAttributes(backup, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)),
                                  calls::deleteFile(backup, true)})
            want.fileCalls.push_back(f);
    }
    for (const FileCall& f : stage()) want.fileCalls.push_back(f);
    for (const FileCall& f : record()) want.fileCalls.push_back(f);
    for (const FileCall& f : {calls::rename(exePath(), exeBackup), calls::rename(versionPath(), versionBackup),
                              replace(), calls::writeWhole(versionPath()), calls::deleteFile(recordPath(), true)})
        want.fileCalls.push_back(f);
    check(L"sample", L"--update", want);
}

TEST_F(BoundaryTrace, Rollback) {
    ASSERT_NO_FATAL_FAILURE(boundary::installPrevious(env, log));
    const std::string exeBackup = exePath() + ".previous", versionBackup = versionPath() + ".previous";
    // The earlier install left both links right; this run's PowerShell writes
    // nothing, so they are read back and kept.
    Expected want;
    want.links = Links::read;
    want.exitCode = 1;
    want.children = deployChildren();
    for (const Child& c : {explorer(), taskkill("MireloNativeUI.exe"), explorer()}) want.children.push_back(c);
    want.dialogs = {wintest::rollbackNotice(), {kFailureCaption, std::string(texts::kRolledBack)}};
    want.fileCalls = stage();
    for (const FileCall& f : record()) want.fileCalls.push_back(f);
    for (const FileCall& f : {calls::rename(exePath(), exeBackup), calls::rename(versionPath(), versionBackup),
                              replace(), calls::writeWhole(versionPath()), calls::healthRead(healthPath()),
                              // after the health check: the new stamp goes, then the
                              // backups come back over the new pair
                              calls::deleteFile(versionPath(), true), calls::rename(exeBackup, exePath()),
                              calls::rename(versionBackup, versionPath()), calls::deleteFile(recordPath(), true)})
        want.fileCalls.push_back(f);
    check(L"silent", L"--update", want);
}

// A file where the install folder's parent must be: the folder cannot be made,
// and the system's text for the error is asked for in US English.
TEST_F(BoundaryTrace, FailingRun) {
    const std::wstring parent = box.localAppData + L"\\MireloCloud";
    ASSERT_TRUE(wintest::writeFile(parent, "a file"));
    Expected want;
    want.exitCode = 1;
    want.dialogs = {{kFailureCaption, std::string(texts::kMakeDirFailed) + ": mkdir " + u8(box.installDir) + ": " +
                                          wintest::systemText(ERROR_PATH_NOT_FOUND)}};
    want.messageCodes = {ERROR_PATH_NOT_FOUND};
    want.links = Links::none;
    check(L"sample", L"", want);
    // Nothing was written or started.
    EXPECT_TRUE(wintest::readRecords(log).empty());
    EXPECT_FALSE(wintest::fileExists(log));
}

// A PowerShell that writes both links right (the stand-in that saves them through
// WScript.Shell): the installer only reads them back, it saves neither.
TEST_F(BoundaryTrace, LinksPowerShellWroteRightAreReadBackNotSaved) {
    ASSERT_TRUE(
        wintest::copyFile(wintest::buildFile(L"tests-bin\\stand-ins\\powershell.exe"), bin + L"\\powershell.exe"));
    const relaytrace::TracedRun t =
        relaytrace::runTraced(boundary::installer(L"sample"), L"--no-launch", kFollowed, env, cwd);
    ASSERT_EQ(t.error, "");
    ASSERT_FALSE(t.run.timedOut);
    EXPECT_EQ(t.run.exitCode, 0u);
    for (const auto& link : box.links) EXPECT_TRUE(wintest::fileExists(link)) << wintest::narrow(link);
    checkLinks(t, u8Links(box), Links::read);
}

// The real installer is never given an error code without a system text under
// Wine, so the fallback is traced on the same code linked into a small program:
// US English first, then the default language, then the number.
TEST(SystemMessageTrace, AsksUsEnglishFirstThenTheDefaultLanguage) {
    const struct {
        uint32_t code;
        std::vector<uint32_t> languages;  // the FormatMessageW requests, in order
        bool found;
    } cases[] = {
        {ERROR_ACCESS_DENIED, {0x409}, true},
        {0x20000001, {0x409, 0}, false},
    };
    const std::wstring dir = boundary::freshDir(boundary::testDir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::wstring out = dir + L"\\" + std::to_wstring(c.code) + L".txt";
        const auto r = relaytrace::runTraced(wintest::buildFile(L"trace\\quev-systemmessage.exe"),
                                             std::to_wstring(c.code) + L" \"" + out + L"\"", {"FormatMessageW"});
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.run.exitCode, 0u);
        const std::vector<Call> formats = only(r.own, {"FormatMessageW"});
        ASSERT_EQ(formats.size(), c.languages.size());
        for (size_t i = 0; i < formats.size(); ++i) {
            EXPECT_EQ(dwordOf(formats[i], 0), kFormatFlags);
            EXPECT_EQ(dwordOf(formats[i], 2), c.code);
            EXPECT_EQ(dwordOf(formats[i], 3), c.languages[i]);
            const bool last = i + 1 == formats.size();
            EXPECT_EQ(formats[i].result.value_or(0) != 0, last && c.found);
        }
        EXPECT_EQ(wintest::readFile(out),
                  c.found ? wintest::systemText(c.code) : "winapi error #" + std::to_string(c.code));
    }
}

}  // namespace
