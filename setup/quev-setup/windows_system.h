#pragma once
// The System the installer runs against on Windows: each operation of the
// install sequence carried out by the win/ and shell/ layers, and the bounds the
// program passes for its waits.
#include "shell/link.h"
#include "shell/process.h"
#include "system.h"
#include "win/folderlock.h"
#include "win/ownpayload.h"

namespace quev {

// How long a run waits for another run of the same install folder: longer than
// that run's worst case (its children each ended at their bound, every one of
// the poll count's polls).
inline constexpr unsigned long kInstallLockWaitMs = 10 * 60 * 1000;

// The real machine: the process environment, the file system and the shell.
class WindowsSystem final : public System {
public:
    // childExitBoundMs: how long a waited-for child (taskkill, PowerShell) may
    // run before it is ended; the installer passes kChildExitBoundMs.
    // lockWaitMs: how long a run waits for another run of the same install
    // folder; the installer passes kInstallLockWaitMs.
    // installerFile: the installer's own file, held open; a write whose source is
    // a range of it copies from that handle, never from whatever bears its name now.
    WindowsSystem(unsigned childExitBoundMs, unsigned long lockWaitMs, const OwnFile* installerFile = nullptr)
        : children_(childExitBoundMs), lockWaitMs_(lockWaitMs), installerFile_(installerFile) {}

    std::optional<std::string> getEnv(const std::string& name) override;
    Error makeDirs(const std::string& path) override;
    bool exists(const std::string& path) override;
    Removal remove(const std::string& path) override;
    void truncate(const std::string& path) override;
    Error rename(const std::string& from, const std::string& to) override;
    Error writeFile(const std::string& path, const void* data, size_t size) override;
    Error stageCopy(const std::string& path, const FileRange& source, const std::string& staged) override;
    Error replaceFile(const std::string& staged, const std::string& path) override;
    std::optional<std::string> readFile(const std::string& path, size_t maxSize) override;
    std::optional<std::uint64_t> lastWriteTime(const std::string& path) override;
    std::optional<std::string> fileIdentity(const std::string& path) override;
    bool refusesReplace(const std::string& path) override;
    void sleepMs(unsigned ms) override;
    unsigned heldFileBoundMs() override { return heldFileBoundMs_; }
    bool lockInstallFolder(const std::string& installDir) override;
    void unlockInstallFolder() override;
    void endProcesses(const std::string& imageName) override;
    bool launchViaShell(const std::string& path) override;
    void message(const std::string& caption, const std::string& text) override;
    bool createShortcut(const std::string& target, const std::string& workDir,
                        const std::string& linkPath) override;
    bool beginLinks() override;
    void endLinks() override;
    std::optional<ShortcutLink> readShortcut(const std::string& linkPath) override;
    void writeShortcut(const std::string& target, const std::string& workDir, const std::string& linkPath) override;
    // Leaves the shortcuts to PowerShell alone, as the installer did before it
    // had a link writer of its own (a test build's, for comparing run times).
    void withoutLinkWriter() { linkWriterWanted_ = false; }
    // Waits a shorter time for a held client than the installer does (a test
    // build's, for the tests of a client held for good).
    void shortenHeldFileBound(unsigned ms) { heldFileBoundMs_ = ms; }

private:
    ProcessRunner children_;
    unsigned long lockWaitMs_;
    const OwnFile* installerFile_;
    FolderLock lock_;
    LinkWriter links_;
    bool linkWriterWanted_ = true;
    unsigned heldFileBoundMs_ = kHeldFileBoundMs;
};

}  // namespace quev
