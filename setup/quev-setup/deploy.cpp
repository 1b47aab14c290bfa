#include "deploy.h"

#include "backup.h"
#include "retry.h"
#include "texts.h"

namespace quev {

Error deploy(System& sys, const Layout& l, const Payload& payload, bool update) {
    stop(sys, std::string(kCompanionImageName));
    stop(sys, std::string(kClientImageName));
    discardLeftOvers(sys, l);
    const UpdateStart start = update ? beginUpdate(sys, l) : UpdateStart{};

    // The image is written beside the client and moved over it only once it is
    // whole and on the disk, so a write that fails or is cut short (a full
    // disk, the installer's file on a drive that went away, the run ended)
    // never leaves a partial client where a working one was. In update mode the
    // last update's backups have gone first (beginUpdate), so the write finds
    // their room, and the client is moved aside only after it, so a failed
    // write has nothing to undo.
    if (Error e =
            retryWhileBusy(sys, [&] { return sys.stageCopy(l.exePath, payload.clientImage, l.exeStagedPath); })) {
        (void)sys.remove(l.exeStagedPath);
        return e.wrap(texts::kWriteFailed);
    }
    if (update) {
        if (Error e = keepPrevious(sys, l, start)) {
            (void)sys.remove(l.exeStagedPath);
            return e.wrap(texts::kBackupFailed);
        }
    }
    if (Error e = placeClient(sys, l, payload.versionStamp)) {
        (void)sys.remove(l.exeStagedPath);
        // Undo the backup so the previous client stays usable under its own
        // name. Only a client that could not be put back leaves the update
        // undecided.
        if (update && hasPrevious(sys, l)) (void)rollBack(sys, l);
        else if (update) settleUpdate(sys, l);
        return e.wrap(texts::kWriteFailed);
    }
    // A plain run has put another client in place: an update left undecided
    // before it has nothing left to decide.
    if (!update) settleUpdate(sys, l);
    return Error::none();
}

}  // namespace quev
