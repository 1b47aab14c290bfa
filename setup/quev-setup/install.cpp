#include "install.h"

#include "backup.h"
#include "deploy.h"
#include "failedupdate.h"
#include "layout.h"
#include "shortcuts.h"
#include "texts.h"
#include "verify.h"
#include "winpath.h"

namespace quev {

namespace {

// An update that failed before its new client ran (the previous client could not
// be moved aside, the new one not written or not started) says so in the install
// folder, with the failure text, for the client's next start: that failure says
// nothing against the release, unlike a client that did not confirm. Best effort.
Error noteFailedUpdate(System& sys, const Layout& layout, const Payload& payload, Flags flags, Error e) {
    if (flags.update) {
        const std::string note = formatFailedUpdate(payload.versionStamp, e.text());
        (void)sys.writeFile(layout.failedUpdatePath, note.data(), note.size());
    }
    return e;
}

Error installLocked(System& sys, const Layout& layout, const Payload& payload, Flags flags,
                    unsigned pollIntervalMs) {
    if (Error e = sys.makeDirs(layout.installDir)) return e.wrap(texts::kMakeDirFailed);

    if (Error e = deploy(sys, layout, payload, flags.update))
        return noteFailedUpdate(sys, layout, payload, flags, e);
    placeShortcuts(sys, layout);
    if (flags.noLaunch) {
        // Nothing will confirm or roll back this update: it is decided as it is.
        if (flags.update) settleUpdate(sys, layout);
        return Error::none();
    }
    Error e = verify(sys, layout, payload.versionStamp, flags.update, pollIntervalMs);
    if (e.text() == texts::kStartFailed) return noteFailedUpdate(sys, layout, payload, flags, e);
    return e;
}

}  // namespace

Error install(System& sys, const Payload& payload, Flags flags, unsigned pollIntervalMs) {
    // A value that is not a full path to a plain folder counts as none: a
    // relative one ("foo", "C:foo") or one rooted on the current drive
    // ("\Users\A") would put the client below the current directory or drive,
    // which is usually the folder the installer was downloaded to; a device path
    // or an element ending in a dot or a blank names no folder, or a different
    // one once the path is long.
    const std::optional<std::string> local = sys.getEnv("LOCALAPPDATA");
    if (!local || !isUsableFolder(*local)) return Error::failure(std::string(texts::kNoLocalAppData));

    const Layout layout = makeLayout(*local);
    // Two runs for one folder (a double click, or the client's updater starting
    // one while the user runs another) would stop each other's clients and
    // replace each other's backups: the second waits for the first and then
    // works from what the first left.
    if (!sys.lockInstallFolder(layout.installDir)) return Error::failure(std::string(texts::kAnotherRun));
    // A note of an earlier update that failed says nothing about this run.
    (void)sys.remove(layout.failedUpdatePath);
    const Error e = installLocked(sys, layout, payload, flags, pollIntervalMs);
    sys.unlockInstallFolder();
    // A notice may stay open for as long as the user leaves it: another run
    // waiting for the folder must not wait for the user too.
    if (rolledBack(e)) showRollbackNotice(sys);
    return e;
}

}  // namespace quev
