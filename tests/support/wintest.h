#pragma once
// What the Windows tests under Wine share: sandboxes and per-test folders, child
// processes with a chosen environment (owned, so a failed assertion leaves none
// running), files, an earlier install to update, changes to the test's own
// environment undone at the end of the scope, the reporter fixture's log,
// shortcuts read back, and a reader for message boxes.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "layout.h"
#include "texts.h"
#include "utf16.h"
#include "win/handle.h"

namespace wintest {

// Folder of the running test program, and the build tree above it.
std::wstring testBinDir();
std::wstring buildDir();
// The installer built with the default payload, and a build output by name.
std::wstring installerPath();
std::wstring buildFile(const std::wstring& relative);

std::wstring systemDir();  // C:\windows\system32

// FormatMessageW's text for a system error code in US English, as it comes
// (trailing line break included); empty when there is none.
std::wstring formatMessage(DWORD code);
// The same text as the installer shows it: trailing line breaks removed, UTF-8.
std::string systemText(DWORD code);

// Milliseconds on the steady clock since t0.
long long msSince(std::chrono::steady_clock::time_point t0);
// The text in lower case: ASCII letters (paths and names compared as Windows
// compares them); the wide form also the letters towlower maps.
std::string lower(std::string s);
std::wstring lower(std::wstring s);

// C:\t\<suite>.<test>: a folder of the running test's own name (not made here).
// Every folder a Windows test works in lies below its own, so no two tests of
// one test program meet in one.
std::wstring testDir();
// A named folder in it, for a test that needs a name of a particular kind (a
// blank, Chinese letters, a comma): testDir() + "\" + name (not made here).
std::wstring testDir(const std::wstring& name);
// An empty folder at the path, whatever was there before.
std::wstring freshDir(const std::wstring& path);
// A fixture program (tests-bin\fixtures\<exe>).
std::wstring fixture(const std::wstring& exe);

// Files (paths as Windows sees them).
bool fileExists(const std::wstring& path);
bool dirExists(const std::wstring& path);
std::optional<std::string> readFile(const std::wstring& path);
bool writeFile(const std::wstring& path, const std::string& data);
bool makeDirs(const std::wstring& path);
bool copyFile(const std::wstring& from, const std::wstring& to);
// What the file holds, or "<absent>" when there is no file to read.
std::string content(const std::wstring& path);
// The data written as the whole file, its folder made first; a failure to
// write fails the test (fatally: ASSERT_NO_FATAL_FAILURE stops the caller).
void put(const std::wstring& path, const std::string& data);
// True when both files can be read and hold the same bytes.
bool sameAs(const std::wstring& path, const std::wstring& other);
// True when the file is gone afterwards (or was never there).
bool removeFileIfAny(const std::wstring& path);
// Every entry below the folder, removed; the folder itself too. A link is
// removed as the link, never followed (quev::removeTree, win/removetree.h).
void removeTree(const std::wstring& path);
// True for a folder that exists and holds nothing.
bool isEmptyDir(const std::wstring& path);

// A user profile folder made for one test: <root>\AppData\Local is LOCALAPPDATA;
// the folder of every link exists, the Desktop unless asked not to. The other
// paths are the installer's own for that LOCALAPPDATA.
struct Sandbox {
    std::wstring profile;
    std::wstring localAppData;
    quev::Layout layout;
    std::wstring installDir;
    std::wstring exePath;
    // Every shortcut the installer writes, in the order it writes them (the
    // layout's links): the desktop's first.
    std::vector<std::wstring> links;

    const std::wstring& desktopLink() const { return links.front(); }
};
Sandbox makeSandbox(const std::wstring& profile, bool withDesktop = true);

// Changes to the test's own environment for one child: a value to set, or
// nothing to remove the variable.
using EnvChanges = std::map<std::wstring, std::optional<std::wstring>>;

// A whole installer's run as the end-to-end tests set it up: a sandbox at the
// profile, the stand-in PowerShell (it writes real shortcuts; Wine's own writes
// nothing) in testDir("tools"), and the environment that gives the installer
// the profile's LOCALAPPDATA and a PATH of that folder, then the system folders.
// A stand-in that cannot be placed fails the test fatally (call it in
// ASSERT_NO_FATAL_FAILURE).
void setUpInstallRun(const std::wstring& profile, Sandbox& box, EnvChanges& env);

struct RunResult {
    bool started = false;
    bool timedOut = false;
    // A program that could not be started reads as no success.
    DWORD exitCode = DWORD(-1);
    std::chrono::milliseconds elapsed{0};
    // From the process's creation to its exit, as the system recorded them: the
    // run itself, without the time it took this test to start it.
    std::chrono::milliseconds ranFor{0};
    // When it exited, in FILETIME units (as file times are); 0 when unknown.
    ULONGLONG exitTime = 0;
};

// What Child::exitCode reads when the code cannot be read: no program here
// returns it, and it is neither success nor STILL_ACTIVE.
inline constexpr DWORD kNoExitCode = 0xDEADC0DE;

// A process the test started. It is ended (when still running) and its handle
// closed at the end of the scope.
class Child {
public:
    Child() = default;
    Child(quev::UniqueHandle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}
    Child(Child&&) = default;
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            end(1);
            process_ = std::move(o.process_);
            pid_ = o.pid_;
        }
        return *this;
    }
    ~Child() { end(1); }

    explicit operator bool() const { return process_.valid(); }
    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_.unsafeGet(); }
    bool endsWithin(DWORD ms) const;
    // kNoExitCode when the code cannot be read (no process, a failed query).
    DWORD exitCode() const;
    // Terminates it with the code when it still runs, and waits (5 s at most) until it has ended.
    void end(UINT code);

private:
    quev::UniqueHandle process_;
    DWORD pid_ = 0;
};

// Starts the program with the argument text (already quoted), the test's own
// environment with the changes, in cwd (empty: the test's own), and in the job
// when one is given (before it runs); empty when it could not be started.
Child start(const std::wstring& exe, const std::wstring& args = L"", const EnvChanges& env = {},
            const std::wstring& cwd = L"", HANDLE job = nullptr);

// Runs the program as start does and waits for it.
RunResult run(const std::wstring& exe, const std::wstring& args, const EnvChanges& env = {},
              const std::wstring& cwd = L"", DWORD timeoutMs = 120000);

// An earlier install to update: the installer run with --no-launch and the
// environment changes, which must succeed. `record`, a file the run's children
// may have written to, is then deleted, so that a test reads only what its own
// run adds.
void installPrevious(const std::wstring& installer, const EnvChanges& env, const std::wstring& record);

// An installer built outside the test's tree (a packed or a signed one) run as
// the end-to-end tests run one (setUpInstallRun at the profile) with the
// arguments: it must succeed without a dialog, with `client` installed byte for
// byte, `stamp` as its version stamp and every shortcut in place. `box` is the
// run's sandbox, for what else a test checks. An installer that cannot be
// started fails the test fatally (call it in ASSERT_NO_FATAL_FAILURE).
void expectInstalls(const std::wstring& installer, const std::wstring& args, const std::wstring& profile,
                    const std::string& client, const std::string& stamp, Sandbox& box);

// The test's own environment.
std::wstring envValue(const wchar_t* name);
// The absolute Unix path in the variable as Windows reaches it, through Wine's
// drive Z: (the Unix root); "" when the variable is unset or not such a path.
std::wstring unixPathFrom(const wchar_t* variable);
// Starts `/bin/sh -c "cd <folder> && <script>"` in the Unix side of a folder on
// drive C: of the test's prefix (an ASCII-named folder: its Unix path needs no
// conversion). Wine does not wait for a Unix child, so neither does this: the
// caller waits for a sign that the script is done. False when it could not start.
bool unixShell(const std::wstring& windowsFolder, const std::string& script);

// The path's DACL in SDDL form ("unreadable" when it cannot be read).
std::string daclOf(const std::wstring& path);
// The user this process runs as, as a DACL names it (its SID in SDDL form).
std::string userSid();
// The folder's DACL allows the user, SYSTEM and the Administrators alone, and the
// user full control, inherited below: the installer's private access list. Windows
// keeps the descriptor as given ("D:P" and one ACE for each of the three). Wine
// keeps no descriptor: it turns the DACL into the folder's Unix permissions and
// derives a DACL from those when asked, so there a folder shows only that the
// others' access (an ACE for Everyone, as a folder made with the default
// security has) is gone.
void expectPrivateFolder(const std::wstring& path);

// A folder link made from the Unix side, as a download path may run through one
// (Wine makes no junctions, and shows a Unix link to a folder as Windows shows a
// junction: a folder with the reparse-point attribute): <folder>\<name> leads to
// <folder>\<first> until repoint() points it at <folder>\<second>, for every
// later open by path (also while a file under the first is held). The two
// folders are made, each with a file "which" that holds its name. An ASCII-named
// folder on drive C: (see unixShell).
class FolderLink {
public:
    FolderLink(std::wstring folder, std::string name, std::string first, std::string second);
    // The link is there and leads to the first folder.
    bool made() const { return made_; }
    std::wstring path() const { return folder_ + L"\\" + widen(name_); }
    // The link leads to the folder of that name now (asked for up to 10 s: the
    // Unix shell is not waited for).
    bool leadsTo(const std::string& target) const;
    // Starts the Unix shell that points the link at the second folder once
    // repoint() asks (within 30 s). Called before the test opens a handle it
    // keeps: a Unix process that Wine starts while such a handle is open has
    // been seen to leave it invalid.
    bool readyToRepoint() const;
    // Points the link at the second folder (readyToRepoint first).
    bool repoint() const;

private:
    std::wstring folder_;
    std::string name_, first_, second_;
    bool made_ = false;
};

// A variable of the test's own environment set (or removed) until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::wstring name, const std::optional<std::wstring>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::wstring& dir);
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;
    ~ScopedCurrentDirectory();
    bool ok() const { return ok_; }

private:
    std::wstring old_;
    bool ok_ = false;
};

std::wstring currentDirectory();

// One start of the reporter fixture: its "key=value" lines.
using Record = std::map<std::string, std::string>;
std::vector<Record> readRecords(const std::wstring& log);
// The records once there are at least `count` of them, or what is there after the timeout.
std::vector<Record> waitForRecords(const std::wstring& log, size_t count, DWORD timeoutMs = 20000);
// The name Windows gives the NUL device, and the one Wine gives it.
bool isNulDevice(const std::string& objectName);
// A folder of reporter copies standing in for the system tools, to put first in PATH.
std::wstring standInTools(const std::wstring& dir);

// The reporter's log, <dir>\log.txt, named to every reporter the test starts
// (QUEV_REPORT_LOG in the test's own environment) until the end of the scope.
class ReportLog {
public:
    explicit ReportLog(const std::wstring& dir) : path(dir + L"\\log.txt"), env_(L"QUEV_REPORT_LOG", path) {}
    std::vector<Record> records() const { return readRecords(path); }
    std::vector<Record> waitFor(size_t count) const { return waitForRecords(path, count); }

    const std::wstring path;

private:
    ScopedEnv env_;
};

// The stand-in tools (standInTools) in <dir>\bin, first in the test's own PATH,
// and their report log in <dir>, until the end of the scope.
class StandIns {
public:
    explicit StandIns(const std::wstring& dir)
        : bin(standInTools(dir + L"\\bin")), log(dir), path_(L"PATH", bin + L";" + envValue(L"PATH")) {}

    const std::wstring bin;
    const ReportLog log;

private:
    ScopedEnv path_;
};

// The processes whose image lies in the folder.
std::vector<DWORD> runningFrom(const std::wstring& dir);
// Ends what is left running from the folder (only after a failure).
void endLeftovers(const std::wstring& dir);
// True once nothing runs from the folder, within `ms` (a job's processes are
// ended by the system shortly after its last handle closes); what is left after
// that is ended.
bool goneWithin(const std::wstring& dir, DWORD ms);

// A shortcut as IShellLinkW reads it back (COM must be initialised on the thread).
struct Link {
    bool loaded = false;
    std::wstring target;        // the raw path (Wine keeps it in the ANSI code page)
    std::wstring targetIdList;  // the path of the item ID list
    std::wstring workDir;
    std::wstring iconPath;
    int iconIndex = -1;
};
Link readLink(const std::wstring& path);

struct Dialog {
    std::string caption;
    std::string text;
    bool operator==(const Dialog&) const = default;
};

// The notice the installer shows after a rollback.
inline Dialog rollbackNotice() {
    return {std::string(quev::texts::kRollbackCaption), std::string(quev::texts::kRollbackNotice)};
}

// Watches for message boxes (visible top-level windows of class #32770) in the
// session, records caption and text in the order they appear, and presses OK.
class DialogReader {
public:
    // A box fills in its text a moment after it appears, so one without text is
    // looked at again later: until it has some (wait), or until it has stayed
    // without any for 200 ms, when it is taken with an empty text (take).
    enum class Textless { wait, take };

    // onSeen runs for each new dialog before it is dismissed, holdMs later.
    explicit DialogReader(std::function<void(const Dialog&)> onSeen = nullptr, DWORD holdMs = 0,
                          Textless textless = Textless::wait);
    ~DialogReader();
    DialogReader(const DialogReader&) = delete;
    DialogReader& operator=(const DialogReader&) = delete;
    std::vector<Dialog> dialogs();

private:
    void loop();
    std::function<void(const Dialog&)> onSeen_;
    DWORD holdMs_ = 0;
    Textless textless_ = Textless::wait;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Dialog> seen_;
    std::vector<HWND> handled_;
    std::thread thread_;
};

}  // namespace wintest
