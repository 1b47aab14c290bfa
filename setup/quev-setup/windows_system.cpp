/*
 * Carries out the installer's System operations on the real machine. Environment and file steps go
 * to fileops, and ending, launching and shortcut-making go to the shell layer through children_,
 * the ProcessRunner built with the child exit bound. The install-folder lock goes to FolderLock,
 * and link reading and writing go to LinkWriter. When a copy's source names the installer's own
 * file, the handle held since start is used instead of the path.
 */
#include "windows_system.h"

#include <windows.h>

#include "shell/shell.h"
#include "win/envvar.h"
#include "win/fileops.h"

namespace quev {

std::optional<std::string> WindowsSystem::getEnv(const std::string& name) { return exactEnvironmentVariable(name); }

Error WindowsSystem::makeDirs(const std::string& path) { return fileops::makeDirs(path); }
bool WindowsSystem::exists(const std::string& path) { return fileops::exists(path); }
Removal WindowsSystem::remove(const std::string& path) { return fileops::remove(path); }
void WindowsSystem::truncate(const std::string& path) { fileops::truncate(path); }
Error WindowsSystem::rename(const std::string& from, const std::string& to) { return fileops::rename(from, to); }
Error WindowsSystem::writeFile(const std::string& path, const void* data, size_t size) {
    return fileops::writeFile(path, data, size);
}
Error WindowsSystem::stageCopy(const std::string& path, const FileRange& source, const std::string& staged) {
    // The match is by path text. A range whose path equals OwnFile's reported path is read from
    // the held handle, so a file put under that name later is not what gets copied. Any other
    // source is opened by its path.
    if (installerFile_ && source.path == installerFile_->path())
        return fileops::stageCopy(path, installerFile_->file(), source, staged);
    return fileops::stageCopy(path, source, staged);
}
Error WindowsSystem::replaceFile(const std::string& staged, const std::string& path) {
    return fileops::replaceFile(staged, path);
}
std::optional<std::string> WindowsSystem::readFile(const std::string& path, size_t maxSize) {
    return fileops::readFile(path, maxSize);
}
std::optional<std::uint64_t> WindowsSystem::lastWriteTime(const std::string& path) {
    return fileops::lastWriteTime(path);
}
std::optional<std::string> WindowsSystem::fileIdentity(const std::string& path) {
    return fileops::fileIdentity(path);
}
bool WindowsSystem::refusesReplace(const std::string& path) { return fileops::refusesReplace(path); }
void WindowsSystem::sleepMs(unsigned ms) { Sleep(ms); }
bool WindowsSystem::lockInstallFolder(const std::string& installDir) {
    // Waits at most lockWaitMs_ for another run holding the same folder. The installer passes
    // kInstallLockWaitMs, 10 * 60 * 1000 = 600000 ms. acquire's answer is passed on.
    return lock_.acquire(installDir, lockWaitMs_);
}
void WindowsSystem::unlockInstallFolder() { lock_.release(); }
// children_ is passed so that any child started here is held to its exit bound.
void WindowsSystem::endProcesses(const std::string& imageName) { quev::endProcesses(children_, imageName); }
bool WindowsSystem::launchViaShell(const std::string& path) { return quev::launchViaShell(children_, path); }
void WindowsSystem::message(const std::string& caption, const std::string& text) { quev::message(caption, text); }
bool WindowsSystem::createShortcut(const std::string& target, const std::string& workDir,
                                   const std::string& linkPath) {
#ifdef QUEV_SHORTCUTS_OWN
    // The program that never starts PowerShell (QUEV_SHORTCUTS=own): nothing
    // runs, so the shortcut phase has the installer's own link writer write
    // each link and read it back. Nothing of the PowerShell path is linked in.
    (void)target, (void)workDir, (void)linkPath;
    // Nothing runs in this build, so false is the only answer.
    return false;
#else
    // Runs through children_, so the child is held to the same exit bound as the others.
    return quev::createShortcut(children_, target, workDir, linkPath);
#endif
}
// After withoutLinkWriter() this is false without touching links_, and otherwise it is whatever
// links_.begin() reports.
bool WindowsSystem::beginLinks() { return linkWriterWanted_ && links_.begin(); }
void WindowsSystem::endLinks() { links_.end(); }
std::optional<ShortcutLink> WindowsSystem::readShortcut(const std::string& linkPath) {
    return links_.read(linkPath);
}
void WindowsSystem::writeShortcut(const std::string& target, const std::string& workDir,
                                  const std::string& linkPath) {
    links_.write(target, workDir, linkPath);
}

}  // namespace quev
