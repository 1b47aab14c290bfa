#include "install.h"

#include "backup.h"
#include "deploy.h"
#include "layout.h"
#include "shortcuts.h"
#include "texts.h"
#include "verify.h"
#include "winpath.h"

namespace quev {

namespace {

Error installLocked(System& sys, const Layout& layout, const Payload& payload, Flags flags,
                    unsigned pollIntervalMs) {
    if (Error e = sys.makeDirs(layout.installDir)) return e.wrap(texts::kMakeDirFailed);

    if (Error e = deploy(sys, layout, payload, flags.update)) return e;
    placeShortcuts(sys, layout);
    if (flags.noLaunch) {
        // Nothing will confirm or roll back this update: it is decided as it is.
        if (flags.update) settleUpdate(sys, layout);
        return Error::none();
    }
    return verify(sys, layout, payload.versionStamp, flags.update, pollIntervalMs);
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
    const Error e = installLocked(sys, layout, payload, flags, pollIntervalMs);
    sys.unlockInstallFolder();
    // A notice may stay open for as long as the user leaves it: another run
    // waiting for the folder must not wait for the user too.
    if (rolledBack(e)) showRollbackNotice(sys);
    return e;
}

}  // namespace quev
