/*
 * Windows-side helpers for the installer's integration tests: where the build's programs and each
 * test's folders lie, plain file and folder work, child processes started with an edited
 * environment, and checks of folder permissions and shell links. A test typically calls
 * setUpInstallRun to build a sandbox profile and environment, then run or start to launch the
 * installer, while a DialogReader thread answers any message box it shows; expectInstalls chains
 * these steps. Under Wine, unixShell reaches the host's /bin/sh through the Z: drive, which
 * FolderLink uses to make and repoint symbolic links while a run is going on.
 */
#include "wintest.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "com.h"
#include "win/removetree.h"

namespace wintest {

// Milliseconds on the steady clock since t0; DialogReader times textless boxes with it.
long long msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::wstring lower(std::wstring s) {
    for (wchar_t& c : s) c = towlower(c);
    return s;
}

// Everything before the last slash or backslash; a path with neither comes back unchanged.
static std::wstring parentOf(const std::wstring& p) {
    const size_t i = p.find_last_of(L"\\/");
    return i == std::wstring::npos ? p : p.substr(0, i);
}

// The folder of the running test program; GetModuleFileNameW returns the characters it copied, so
// the string ends there.
std::wstring testBinDir() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    return parentOf(std::wstring(buf, n));
}

std::wstring buildDir() { return parentOf(testBinDir()); }
std::wstring installerPath() { return buildDir() + L"\\quev-setup.exe"; }
std::wstring buildFile(const std::wstring& relative) { return buildDir() + L"\\" + relative; }

std::wstring systemDir() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return std::wstring(buf, n);
}

// The system's text for an error code in US English (language 0x409), so it matches fixed English
// texts; an unknown code gives an empty string.
std::wstring formatMessage(DWORD code) {
    quev::LocalMemory<wchar_t> buf;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0x409, reinterpret_cast<wchar_t*>(buf.out()), 0, nullptr);
    return std::wstring(buf.unsafeGet() ? buf.unsafeGet() : L"", n);
}

// System messages end with a line break, trimmed here so the text compares with a one-line string.
std::string systemText(DWORD code) {
    std::wstring text = formatMessage(code);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return narrow(text);
}

// C:\t\<suite>.<test>, e.g. C:\t\Install.Upgrade; only callable while a test runs, since outside
// one there is no current test info.
std::wstring testDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return widen(std::string("C:\\t\\") + info->test_suite_name() + "." + info->name());
}

std::wstring testDir(const std::wstring& name) { return testDir() + L"\\" + name; }

// Empties the folder by removing and remaking it, and returns the path so calls can be chained.
std::wstring freshDir(const std::wstring& path) {
    removeTree(path);
    makeDirs(path);
    return path;
}

std::wstring fixture(const std::wstring& exe) { return testBinDir() + L"\\fixtures\\" + exe; }

bool fileExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool dirExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Shares reading, writing and deleting, so a file another process holds open can still be read;
// nothing only when the open fails. Reads stop at the first failed or empty read, and what came
// before is returned.
std::optional<std::string> readFile(const std::wstring& path) {
    const quev::UniqueFile h(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    if (!h) return std::nullopt;
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h.unsafeGet(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
}

// CREATE_ALWAYS truncates an existing file; true only when every byte was written.
bool writeFile(const std::wstring& path, const std::string& data) {
    const quev::UniqueFile h(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h.unsafeGet(), data.data(), DWORD(data.size()), &written, nullptr);
    return ok && written == data.size();
}

// Creates each prefix ending at a backslash, then the whole path, starting past "C:\": for C:\t\a
// it tries C:\t, then C:\t\a. Errors such as an existing folder are ignored; the result is whether
// the folder is there at the end.
bool makeDirs(const std::wstring& path) {
    for (size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    return dirExists(path);
}

// Overwrites an existing destination.
bool copyFile(const std::wstring& from, const std::wstring& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

// "<absent>" for an unreadable file, the same form the fake's content helper gives.
std::string content(const std::wstring& path) { return readFile(path).value_or("<absent>"); }

// Makes the parent folders first; a failing ASSERT only leaves this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test.
void put(const std::wstring& path, const std::string& data) {
    ASSERT_TRUE(makeDirs(path.substr(0, path.rfind(L'\\')))) << narrow(path);
    ASSERT_TRUE(writeFile(path, data)) << narrow(path);
}

// False when either file cannot be read, even if both are missing.
bool sameAs(const std::wstring& path, const std::wstring& other) {
    const std::optional<std::string> a = readFile(path), b = readFile(other);
    return a && b && *a == *b;
}

// True when nothing is left at the path, whether it was deleted now or never existed; a folder
// there makes it false.
bool removeFileIfAny(const std::wstring& path) {
    DeleteFileW(path.c_str());
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Calls f for each entry of the folder but "." and ".."; false when the folder
// cannot be listed.
template <class F>
static bool forEachEntry(const std::wstring& dir, F f) {
    WIN32_FIND_DATAW fd;
    const quev::UniqueFind h(FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (!h) return false;
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") f(fd);
    } while (FindNextFileW(h.unsafeGet(), &fd));
    return true;
}

void removeTree(const std::wstring& path) { quev::removeTree(path); }

// An unlistable folder counts as not empty.
bool isEmptyDir(const std::wstring& path) {
    bool empty = true;
    return forEachEntry(path, [&](const WIN32_FIND_DATAW&) { empty = false; }) && empty;
}

// Derives every path from the installer's own layout for profile\AppData\Local. The folders that
// hold the links are made beforehand, except the desktop link's folder when withDesktop is false,
// so a test can run with no desktop folder.
Sandbox makeSandbox(const std::wstring& profile, bool withDesktop) {
    Sandbox s;
    s.profile = profile;
    s.localAppData = profile + L"\\AppData\\Local";
    s.layout = quev::makeLayout(narrow(s.localAppData));
    s.installDir = widen(s.layout.installDir);
    s.exePath = widen(s.layout.exePath);
    for (const std::string& link : s.layout.links) s.links.push_back(widen(link));
    makeDirs(s.localAppData);
    for (const std::wstring& link : s.links)
        if (withDesktop || link != s.desktopLink()) makeDirs(link.substr(0, link.rfind(L'\\')));
    return s;
}

void setUpInstallRun(const std::wstring& profile, Sandbox& box, EnvChanges& env) {
    box = makeSandbox(profile);
    const std::wstring tools = testDir(L"tools");
    ASSERT_TRUE(makeDirs(tools));
    ASSERT_TRUE(copyFile(buildFile(L"tests-bin\\stand-ins\\powershell.exe"), tools + L"\\powershell.exe"));
    env[L"LOCALAPPDATA"] = box.localAppData;
    env[L"PATH"] = tools + L";" + systemDir() + L";C:\\windows";
}

// Starts from the current process's environment and applies the changes: a value sets or replaces,
// no value removes.
static std::wstring environmentBlock(const EnvChanges& changes) {
    // Case-insensitive names, as Windows matches them.
    auto upper = [](std::wstring s) {
        for (auto& c : s) c = towupper(c);
        return s;
    };
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> vars;  // UPPER -> (name, value)
    const quev::EnvironmentBlock block;
    // The block is NUL-separated strings closed by an empty one.
    for (const wchar_t* p = block.unsafeGet(); p && *p; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        // The search for '=' starts at index 1 so hidden entries such as "=C:=C:\x" keep "=C:" as
        // their name.
        const size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        const std::wstring name = entry.substr(0, eq);
        // Keyed by the upper-cased name, so "Path" in the changes replaces "PATH"; the map's order
        // is also the case-insensitive sorted order a block must have.
        vars[upper(name)] = {name, entry.substr(eq + 1)};
    }
    for (const auto& [name, value] : changes) {
        if (value)
            vars[upper(name)] = {name, *value};
        else
            vars.erase(upper(name));
    }
    std::wstring out;
    for (const auto& [key, nv] : vars) {
        out += nv.first + L"=" + nv.second;
        out.push_back(L'\0');
    }
    // The second NUL ends the block.
    out.push_back(L'\0');
    return out;
}

// Under a heavily loaded Wine a process creation now and then fails for want of
// memory or system resources, because the image is still held by the copy or
// the program that just wrote it, or with Wine's internal error (1359) when the
// new process could not be set up in time; those are tried again, each retry
// printed under the caller's name. Any other error (a program that is not
// there, a broken image, a denied access) fails at once.
static bool createProcess(const char* caller, const std::wstring& exe, std::wstring& cmd, void* envBlock,
                          const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD flags = 0) {
    // Up to five tries 500 ms apart. cmd is passed writable because CreateProcessW may modify the
    // command-line buffer.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    for (int attempt = 1;; ++attempt) {
        // The block is wide characters, hence CREATE_UNICODE_ENVIRONMENT whenever one is given.
        if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                           flags | (envBlock ? CREATE_UNICODE_ENVIRONMENT : 0), envBlock,
                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
            return true;
        const DWORD error = GetLastError();
        const bool transient = error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
                               error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_SHARING_VIOLATION ||
                               error == ERROR_INTERNAL_ERROR;
        if (attempt == 5 || !transient) {
            std::fprintf(stderr, "%s: %s could not be started (error %lu)\n", caller, narrow(exe).c_str(),
                         static_cast<unsigned long>(error));
            return false;
        }
        std::fprintf(stderr, "%s: %s: error %lu at try %d, trying again\n", caller, narrow(exe).c_str(),
                     static_cast<unsigned long>(error), attempt);
        Sleep(500);
    }
}

// The program path is quoted so spaces in it do not split the command line.
Child start(const std::wstring& exe, const std::wstring& args, const EnvChanges& env, const std::wstring& cwd,
            HANDLE job) {
    std::wstring cmd = L"\"" + exe + L"\"";
    if (!args.empty()) cmd += L" " + args;
    std::wstring envBlock = environmentBlock(env);
    PROCESS_INFORMATION pi{};
    // With a job the child starts suspended and is resumed only after joining the job, so it runs
    // nothing outside the job.
    if (!createProcess("wintest::start", exe, cmd, envBlock.data(), cwd, pi, job ? CREATE_SUSPENDED : 0)) return {};
    const quev::UniqueHandle thread(pi.hThread);
    Child child(quev::UniqueHandle(pi.hProcess), pi.dwProcessId);
    if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
        std::fprintf(stderr, "wintest::start: %s could not be put in the job (error %lu)\n", narrow(exe).c_str(),
                     static_cast<unsigned long>(GetLastError()));
        // On failure to join, an empty Child is returned.
        return {};
    }
    if (job) ResumeThread(pi.hThread);
    return child;
}

bool Child::endsWithin(DWORD ms) const { return WaitForSingleObject(process_.unsafeGet(), ms) == WAIT_OBJECT_0; }

// kNoExitCode when the query fails; a process still running reports STILL_ACTIVE.
DWORD Child::exitCode() const {
    DWORD code = kNoExitCode;
    if (!GetExitCodeProcess(process_.unsafeGet(), &code)) return kNoExitCode;
    return code;
}

void Child::end(UINT code) {
    // Nothing to do without a process or once it has ended; after terminating, waits up to 5 s for
    // it to be gone.
    if (!process_ || WaitForSingleObject(process_.unsafeGet(), 0) != WAIT_TIMEOUT) return;
    TerminateProcess(process_.unsafeGet(), code);
    WaitForSingleObject(process_.unsafeGet(), 5000);
}

// A run that outlasts timeoutMs is ended with code 99, so exitCode then reads 99 and timedOut
// tells the two apart.
RunResult run(const std::wstring& exe, const std::wstring& args, const EnvChanges& env, const std::wstring& cwd,
              DWORD timeoutMs) {
    RunResult r;
    const auto t0 = std::chrono::steady_clock::now();
    Child child = start(exe, args, env, cwd);
    if (!child) return r;
    r.started = true;
    if (WaitForSingleObject(child.handle(), timeoutMs) == WAIT_TIMEOUT) {
        r.timedOut = true;
        child.end(99);
    }
    r.exitCode = child.exitCode();
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!r.timedOut && GetProcessTimes(child.handle(), &created, &exited, &kernel, &user)) {
        auto ticks = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
        // FILETIME counts 100 ns ticks, so dividing by 10000 gives milliseconds; ranFor and
        // exitTime are set only for a process that ended on its own.
        r.ranFor = std::chrono::milliseconds((ticks(exited) - ticks(created)) / 10000);
        r.exitTime = ticks(exited);
    }
    // elapsed covers the start, retries included, and the wait, unlike ranFor.
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return r;
}

// Installs without launching the client, then deletes the record file so the next run finds an
// install without it.
void installPrevious(const std::wstring& installer, const EnvChanges& env, const std::wstring& record) {
    const RunResult r = run(installer, L"--no-launch", env);
    ASSERT_EQ(r.exitCode, 0u);
    ASSERT_TRUE(removeFileIfAny(record));
}

void expectInstalls(const std::wstring& installer, const std::wstring& args, const std::wstring& profile,
                    const std::string& client, const std::string& stamp, Sandbox& box) {
    EnvChanges env;
    ASSERT_NO_FATAL_FAILURE(setUpInstallRun(profile, box, env));
    // The reader runs for the whole run so any message box is seen and answered; a successful
    // install must show none.
    DialogReader dialogs;
    const RunResult r = run(installer, args, env);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(readFile(box.exePath) == client) << "the installed client is not the installer's image";
    EXPECT_EQ(readFile(box.installDir + L"\\version.txt"), stamp);
    for (const auto& link : box.links) EXPECT_TRUE(fileExists(link)) << narrow(link);
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// 32768 characters is the largest value a variable can hold; a missing variable, or a return at
// least that large, gives an empty string.
std::wstring envValue(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// A variable holding a host path such as /tmp/w becomes Z:\tmp\w; any value not starting with '/'
// gives an empty string.
std::wstring unixPathFrom(const wchar_t* variable) {
    std::wstring path = envValue(variable);
    if (path.empty() || path[0] != L'/') return L"";
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return L"Z:" + path;
}

// Needs QUEV_TEST_WORK; C:\t\A.b maps to <work>/prefix/drive_c/t/A.b, the drive letter being
// dropped, so only C: paths work. The script sits inside double quotes, so it quotes with single
// quotes. True means the shell started, not that the script finished.
bool unixShell(const std::wstring& windowsFolder, const std::string& script) {
    const char* work = getenv("QUEV_TEST_WORK");
    if (!work) return false;
    std::string unixFolder = std::string(work) + "/prefix/drive_c" + narrow(windowsFolder.substr(2));
    for (char& c : unixFolder)
        if (c == '\\') c = '/';
    std::wstring cmd = widen("/bin/sh -c \"cd '" + unixFolder + "' && " + script + "\"");
    PROCESS_INFORMATION pi{};
    if (!createProcess("wintest::unixShell", L"Z:\\bin\\sh", cmd, nullptr, L"", pi)) return false;
    // Not waited for (see above): both handles are closed at once.
    const quev::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    return true;
}

// The DACL as SDDL, e.g. D:P(A;OICI;FA;;;SY); "unreadable" when either step fails.
std::string daclOf(const std::wstring& path) {
    quev::LocalMemory<void> sd;
    PACL acl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, sd.out()) != ERROR_SUCCESS)
        return "unreadable";
    quev::LocalMemory<wchar_t> sddl;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.unsafeGet(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, sddl.out(), nullptr))
        return "unreadable";
    return narrow(sddl.unsafeGet());
}

// The current user's SID as a string, e.g. S-1-5-21-...; empty when any step fails.
std::string userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    const quev::UniqueHandle owned(token);
    char buf[256];
    DWORD size = sizeof buf;
    if (!GetTokenInformation(token, TokenUser, buf, size, &size)) return "";
    quev::LocalMemory<wchar_t> sid;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid.out())) return "";
    return narrow(sid.unsafeGet());
}

// Each ACE must grant inheritable full access to the user, SYSTEM or the built-in Administrators,
// and the user's must be present. Flags between "D:" and the first "(" are not checked.
void expectPrivateFolder(const std::wstring& path) {
    SCOPED_TRACE(narrow(path));
    const std::string user = userSid();
    ASSERT_FALSE(user.empty());
    const std::set<std::string> allowed = {"(A;OICI;FA;;;" + user + ")", "(A;OICI;FA;;;SY)", "(A;OICI;FA;;;BA)"};
    const std::string d = daclOf(path);
    ASSERT_TRUE(d.rfind("D:", 0) == 0) << d;
    const size_t from = d.find('(');
    ASSERT_NE(from, std::string::npos) << "no ACE at all: " << d;
    for (size_t at = from; at < d.size();) {
        const size_t end = d.find(')', at);
        ASSERT_NE(end, std::string::npos) << d;
        EXPECT_EQ(allowed.count(d.substr(at, end + 1 - at)), 1u) << d.substr(at, end + 1 - at);
        at = end + 1;
    }
    EXPECT_NE(d.find("(A;OICI;FA;;;" + user + ")"), std::string::npos) << d;
}

// Makes two folders, each holding a file "which" with its own name, then a symbolic link name ->
// first; made_ is set only once reading through the link shows first.
FolderLink::FolderLink(std::wstring folder, std::string name, std::string first, std::string second)
    : folder_(std::move(folder)), name_(std::move(name)), first_(std::move(first)), second_(std::move(second)) {
    for (const std::string& target : {first_, second_}) {
        const std::wstring dir = folder_ + L"\\" + widen(target);
        if (!makeDirs(dir) || !writeFile(dir + L"\\which", target)) return;
    }
    made_ = unixShell(folder_, "ln -s '" + first_ + "' '" + name_ + "'") && leadsTo(first_);
}

// unixShell does not wait, so this polls up to 500 times 20 ms (about 10 s) for the link to show
// the target.
bool FolderLink::leadsTo(const std::string& target) const {
    for (int i = 0; i < 500; ++i, Sleep(20))
        if (readFile(path() + L"\\which") == target) return true;
    return false;
}

// Starts a background shell that waits up to 1500 x 0.02 s = 30 s for "<name>.repoint", then makes
// "<name>.new" -> second and moves it over the link with mv -T, so the link changes in one step.
// Must be called before repoint.
bool FolderLink::readyToRepoint() const {
    const std::string asked = "'" + name_ + ".repoint'", staged = "'" + name_ + ".new'";
    return unixShell(folder_, "exec >/dev/null 2>&1; i=0; while [ ! -e " + asked +
                                  " ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done; [ -e " + asked +
                                  " ] && ln -s '" + second_ + "' " + staged + " && mv -T " + staged + " '" + name_ +
                                  "'");
}

// Creates the trigger file that readyToRepoint's shell waits for, then waits for the link to lead
// to second.
bool FolderLink::repoint() const {
    return writeFile(folder_ + L"\\" + widen(name_) + L".repoint", "") && leadsTo(second_);
}

// A variable set to an empty string also returns 0, so the error code tells it apart from a
// missing one; clearing the error first keeps an earlier error from reading as "not found". No
// value deletes the variable.
ScopedEnv::ScopedEnv(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
    wchar_t buf[32768];
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(name_.c_str(), buf, 32768);
    if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

// Restores the old value, or deletes the variable when there was none.
ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::wstring& dir) {
    old_ = currentDirectory();
    // ok_ records whether the change worked; the destructor restores the old folder either way.
    ok_ = SetCurrentDirectoryW(dir.c_str()) != 0;
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }

std::wstring currentDirectory() {
    wchar_t buf[MAX_PATH];
    return std::wstring(buf, GetCurrentDirectoryW(MAX_PATH, buf));
}

// Records are blocks of key=value lines ended by an empty line: "a=1\nb\n\n" gives one record {a:
// "1", b: ""}. A block not yet closed by an empty line is left out, so a record still being
// written is not read.
std::vector<Record> readRecords(const std::wstring& log) {
    std::vector<Record> out;
    // A stand-in that could not write its record leaves this file instead: a
    // record lost must not read as a start that never happened.
    if (fileExists(log + L".lost"))
        ADD_FAILURE() << narrow(log)
                      << ": a reporter could not write its record: " << readFile(log + L".lost").value_or("");
    const std::optional<std::string> text = readFile(log);
    if (!text) return out;
    Record cur;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            continue;
        }
        const size_t eq = line.find('=');
        cur[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return out;
}

// Rereads every 50 ms until count records are there or time runs out; it may return fewer.
std::vector<Record> waitForRecords(const std::wstring& log, size_t count, DWORD timeoutMs) {
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    std::vector<Record> r = readRecords(log);
    while (r.size() < count && GetTickCount64() < until) {
        Sleep(50);
        r = readRecords(log);
    }
    return r;
}

// The null device under its Windows name or as Wine maps /dev/null.
bool isNulDevice(const std::string& objectName) {
    return objectName == R"(\Device\Null)" || objectName == R"(\??\Z:\dev\null)";
}

// The same reporter program is copied under each tool's name, so whichever the installer starts, a
// record of the call is written.
std::wstring standInTools(const std::wstring& dir) {
    freshDir(dir);
    for (const wchar_t* tool : {L"taskkill.exe", L"explorer.exe", L"powershell.exe"})
        if (!copyFile(fixture(L"reporter.exe"), dir + L"\\" + tool))
            ADD_FAILURE() << "could not make the stand-in " << narrow(dir + L"\\" + tool);
    return dir;
}

// Needs COM initialised on the calling thread. loaded is true once the file loads; each field is
// filled only when its own query succeeds.
Link readLink(const std::wstring& path) {
    Link link;
    ComPtr<IShellLinkW> shellLink;
    if (FAILED(
            CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shellLink.outVoid())))
        return link;
    ComPtr<IPersistFile> file;
    if (FAILED(shellLink->QueryInterface(IID_IPersistFile, file.outVoid())) ||
        FAILED(file->Load(path.c_str(), STGM_READ)))
        return link;
    wchar_t buf[MAX_PATH * 2] = {};
    link.loaded = true;
    // SLGP_RAWPATH gives the target as stored, environment variables not expanded; targetIdList is
    // the path rebuilt from the item ID list.
    if (SUCCEEDED(shellLink->GetPath(buf, MAX_PATH * 2, nullptr, SLGP_RAWPATH))) link.target = buf;
    LPITEMIDLIST ids = nullptr;
    if (SUCCEEDED(shellLink->GetIDList(&ids)) && ids) {
        buf[0] = 0;
        if (SHGetPathFromIDListW(ids, buf)) link.targetIdList = buf;
        CoTaskMemFree(ids);
    }
    buf[0] = 0;
    if (SUCCEEDED(shellLink->GetWorkingDirectory(buf, MAX_PATH * 2))) link.workDir = buf;
    buf[0] = 0;
    if (SUCCEEDED(shellLink->GetIconLocation(buf, MAX_PATH * 2, &link.iconIndex))) link.iconPath = buf;
    return link;
}

namespace {

struct Found {
    std::vector<HWND> boxes;
};

// "#32770" is the dialog class message boxes use; returning TRUE keeps the enumeration going.
BOOL CALLBACK collect(HWND hwnd, LPARAM lp) {
    wchar_t cls[64];
    if (IsWindowVisible(hwnd) && GetClassNameW(hwnd, cls, 64) && std::wstring(cls) == L"#32770")
        reinterpret_cast<Found*>(lp)->boxes.push_back(hwnd);
    return TRUE;
}

std::wstring windowText(HWND hwnd) {
    const int n = GetWindowTextLengthW(hwnd);
    // One more character for the terminating NUL; the string is then cut to what was copied.
    std::wstring s(n + 1, L'\0');
    const int got = GetWindowTextW(hwnd, s.data(), n + 1);
    s.resize(got);
    return s;
}

// Takes the first non-empty Static child's text, the message of a box; FALSE stops the enumeration
// there.
BOOL CALLBACK staticText(HWND child, LPARAM lp) {
    wchar_t cls[64];
    if (GetClassNameW(child, cls, 64) && _wcsicmp(cls, L"Static") == 0) {
        const std::wstring t = windowText(child);
        if (!t.empty()) {
            *reinterpret_cast<std::wstring*>(lp) = t;
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

DialogReader::DialogReader(std::function<void(const Dialog&)> onSeen, DWORD holdMs, Textless textless)
    : onSeen_(std::move(onSeen)), holdMs_(holdMs), textless_(textless), thread_([this] { loop(); }) {}

// The loop sees stop_ at its next round, after any hold and onSeen call in progress.
DialogReader::~DialogReader() {
    stop_ = true;
    thread_.join();
}

std::vector<Dialog> DialogReader::dialogs() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

// Every 50 ms lists the visible dialog boxes and handles each window once: records its caption and
// text, calls onSeen, holds holdMs, then posts OK.
void DialogReader::loop() {
    std::map<HWND, std::chrono::steady_clock::time_point> textlessSince;
    while (!stop_) {
        Found found;
        EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
        for (HWND hwnd : found.boxes) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (std::find(handled_.begin(), handled_.end(), hwnd) != handled_.end()) continue;
            }
            std::wstring text;
            EnumChildWindows(hwnd, staticText, reinterpret_cast<LPARAM>(&text));
            if (text.empty()) {  // not fully built yet, or a box without text
                const auto since = textlessSince.try_emplace(hwnd, std::chrono::steady_clock::now()).first->second;
                // With Textless::wait a box without text is left until text appears; otherwise it
                // is taken with empty text after 200 ms.
                if (textless_ == Textless::wait || msSince(since) < 200) continue;  // look again next round
            }
            const Dialog d{narrow(windowText(hwnd)), narrow(text)};
            {
                std::lock_guard<std::mutex> lock(mu_);
                handled_.push_back(hwnd);
                seen_.push_back(d);
            }
            if (onSeen_) onSeen_(d);
            if (holdMs_) Sleep(holdMs_);
            PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
        }
        Sleep(50);
    }
}

// Processes whose image path starts with dir plus a backslash, compared without case, so C:\a does
// not match C:\ab; processes that cannot be opened are skipped.
std::vector<DWORD> runningFrom(const std::wstring& dir) {
    std::vector<DWORD> out;
    const quev::UniqueFile snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    const std::wstring prefix = lower(dir) + L"\\";
    for (BOOL ok = Process32FirstW(snap.unsafeGet(), &e); ok; ok = Process32NextW(snap.unsafeGet(), &e)) {
        const quev::UniqueHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
        if (!p) continue;
        wchar_t image[MAX_PATH];
        DWORD n = MAX_PATH;
        if (QueryFullProcessImageNameW(p.unsafeGet(), 0, image, &n) &&
            lower(std::wstring(image, n)).rfind(prefix, 0) == 0)
            out.push_back(e.th32ProcessID);
    }
    return out;
}

void endLeftovers(const std::wstring& dir) {
    for (DWORD pid : runningFrom(dir)) {
        const quev::UniqueHandle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (!p) continue;
        TerminateProcess(p.unsafeGet(), 1);
        WaitForSingleObject(p.unsafeGet(), 5000);
    }
}

// Polls every 50 ms; on timeout it ends what is still running before returning false, so a failing
// test leaves no process behind.
bool goneWithin(const std::wstring& dir, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (runningFrom(dir).empty()) return true;
        Sleep(50);
    }
    endLeftovers(dir);
    return false;
}

}  // namespace wintest
