#pragma once
// Everything the install sequence asks of the machine. The program passes the
// Windows implementation; the unit tests pass a fake that keeps files in memory,
// records each call and can make any one of them fail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.h"

namespace quev {

// How long, in all, the install sequence waits for a freshly written client
// that another program holds (quev::retryWhileHeld, retry.h) before the
// failure is the answer: scanners hold a new file for seconds.
inline constexpr unsigned kHeldFileBoundMs = 15000;

// A run of bytes within a file: the source of a file write that copies.
struct FileRange {
    std::string path;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// A shell link as read back from its file: the target as the link stores it
// (the raw path, which a writer may have narrowed to the ANSI code page) and as
// the path of its item ID list (empty when it has none), the working directory
// and the icon.
struct ShortcutLink {
    std::string target;
    std::string targetIdList;
    std::string workDir;
    std::string iconPath;
    int iconIndex = -1;
};

// What a delete did: the path is gone, nothing was there, another program
// holds it for now (a sharing or lock violation, which a wait may end), or it
// stays for another reason.
enum class Removal { removed, absent, busy, refused };

class System {
public:
    virtual ~System() = default;

    // The variable's value, or nothing when it is unset or when its value cannot
    // be carried in UTF-8 unchanged (an unpaired surrogate).
    virtual std::optional<std::string> getEnv(const std::string& name) = 0;

    // Creates the directory and every missing parent; an existing directory is
    // success. Failure: "mkdir <first directory that failed>: <message>".
    virtual Error makeDirs(const std::string& path) = 0;
    // A status query that follows links: a dangling link is absent.
    virtual bool exists(const std::string& path) = 0;
    // The file; else the path as an empty folder; else a read-only file made
    // writable and deleted. Most callers ignore what it did.
    [[nodiscard]] virtual Removal remove(const std::string& path) = 0;
    // Cuts the file to zero length where whoever holds it open allows writing
    // and it is a plain file with one name. Callers ignore the outcome.
    virtual void truncate(const std::string& path) = 0;
    // Replaces an existing destination file. Failure: "rename <from> <to>: <message>".
    virtual Error rename(const std::string& from, const std::string& to) = 0;
    // Creates or truncates, writes every byte, closes. An existing file that is
    // not a plain file with one name (a link, a hard link) is refused as access
    // denied, so a write never reaches another file. Failure:
    // "open|write|close <path>: <message>".
    virtual Error writeFile(const std::string& path, const void* data, size_t size) = 0;
    // The image write, staged beside its destination: the bytes of a range of
    // another file go to `staged` (whatever is there removed, then created new,
    // so no file or link left there is ever written through) through a buffer
    // of bounded size, and are flushed to the
    // disk before it is closed; `path` itself is not touched. The source is
    // opened before the staged file; a failed open or read of it, or a source
    // that ends before the range does, is "read <source path>: <message>".
    // Every other failure names `path`, the file the bytes are for, as a direct
    // write of it would: "open|write|close <path>: <message>". After a failure
    // the staged file holds what was written so far.
    virtual Error stageCopy(const std::string& path, const FileRange& source, const std::string& staged) = 0;
    // Moves a staged file over `path`, replacing what is there, written through
    // to the disk before the call returns, so `path` holds either its old file
    // or the whole new one. Failure: "open <path>: <message>", as when `path`
    // cannot be opened for writing (a read-only or a running client).
    virtual Error replaceFile(const std::string& staged, const std::string& path) = 0;
    // The whole content, or nothing when the file cannot be read or holds more
    // than maxSize bytes (no more than maxSize + 1 bytes are ever read).
    virtual std::optional<std::string> readFile(const std::string& path, size_t maxSize) = 0;
    // When the file was last written, in the file system's own units (only ever
    // compared for a change), asked of the file itself (a link is followed), or
    // nothing when the path is absent or cannot be queried.
    virtual std::optional<std::uint64_t> lastWriteTime(const std::string& path) = 0;
    // Which file the path names, as a text that two names of one file share and
    // no other file has (on Windows the volume serial number, the file ID and
    // the last-write time); a rename keeps it. It may give the identity in more
    // than one form, the most exact first, separated by a blank (on Windows,
    // where the volume gives 128-bit file IDs, the form with the 64-bit serial
    // and the 128-bit ID, then the older form with the 32-bit serial and the
    // 64-bit index): a text in any one of them names the file. Nothing when the
    // path is absent or cannot be queried.
    virtual std::optional<std::string> fileIdentity(const std::string& path) = 0;
    // True when the path is a read-only file or a folder: something that no wait
    // makes replaceable (unlike a file that a program still maps).
    virtual bool refusesReplace(const std::string& path) = 0;

    virtual void sleepMs(unsigned ms) = 0;
    // The bound of retryWhileHeld's pauses: kHeldFileBoundMs, unless a test
    // build of the installer shortens it.
    virtual unsigned heldFileBoundMs() { return kHeldFileBoundMs; }

    // One run at a time for an install folder: waits while another run holds
    // the folder's lock, then holds it until unlockInstallFolder. False when the
    // other run still holds it after the system's wait bound. A lock whose
    // holder ended without letting it go counts as free.
    virtual bool lockInstallFolder(const std::string& installDir) = 0;
    virtual void unlockInstallFolder() = 0;

    // Shell operations: ends every process of the image name (taskkill, waited
    // for; see quev::stop below for the pause that goes with it); asks
    // explorer.exe to open the path (true when explorer was started); the modal
    // error dialog; a shortcut written through PowerShell (false when no
    // PowerShell ran: none was found, or it could not be started; whatever a
    // PowerShell that ran did is not known here).
    virtual void endProcesses(const std::string& imageName) = 0;
    virtual bool launchViaShell(const std::string& path) = 0;
    virtual void message(const std::string& caption, const std::string& text) = 0;
    virtual bool createShortcut(const std::string& target, const std::string& workDir,
                                const std::string& linkPath) = 0;

    // The installer's own link writer, the shell's link object in this process.
    // beginLinks starts it for the shortcut phase (false when it cannot start:
    // then nothing is read or written), endLinks ends it after the phase.
    virtual bool beginLinks() = 0;
    virtual void endLinks() = 0;
    // The link as loaded from its file; nothing when the file is missing or
    // cannot be loaded as a link.
    virtual std::optional<ShortcutLink> readShortcut(const std::string& linkPath) = 0;
    // Saves a link to the target with the working directory and the target's
    // first icon, replacing the file; the folder is not created. Callers ignore
    // the outcome (they read the link back).
    virtual void writeShortcut(const std::string& target, const std::string& workDir,
                               const std::string& linkPath) = 0;
};

// How long stop waits after taskkill: taskkill is done when it exits, but the
// ended processes may still hold their image for a moment.
inline constexpr unsigned kStopPauseMs = 400;

// Ends every process of the image name, whatever taskkill reports, then pauses.
// The pause goes through sleepMs so that every wait of the sequence is the
// system's to make (and the fake's to skip).
inline void stop(System& sys, const std::string& imageName) {
    sys.endProcesses(imageName);
    sys.sleepMs(kStopPauseMs);
}

}  // namespace quev
