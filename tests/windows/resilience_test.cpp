// The real installer run the way installers really are: ended part way through
// writing a large client, started twice at once, waiting for another run's lock,
// and beside a program that holds the client for a moment.
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <thread>

#include "payload/format.h"
#include "payload/sha256.h"
#include "texts.h"
#include "win/folderlock.h"
#include "windows_system.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::content;
using wintest::readFile;

const std::string kCaption(quev::texts::kFailureCaption);
const std::string kOld = "MZ the client from before the update";

class Resilience : public testing::Test {
protected:
    void SetUp() override {
        box = wintest::makeSandbox(wintest::freshDir(wintest::testDir()) + L"\\profile");
        ASSERT_TRUE(wintest::makeDirs(box.installDir));
        ASSERT_TRUE(wintest::writeFile(box.exePath, kOld));
        ASSERT_TRUE(wintest::writeFile(version(), "0.8.155"));
        env[L"LOCALAPPDATA"] = box.localAppData;
        client = readFile(wintest::buildFile(L"clients\\sample-client.exe")).value_or("");
        ASSERT_GT(client.size(), 4096u);
    }

    std::wstring version() const { return box.installDir + L"\\version.txt"; }
    // Neither the staged image nor the record of an undecided update outlives a run.
    void expectNothingLeftOver() const {
        EXPECT_FALSE(wintest::fileExists(box.exePath + L".new"));
        EXPECT_FALSE(wintest::fileExists(box.installDir + L"\\update-pending"));
    }

    wintest::Sandbox box;
    wintest::EnvChanges env;
    std::string client;
};

// Holds the folder's mutex, named as the installer names it, on a thread of its
// own (a mutex belongs to the thread that holds it) until let go: released, or
// abandoned (the thread ends holding it, as when a run dies).
class LockHolder {
public:
    explicit LockHolder(const std::string& installDir) {
        const std::wstring name = quev::folderLockName(installDir);
        thread_ = std::thread([this, name] {
            const quev::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
            held_ = mutex && WaitForSingleObject(mutex.unsafeGet(), 0) == WAIT_OBJECT_0;
            ready_ = true;
            while (!letGo_) Sleep(20);
            if (held_ && !abandon_) ReleaseMutex(mutex.unsafeGet());
        });
        while (!ready_) Sleep(10);
    }
    ~LockHolder() { letGo(false); }
    bool held() const { return held_; }
    void letGo(bool abandon) {
        abandon_ = abandon;
        letGo_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    std::atomic<bool> held_{false}, ready_{false}, letGo_{false}, abandon_{false};
};

std::string upper(const std::wstring& w) {
    std::wstring u = w;
    for (wchar_t& c : u) c = wchar_t(std::towupper(c));
    return wintest::narrow(u);
}

TEST_F(Resilience, AnotherRunsLockMakesTheInstallerWaitThenGoOn) {
    // Another spelling of the same folder: the lock is the folder's, whatever the case.
    LockHolder holder(upper(box.installDir));
    ASSERT_TRUE(holder.held());
    const wintest::Child run = wintest::start(wintest::installerPath(), L"--no-launch", env);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run.endsWithin(4000)) << "the installer did not wait for the lock";
    EXPECT_EQ(content(box.exePath), kOld) << "something was written while another run held the folder";
    EXPECT_FALSE(wintest::fileExists(box.exePath + L".new"));
    holder.letGo(false);
    ASSERT_TRUE(run.endsWithin(60000));
    EXPECT_EQ(run.exitCode(), 0u);
    EXPECT_TRUE(content(box.exePath) == client);
    EXPECT_EQ(content(version()), "0.8.156");
    expectNothingLeftOver();
}

// The shipped installer waits ten minutes at most for another run of its folder
// (the one test that says it in figures; the others are given a short bound).
TEST(InstallLock, TheShippedWaitIsTenMinutes) { EXPECT_EQ(quev::kInstallLockWaitMs, 600000ul); }

// The wait bound, through the Windows system given a short one; then the same
// lock left abandoned by its holder counts as free. A handle of the test's own
// keeps the mutex across its holder's end: were the holder's the last, the
// mutex would go with it and the next wait would meet a new one, not an
// abandoned one.
TEST_F(Resilience, TheLockWaitIsBoundedAndAnAbandonedLockIsFree) {
    const std::string dir = wintest::narrow(box.installDir);
    quev::WindowsSystem sys(quev::kChildExitBoundMs, 1500);
    LockHolder holder(dir);
    ASSERT_TRUE(holder.held());
    const quev::UniqueHandle kept(CreateMutexW(nullptr, FALSE, quev::folderLockName(dir).c_str()));
    ASSERT_TRUE(kept);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(sys.lockInstallFolder(dir));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_GE(waited.count(), 1400);
    EXPECT_LT(waited.count(), 10000);
    holder.letGo(true);
    EXPECT_TRUE(sys.lockInstallFolder(dir));
    sys.unlockInstallFolder();
}

// The lock's name taken by an object of another kind (an event): no mutex opens
// under it, so the run waits as for a held lock and gives up at the bound (the
// Windows system given a short one), never going on without the lock.
TEST_F(Resilience, ALockNameTakenByAnotherKindOfObjectWaitsLikeAHeldLock) {
    const std::string dir = wintest::narrow(box.installDir);
    const quev::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, quev::folderLockName(dir).c_str()));
    ASSERT_TRUE(event);
    quev::WindowsSystem sys(quev::kChildExitBoundMs, 1500);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(sys.lockInstallFolder(dir));
    const long long waited = wintest::msSince(begin);
    EXPECT_GE(waited, 1400);
    EXPECT_LT(waited, 10000);
    sys.unlockInstallFolder();
}

// The same for the whole installer: while the event holds the name nothing is
// written; once the name is free, the run takes its lock and goes on.
TEST_F(Resilience, TheInstallerWaitsWhileTheLockNameIsTakenByAnEvent) {
    quev::UniqueHandle event(
        CreateEventW(nullptr, TRUE, FALSE, quev::folderLockName(wintest::narrow(box.installDir)).c_str()));
    ASSERT_TRUE(event);
    const wintest::Child run = wintest::start(wintest::installerPath(), L"--no-launch", env);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run.endsWithin(4000)) << "the installer went on without its lock";
    EXPECT_TRUE(content(box.exePath) == kOld) << "something was written while the lock's name was taken";
    EXPECT_FALSE(wintest::fileExists(box.exePath + L".new"));
    event.reset();
    ASSERT_TRUE(run.endsWithin(60000));
    EXPECT_EQ(run.exitCode(), 0u);
    EXPECT_TRUE(content(box.exePath) == client);
    EXPECT_EQ(content(version()), "0.8.156");
    expectNothingLeftOver();
}

bool appears(const std::wstring& path, int ms = 30000) {
    for (int i = 0; i < ms / 20 && !wintest::fileExists(path); ++i) Sleep(20);
    return wintest::fileExists(path);
}

// A run ended from outside (a log-off, the task manager) while it holds the
// folder's lock: a helper process takes the lock and is ended. Another handle
// to the mutex stays open across its end (the test's; on a real machine, any
// run waiting meanwhile), so the next run really receives the abandoned mutex:
// it takes it and does its whole work.
TEST_F(Resilience, ALockLeftByARunThatWasEndedIsTakenAndTheRunGoesOn) {
    const std::wstring name = quev::folderLockName(wintest::narrow(box.installDir));
    const quev::UniqueHandle kept(CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(kept);
    const std::wstring held = wintest::freshDir(wintest::testDir(L"ended")) + L"\\held";
    wintest::Child holder =
        wintest::start(wintest::fixture(L"mutex-holder.exe"), L"\"" + name + L"\" \"" + held + L"\"", {});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(appears(held)) << "the helper did not take the lock (exit " << holder.exitCode() << ")";
    holder.end(1);
    ASSERT_TRUE(holder.endsWithin(10000)) << "the helper was not ended";

    wintest::DialogReader reader;
    const wintest::RunResult r = wintest::run(wintest::installerPath(), L"--no-launch", env);
    EXPECT_EQ(r.exitCode, 0u);
    const std::vector<wintest::Dialog> dialogs = reader.dialogs();
    EXPECT_TRUE(dialogs.empty()) << dialogs.front().text;
    EXPECT_TRUE(content(box.exePath) == client);
    EXPECT_EQ(content(version()), "0.8.156");
    expectNothingLeftOver();
}

// Where Wine keeps the test's prefix on the Unix side.
std::string prefixDir() {
    const char* work = std::getenv("QUEV_TEST_WORK");
    return work ? std::string(work) + "/prefix" : "";
}

// The folder on drive C: as Wine's drive Z: (the Unix root) reaches it.
std::wstring throughTheUnixRoot(const std::wstring& path) {
    std::wstring unix = wintest::widen(prefixDir() + "/drive_c");
    for (wchar_t& c : unix)
        if (c == L'/') c = L'\\';
    return L"Z:" + unix + path.substr(2);
}

// A drive letter that stands for an ASCII-named folder on C:, as `subst` makes
// one (under Wine a link in the prefix's dosdevices folder), until the end of
// the scope. Empty when none could be made.
class SubstitutedDrive {
public:
    explicit SubstitutedDrive(const std::wstring& folder) {
        if (prefixDir().empty()) return;
        for (wchar_t letter = L'S'; letter <= L'Y' && root_.empty(); ++letter) {
            const std::wstring root = std::wstring(1, letter) + L":\\";
            if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
            link_ = prefixDir() + "/dosdevices/" + char(std::towlower(letter)) + ":";
            if (!wintest::unixShell(folder, "ln -s $PWD '" + link_ + "'")) return;
            for (int i = 0; i < 500 && GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
            if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) root_ = root.substr(0, 2);
        }
    }
    ~SubstitutedDrive() {
        if (root_.empty() || !wintest::unixShell(L"C:\\", "rm -f '" + link_ + "'")) return;
        for (int i = 0; i < 500 && GetFileAttributesW((root_ + L"\\").c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(20);
    }
    SubstitutedDrive(const SubstitutedDrive&) = delete;
    SubstitutedDrive& operator=(const SubstitutedDrive&) = delete;
    // "S:" and so on.
    const std::wstring& root() const { return root_; }

private:
    std::string link_;
    std::wstring root_;
};

std::wstring shortPath(const std::wstring& path) {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetShortPathNameW(path.c_str(), buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : L"";
}

// Every spelling of one folder names one lock, and a folder not made yet names
// the lock it has once made; another folder names another.
TEST_F(Resilience, EverySpellingOfAFolderNamesItsOneLock) {
    const SubstitutedDrive drive(box.profile);
    ASSERT_FALSE(drive.root().empty()) << "no drive could be substituted";
    const std::wstring shortName = shortPath(box.installDir);
    ASSERT_NE(wintest::lower(shortName), wintest::lower(box.installDir)) << "no 8.3 name to spell it with";
    const struct {
        const char* what;
        std::wstring path;
    } spellings[] = {
        {"in capitals", wintest::widen(upper(box.installDir))},
        {"verbatim", L"\\\\?\\" + box.installDir},
        {"in 8.3 names", shortName},
        {"through the Unix root", throughTheUnixRoot(box.installDir)},
        {"on a substituted drive", drive.root() + L"\\AppData\\Local\\MireloCloud\\Quev"},
        {"verbatim on a substituted drive", L"\\\\?\\" + drive.root() + L"\\AppData\\Local\\MireloCloud\\Quev"},
    };
    const std::wstring name = quev::folderLockName(wintest::narrow(box.installDir));
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(wintest::dirExists(s.path)) << wintest::narrow(s.path);
        EXPECT_EQ(quev::folderLockName(wintest::narrow(s.path)), name) << wintest::narrow(s.path);
    }

    const wintest::Sandbox later =
        wintest::makeSandbox(wintest::freshDir(wintest::testDir(L"later")) + L"\\profile");
    ASSERT_FALSE(wintest::dirExists(later.installDir));
    const std::wstring before =
        quev::folderLockName(wintest::narrow(shortPath(later.localAppData) + L"\\MireloCloud\\Quev"));
    ASSERT_TRUE(wintest::makeDirs(later.installDir));
    EXPECT_EQ(quev::folderLockName(wintest::narrow(later.installDir)), before)
        << "the name changed once the folder was made";
    EXPECT_NE(before, name) << "two folders, one lock";

    // One directly under a drive root, whose final path is the root with its
    // separator: the same name before and after it is made.
    const std::wstring underRoot = L"C:\\QuevLockUnderTheRoot";
    ASSERT_FALSE(wintest::dirExists(underRoot));
    const std::wstring beforeUnderRoot = quev::folderLockName(wintest::narrow(underRoot));
    ASSERT_TRUE(wintest::makeDirs(underRoot));
    EXPECT_EQ(quev::folderLockName(wintest::narrow(underRoot)), beforeUnderRoot)
        << "the name changed once the folder under the root was made";
    RemoveDirectoryW(underRoot.c_str());
}

// Two runs for one folder, the second naming it through a substituted drive:
// while the first waits for its stand-in taskkill, holding the folder, the
// second waits for the lock and starts nothing; both then finish.
TEST_F(Resilience, ARunNamingTheFolderInAnotherSpellingWaitsForTheFirst) {
    const SubstitutedDrive drive(box.profile);
    ASSERT_FALSE(drive.root().empty()) << "no drive could be substituted";
    const std::wstring dir = wintest::freshDir(wintest::testDir(L"spelling"));
    const std::wstring tools = wintest::freshDir(dir + L"\\tools");
    ASSERT_TRUE(wintest::copyFile(wintest::fixture(L"gate.exe"), tools + L"\\taskkill.exe"));
    const std::wstring gate = dir + L"\\gate";
    wintest::EnvChanges first = env;
    first[L"PATH"] = tools + L";" + wintest::envValue(L"PATH");
    first[L"QUEV_GATE"] = gate;
    wintest::EnvChanges second = first;
    second[L"LOCALAPPDATA"] = drive.root() + L"\\AppData\\Local";

    wintest::Child a = wintest::start(wintest::installerPath(), L"--no-launch", first);
    ASSERT_TRUE(a);
    ASSERT_TRUE(appears(gate + L".waiting")) << "the first run never reached taskkill";
    ASSERT_TRUE(DeleteFileW((gate + L".waiting").c_str()));
    wintest::Child b = wintest::start(wintest::installerPath(), L"--no-launch", second);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b.endsWithin(4000)) << "the second run did not wait";
    EXPECT_FALSE(wintest::fileExists(gate + L".waiting"))
        << "the second run started taskkill while the first held the folder";
    EXPECT_EQ(content(box.exePath), kOld);

    ASSERT_TRUE(wintest::writeFile(gate + L".open", ""));
    ASSERT_TRUE(a.endsWithin(60000) && b.endsWithin(60000));
    EXPECT_EQ(a.exitCode(), 0u);
    EXPECT_EQ(b.exitCode(), 0u);
    EXPECT_TRUE(content(box.exePath) == client);
    EXPECT_EQ(content(version()), "0.8.156");
    expectNothingLeftOver();
}

// A file opened for reading without delete sharing, as a scanner holds a file
// it has just seen: it cannot be renamed while it is open.
quev::UniqueFile holdWithoutDeleteSharing(const std::wstring& path) {
    return quev::UniqueFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Held for 8 s, longer than a busy file is waited for: the backup rename waits
// as long as for a freshly written client, and goes through once it is free.
TEST_F(Resilience, AClientHeldForAMomentIsBackedUpOnceItIsFree) {
    quev::UniqueFile held = holdWithoutDeleteSharing(box.exePath);
    ASSERT_TRUE(held);
    const wintest::Child run = wintest::start(wintest::installerPath(), L"--update --no-launch", env);
    ASSERT_TRUE(run);
    Sleep(8000);
    held.reset();
    ASSERT_TRUE(run.endsWithin(60000));
    EXPECT_EQ(run.exitCode(), 0u);
    EXPECT_TRUE(content(box.exePath) == client);
    EXPECT_EQ(content(box.exePath + L".previous"), kOld);
    EXPECT_EQ(content(version() + L".previous"), "0.8.155");
    expectNothingLeftOver();
}

// An installer carrying the sample client padded to `size` bytes (about 100 MB
// unless told), made from the program (the shipped one unless told) and the
// packed layout: header, stamp, image.
std::wstring bigInstaller(size_t size = 100u << 20,
                          const std::wstring& programFile = L"setup\\quev-setup\\quev-setup-program.exe") {
    const std::wstring path = wintest::freshDir(wintest::testDir(L"big")) + L"\\quev-setup.exe";
    const std::string program = readFile(wintest::buildFile(programFile)).value_or("");
    std::string image = readFile(wintest::buildFile(L"clients\\sample-client.exe")).value_or("");
    if (program.empty() || image.empty()) return L"";
    image.resize(size, 'x');
    quev::package::Header header;
    header.stampSize = 7;
    header.imageSize = image.size();
    header.stampSha256 = quev::sha256("0.8.156", 7);
    header.imageSha256 = quev::sha256(image.data(), image.size());
    const std::string file = program + quev::package::formatHeader(header) + "0.8.156" + image;
    return wintest::writeFile(path, file) ? path : L"";
}

// Held for good, the backup rename gives up once its pauses reach the bound
// of a freshly written client (a test build's, QUEV_TEST_HELD_FILE_BOUND_MS):
// today's dialog, nothing moved and nothing started.
TEST_F(Resilience, AClientHeldForGoodGivesTodaysDialogAfterTheRetries) {
    const std::wstring installer = bigInstaller(client.size(), L"tests\\quev-setup-program-short-held.exe");
    ASSERT_FALSE(installer.empty());
    const quev::UniqueFile held = holdWithoutDeleteSharing(box.exePath);
    ASSERT_TRUE(held);
    wintest::DialogReader reader;
    const auto r = wintest::run(installer, L"--update", env);
    EXPECT_EQ(r.exitCode, 1u);
    const std::string exe = wintest::narrow(box.exePath);
    EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{
                                    {kCaption, std::string(texts::kBackupFailed) + ": rename " + exe + " " + exe +
                                                   ".previous: " + wintest::systemText(ERROR_SHARING_VIOLATION)}}));
    EXPECT_GE(r.elapsed.count(), QUEV_TEST_HELD_FILE_BOUND_MS);
    EXPECT_EQ(content(box.exePath), kOld);
    EXPECT_EQ(content(version()), "0.8.155");
    EXPECT_FALSE(wintest::fileExists(box.installDir + L"\\update-health.txt")) << "a client was started";
    expectNothingLeftOver();
}

// A scanner that has just seen a new file: on a thread of its own it opens the
// path for reading as soon as the file is there (while it is still being
// written, as the writer shares reading), without delete sharing, so it cannot
// be moved, and holds it until `holdMs` have passed since it caught it, or for
// good (INFINITE: until the scanner goes).
class Scanner {
public:
    Scanner(std::wstring path, DWORD holdMs)
        : path_(std::move(path)), holdMs_(holdMs), thread_([this] { watch(); }) {}
    ~Scanner() {
        stop_ = true;
        thread_.join();
    }
    bool caught() const { return caught_; }
    // Milliseconds from the catch to the release; 0 while it holds.
    ULONGLONG heldFor() const { return heldFor_; }

private:
    void watch() {
        quev::UniqueFile held;
        while (!stop_ && !held) {
            held = quev::UniqueFile(CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        }
        if (!held) return;
        caught_ = true;
        const ULONGLONG from = GetTickCount64();
        while (!stop_ && (holdMs_ == INFINITE || GetTickCount64() - from < holdMs_)) Sleep(10);
        held.reset();
        heldFor_ = GetTickCount64() - from;
    }

    const std::wstring path_;
    const DWORD holdMs_;
    std::atomic<bool> stop_{false}, caught_{false};
    std::atomic<ULONGLONG> heldFor_{0};
    std::thread thread_;
};

// A client of 20 MB: its write lasts long enough for the scanner to catch it.
constexpr size_t kScannedClientSize = 20u << 20;

// The new client held by a scanner for 8 s from its write on: the move into
// place is tried again until it is free, and the update goes through.
TEST_F(Resilience, ANewClientAScannerHoldsFor8SecondsIsMovedInOnceFree) {
    const std::wstring installer = bigInstaller(kScannedClientSize);
    ASSERT_FALSE(installer.empty());
    wintest::DialogReader reader;
    wintest::RunResult r;
    bool caught = false;
    ULONGLONG heldFor = 0;
    {
        const Scanner scanner(box.exePath + L".new", 8000);
        r = wintest::run(installer, L"--update --no-launch", env);
        caught = scanner.caught();
        heldFor = scanner.heldFor();
    }
    ASSERT_TRUE(caught) << "the scanner never caught the new client";
    EXPECT_GE(heldFor, 8000u) << "the scanner let go before the installer was done";
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(reader.dialogs().empty());
    EXPECT_GE(r.elapsed.count(), 8000);
    const std::optional<std::string> image = readFile(box.exePath);
    EXPECT_TRUE(image && image->size() == kScannedClientSize);
    EXPECT_EQ(content(version()), "0.8.156");
    EXPECT_EQ(content(box.exePath + L".previous"), kOld);
    EXPECT_EQ(content(version() + L".previous"), "0.8.155");
    expectNothingLeftOver();
}

// Held for good, the update fails with today's text once the pauses reach the
// bound (a test build's, QUEV_TEST_HELD_FILE_BOUND_MS), and the kept client is
// back at its name with its stamp.
TEST_F(Resilience, ANewClientHeldForGoodGivesTodaysDialogAfterTheBound) {
    const std::wstring installer = bigInstaller(kScannedClientSize, L"tests\\quev-setup-program-short-held.exe");
    ASSERT_FALSE(installer.empty());
    wintest::DialogReader reader;
    wintest::RunResult r;
    bool caught = false;
    {
        const Scanner scanner(box.exePath + L".new", INFINITE);
        r = wintest::run(installer, L"--update --no-launch", env);
        caught = scanner.caught();
    }
    ASSERT_TRUE(caught) << "the scanner never caught the new client";
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(reader.dialogs(),
              (std::vector<wintest::Dialog>{{kCaption, std::string(texts::kWriteFailed) + ": open " +
                                                           wintest::narrow(box.exePath) + ": " +
                                                           wintest::systemText(ERROR_SHARING_VIOLATION)}}));
    EXPECT_GE(r.elapsed.count(), QUEV_TEST_HELD_FILE_BOUND_MS);
    EXPECT_EQ(content(box.exePath), kOld);
    EXPECT_EQ(content(version()), "0.8.155");
    EXPECT_FALSE(wintest::fileExists(box.exePath + L".previous"));
    EXPECT_FALSE(wintest::fileExists(box.installDir + L"\\update-pending"));
}

// Ends the installer (TerminateProcess, as a log-off or the task ended by hand
// would) once it has begun writing the image; true when that happened while
// the image was being written.
bool endDuringTheImageWrite(const std::wstring& installer, const std::wstring& args, const wintest::EnvChanges& env,
                            const std::wstring& staged) {
    wintest::Child run = wintest::start(installer, args, env);
    if (!run) return false;
    for (int i = 0; i < 60000; ++i) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(staged.c_str(), GetFileExInfoStandard, &data) &&
            (data.nFileSizeLow > 0 || data.nFileSizeHigh > 0)) {
            run.end(1);
            return true;
        }
        if (run.endsWithin(0)) return false;
        Sleep(1);
    }
    return false;
}

TEST_F(Resilience, AnUpdateEndedWhileWritingIsFinishedByTheNextRunWithThePreviousClientKept) {
    const std::wstring installer = bigInstaller();
    ASSERT_FALSE(installer.empty());
    ASSERT_TRUE(endDuringTheImageWrite(installer, L"--update --no-launch", env, box.exePath + L".new"))
        << "the run was not ended during the image write";
    EXPECT_EQ(content(box.exePath), kOld) << "a partial client stands where the working one was";
    EXPECT_FALSE(wintest::fileExists(box.exePath + L".previous")) << "backed up before the image was whole";

    const auto again = wintest::run(installer, L"--update --no-launch", env);
    EXPECT_EQ(again.exitCode, 0u);
    const std::optional<std::string> image = readFile(box.exePath);
    EXPECT_TRUE(image && image->size() == (100u << 20) && image->compare(0, client.size(), client) == 0);
    EXPECT_EQ(content(box.exePath + L".previous"), kOld) << "the backup is not the client from before";
    EXPECT_EQ(content(version() + L".previous"), "0.8.155");
    expectNothingLeftOver();

    // A plain reinstall ended the same way leaves the working client whole.
    ASSERT_TRUE(wintest::writeFile(box.exePath, kOld));
    ASSERT_TRUE(endDuringTheImageWrite(installer, L"--no-launch", env, box.exePath + L".new"));
    EXPECT_EQ(content(box.exePath), kOld);
}

// Two updates started together for one folder: one waits for the other, so the
// folder ends as the two runs one after the other leave it.
TEST_F(Resilience, TwoUpdatesStartedTogetherRunOneAfterTheOther) {
    wintest::Child a = wintest::start(wintest::installerPath(), L"--update --no-launch", env);
    wintest::Child b = wintest::start(wintest::installerPath(), L"--update --no-launch", env);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a.endsWithin(120000) && b.endsWithin(120000));
    EXPECT_EQ(a.exitCode(), 0u);
    EXPECT_EQ(b.exitCode(), 0u);
    EXPECT_TRUE(content(box.exePath) == client);
    EXPECT_EQ(content(version()), "0.8.156");
    // The second run kept the first one's client, beside its own stamp.
    EXPECT_TRUE(content(box.exePath + L".previous") == client);
    EXPECT_EQ(content(version() + L".previous"), "0.8.156");
    expectNothingLeftOver();
}

}  // namespace
