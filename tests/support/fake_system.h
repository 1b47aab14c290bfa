#pragma once
// An in-memory machine for the install sequence: files and folders in maps, every
// call recorded in order, any one call made to fail, and sleeps that do not wait.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"
#include "payload/payload.h"
#include "system.h"

namespace quevtest {

// The records of the fake's calls, as calls() holds them and failCall matches
// them: the operation's name, then its arguments. The fake records through these
// builders, and the tests spell every call with them, so a record's form is
// written here only.
namespace fakecalls {

// The names that start the records, for telling the calls of one operation.
inline constexpr const char* kGetEnv = "getEnv";
inline constexpr const char* kMakeDirs = "makeDirs";
inline constexpr const char* kExists = "exists";
inline constexpr const char* kRemove = "remove";
inline constexpr const char* kTruncate = "truncate";
inline constexpr const char* kRename = "rename";
inline constexpr const char* kWriteFile = "writeFile";
inline constexpr const char* kStageCopy = "stageCopy";
inline constexpr const char* kReplaceFile = "replaceFile";
inline constexpr const char* kReadFile = "readFile";
inline constexpr const char* kLastWriteTime = "lastWriteTime";
inline constexpr const char* kFileIdentity = "fileIdentity";
inline constexpr const char* kRefusesReplace = "refusesReplace";
inline constexpr const char* kSleep = "sleep";
inline constexpr const char* kLockInstallFolder = "lockInstallFolder";
inline constexpr const char* kUnlockInstallFolder = "unlockInstallFolder";
inline constexpr const char* kEndProcesses = "endProcesses";
inline constexpr const char* kLaunchViaShell = "launchViaShell";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kCreateShortcut = "createShortcut";
inline constexpr const char* kBeginLinks = "beginLinks";
inline constexpr const char* kEndLinks = "endLinks";
inline constexpr const char* kReadShortcut = "readShortcut";
inline constexpr const char* kWriteShortcut = "writeShortcut";

// The operation a record is of: its first word.
std::string operation(const std::string& record);

std::string getEnv(std::string_view name);
std::string makeDirs(std::string_view path);
std::string exists(std::string_view path);
std::string remove(std::string_view path);
std::string truncate(std::string_view path);
std::string rename(std::string_view from, std::string_view to);
std::string writeFile(std::string_view path);
// The copy for `path`, made at `staged` (its source is not recorded).
std::string stageCopy(std::string_view path, std::string_view staged);
std::string replaceFile(std::string_view staged, std::string_view path);
std::string readFile(std::string_view path);
std::string lastWriteTime(std::string_view path);
std::string fileIdentity(std::string_view path);
std::string refusesReplace(std::string_view path);
std::string sleep(unsigned ms);
std::string lockInstallFolder(std::string_view installDir);
std::string unlockInstallFolder();
std::string endProcesses(std::string_view imageName);
std::string launchViaShell(std::string_view path);
std::string message(std::string_view caption, std::string_view text);
std::string createShortcut(std::string_view target, std::string_view workDir, std::string_view linkPath);
std::string beginLinks();
std::string endLinks();
std::string readShortcut(std::string_view linkPath);
std::string writeShortcut(std::string_view target, std::string_view workDir, std::string_view linkPath);

}  // namespace fakecalls

// How an injected failure shows. Each operation fails in the ways the real one can:
//   makeDirs, rename: an error, nothing changed
//   writeFile, stageCopy: openFails (nothing changed), writeFails (the file
//              truncated and half written), closeFails (every byte written, an
//              error all the same); stageCopy also readFails (the staged file
//              half written, the source's read failed)
//   replaceFile: an open error for the destination, nothing moved
//   busy: for remove, rename, writeFile, stageCopy and replaceFile, a sharing violation
//         (another program holds the file for now), nothing changed;
//   lockViolation: the same with a lock violation (another program has locked
//         a part of the file for now)
//   lockInstallFolder: the wait for another run's lock ran out
//   exists: the status query fails, so the path reads as absent
//   readFile: nothing read (so does a file over the reader's limit);  remove: nothing removed
//   truncate: the file keeps its content (so does a held or read-only one)
//   lastWriteTime: the query fails, so the path reads as absent
//   endProcesses: the process keeps running;  launchViaShell: explorer is not started
//   createShortcut: no PowerShell ran
//   sleep, unlockInstallFolder, message, endLinks: nothing to fail (the
//              sequence asks nothing of them), so they list no way to fail
//   beginLinks: the link writer does not start;  readShortcut: nothing loaded;
//   writeShortcut: nothing saved
enum class FaultKind { fail, openFails, writeFails, closeFails, readFails, busy, lockViolation };
// What the call does with a failure of the kind, in words for a test's report:
// "fails to open", "is busy", ...
const char* failureText(FaultKind kind);

// The text the system gives for a sharing violation (quev::kSharingViolation).
// The installer asks the system for its messages and holds none, so the fake's
// stand-ins for them are its own; the codes come from error.h.
inline constexpr const char* kBusyText =
    "The process cannot access the file because it is being used by another process.";
// The same for a lock violation (quev::kLockViolation), and for a full disk
// (quev::kDiskFull).
inline constexpr const char* kLockViolationText =
    "The process cannot access the file because another process has locked a portion of the file.";
inline constexpr const char* kDiskFullText = "There is not enough space on the disk.";

// One planted failure: the call at an index of calls(), or the nth call whose
// record is exactly a given one (fakecalls::rename(from, to), ...).
struct Fault {
    size_t index = SIZE_MAX;  // SIZE_MAX: chosen by text
    std::string call;
    int occurrence = 1;
    FaultKind kind = FaultKind::fail;
    bool hit = false;
};

class FakeSystem : public quev::System {
public:
    // Environment (names compared without regard to case, as Windows does).
    void setEnv(const std::string& name, std::string value) { env_[upper(name)] = std::move(value); }

    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    // Paths a process holds open without sharing writing or deleting (a running
    // client's image, a handshake file its writer keeps open): they cannot be
    // opened for writing, truncated, deleted or replaced ("access denied"); a
    // rename moves them and they stay held under the new name. endProcesses lets
    // go of the images it ends.
    std::set<std::string> locked;
    // Paths another program holds open sharing reading and writing but not
    // deleting, as a security scanner holds a file it has just seen: they can
    // be read, written and truncated, but not deleted, renamed or replaced
    // (a sharing violation, each time).
    std::set<std::string> scanned;
    // Paths another program holds open sharing reading alone (neither writing
    // nor deleting), for longer than any wait of the installer: they can be
    // read, but not written, truncated, deleted, renamed or replaced (a sharing
    // violation, each time). `sealWhenMade` names paths such a program takes
    // hold of as soon as a file is made there (written, or moved or staged in
    // place), as a scanner opens a file it has just seen, for the rest of the run.
    std::set<std::string> sealed;
    std::set<std::string> sealWhenMade;
    // The volume's room in bytes, for every file together (the installer's
    // own file included); unset, the disk never fills. A write that does not
    // fit keeps what fits and fails as a full disk; a rename or a replace
    // takes no room.
    std::optional<std::uint64_t> capacity;
    // Files with the read-only attribute: they cannot be opened for writing,
    // truncated nor replaced ("access denied"), and refusesReplace says so; remove
    // deletes them (it clears the attribute first), a rename moves them with the
    // attribute.
    std::set<std::string> readOnly;
    // Symbolic links: the link's path, and the path it leads to. exists follows
    // them (a link whose target is not there is absent); remove deletes the link
    // itself and rename moves it, as on Windows; reads and writes do not go
    // through them.
    std::map<std::string, std::string> links;
    // Each file's last-write time: writeFile sets a new one; a test that changes
    // files directly sets it itself when the change must show as a write.
    std::map<std::string, std::uint64_t> writeTimes;
    // Each file's identity (fileIdentity gives "id<n>"): a new file gets a new
    // one, a rename or replace carries it along. A file a test put in `files`
    // directly gets one when it is first asked for. With olderIdentityForm,
    // fileIdentity gives the identity in two forms, "id<n> old<n>", as Windows
    // gives the form an installer from before wrote in its record after its own.
    std::map<std::string, std::uint64_t> ids;
    bool olderIdentityForm = false;
    // Images that a process still maps although it was ended (taskkill returns
    // before the process is gone): they cannot be replaced, renamed over or
    // deleted ("access denied", as for a locked file) until that many more
    // sleeps have passed. endProcesses puts each image it ends here for
    // `mappedAfterEnd` sleeps (0: gone at once).
    std::map<std::string, int> mapped;
    int mappedAfterEnd = 0;

    // Link files, apart from the other files: what readShortcut loads and
    // writeShortcut saves. An unloadable one is there but holds no link.
    std::map<std::string, quev::ShortcutLink> shortcuts;
    std::set<std::string> unloadableShortcuts;
    // What a PowerShell run does with the link it is asked for; unset, it runs
    // and writes nothing (as a stub does). powerShellFound false: none is found.
    std::function<void(FakeSystem&, const std::string& target, const std::string& workDir,
                       const std::string& linkPath)>
        powerShell;
    bool powerShellFound = true;

    // Plants a failure; several may be planted, each hits once.
    void failAt(size_t index, FaultKind kind = FaultKind::fail);
    void failCall(std::string call, FaultKind kind = FaultKind::fail, int occurrence = 1);
    // What the started client does: called at each launch that succeeds, with the
    // path explorer was asked to open.
    std::function<void(FakeSystem&, const std::string& path)> onLaunch;
    // Called after each sleep, with the number of sleeps so far (the client's
    // delayed behaviour).
    std::function<void(FakeSystem&, int sleeps)> onSleep;

    // The run ended from outside (a log-off, a crash, the task ended by hand):
    // the disk as it was after the first `calls` calls of the run, or, with
    // midWrite, in the middle of that call, which is a write (half its bytes
    // written). The run itself goes on; ended() is the state the next run finds.
    struct Disk {
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
        std::map<std::string, std::uint64_t> writeTimes;
        std::map<std::string, std::uint64_t> ids = {};
    };
    void endRunAfter(size_t calls, bool midWrite = false);
    // The disk at the end, or at the ending point when the run got there.
    Disk ended() const;
    // A lock on the install folder held by another run: every lock call fails.
    bool lockHeldElsewhere = false;

    const std::vector<std::string>& calls() const { return calls_; }
    const std::vector<std::pair<std::string, std::string>>& messages() const { return messages_; }
    unsigned sleptMs() const { return sleptMs_; }
    int launches() const { return launches_; }
    // True when every planted failure was hit (and at least one was planted).
    bool faultHit() const;
    // The ways the call at an index of calls() can be made to fail for good, as
    // the operation that recorded it fails (busy, which the sequence waits out,
    // is not among them): what an exhaustive search of failures tries there.
    const std::vector<FaultKind>& faultKinds(size_t index) const { return kinds_.at(index); }
    // The ways it can fail for a moment (another program holds the file: a
    // sharing or a lock violation), which the sequence may wait out; none for
    // the operations that never report one.
    std::vector<FaultKind> transientKinds(size_t index) const;

    std::optional<std::string> getEnv(const std::string& name) override;
    quev::Error makeDirs(const std::string& path) override;
    bool exists(const std::string& path) override;
    quev::Removal remove(const std::string& path) override;
    void truncate(const std::string& path) override;
    quev::Error rename(const std::string& from, const std::string& to) override;
    quev::Error writeFile(const std::string& path, const void* data, size_t size) override;
    quev::Error stageCopy(const std::string& path, const quev::FileRange& source,
                          const std::string& staged) override;
    quev::Error replaceFile(const std::string& staged, const std::string& path) override;
    std::optional<std::string> readFile(const std::string& path, size_t maxSize) override;
    std::optional<std::uint64_t> lastWriteTime(const std::string& path) override;
    std::optional<std::string> fileIdentity(const std::string& path) override;
    bool refusesReplace(const std::string& path) override;
    void sleepMs(unsigned ms) override;
    bool lockInstallFolder(const std::string& installDir) override;
    void unlockInstallFolder() override;
    void endProcesses(const std::string& imageName) override;
    bool launchViaShell(const std::string& path) override;
    void message(const std::string& caption, const std::string& text) override;
    bool createShortcut(const std::string& target, const std::string& workDir,
                        const std::string& linkPath) override;
    bool beginLinks() override;
    void endLinks() override;
    std::optional<quev::ShortcutLink> readShortcut(const std::string& linkPath) override;
    void writeShortcut(const std::string& target, const std::string& workDir, const std::string& linkPath) override;

private:
    static std::string upper(std::string s);
    // Records the call and the ways it can fail; the kind of failure when it is
    // one that must fail.
    std::optional<FaultKind> record(std::string call, std::vector<FaultKind> kinds = {FaultKind::fail});
    bool isDir(const std::string& path) const;
    // Held open by a process, or an ended image still mapped.
    bool held(const std::string& path) const { return locked.count(path) > 0 || mapped.count(path) > 0; }
    // Bytes the files take, but the one at `except`.
    std::uint64_t used(const std::string& except) const;
    // The file's content goes from one name to another with its identity.
    void carryIdentity(const std::string& from, const std::string& to);
    std::uint64_t freshId();
    // The path at the end of a chain of links (the path itself when it is none);
    // nothing for a chain that loops.
    std::optional<std::string> resolve(const std::string& path) const;
    // The destination side of both writes: bytes as far as they got, the error.
    // `shown` is the path the errors name.
    quev::Error store(const std::string& path, const std::string& bytes, std::optional<FaultKind> fail,
                      const std::string& shown);
    void snapshot();

    std::map<std::string, std::string> env_;
    std::vector<std::string> calls_;
    std::vector<std::vector<FaultKind>> kinds_;
    std::vector<std::pair<std::string, std::string>> messages_;
    std::uint64_t clock_ = 1000;
    std::uint64_t nextId_ = 1;
    unsigned sleptMs_ = 0;
    int sleeps_ = 0;
    int launches_ = 0;
    std::vector<Fault> faults_;
    size_t endAfter_ = SIZE_MAX;
    bool endMidWrite_ = false;
    std::optional<Disk> ended_;
};

// What the file at the path holds, "<link>" for a symbolic link, or "<absent>".
std::string content(const FakeSystem& sys, const std::string& path);
std::string content(const FakeSystem::Disk& disk, const std::string& path);
// Positions in a record of calls: the first call that is exactly `call`
// (calls.size() when there is none), and the number of calls that start with `prefix`.
size_t indexOf(const std::vector<std::string>& calls, const std::string& call);
size_t countPrefix(const std::vector<std::string>& calls, const std::string& prefix);

// The LOCALAPPDATA of the fake machine's user, and the installer's paths for
// it: where the unit tests of the sequence install.
inline const std::string kLocalAppData = R"(C:\Users\A\AppData\Local)";
inline const quev::Layout kLayout = quev::makeLayout(kLocalAppData);

// An installer file on the fake disk, outside the install folder: a few bytes
// standing for the program and the header, then the image. The payload read from
// such a file points into it.
inline const std::string kInstallerPath = R"(C:\Users\A\Downloads\quev-setup.exe)";
void plantInstaller(FakeSystem& sys, const std::string& image);
quev::Payload installerPayload(const std::string& image, const std::string& stamp);

}  // namespace quevtest
