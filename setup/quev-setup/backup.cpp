#include "backup.h"

namespace quev {

namespace {

bool isNotFound(const Error& e) { return e.systemCode() == kFileNotFound || e.systemCode() == kPathNotFound; }

Error renameWhenFree(System& sys, const std::string& from, const std::string& to) {
    return retryWhileBusy(sys, [&] { return sys.rename(from, to); });
}

// A rename whose destination may refuse to be replaced (a read-only file): that
// file is deleted only then, and the rename made once more.
Error renameOver(System& sys, const std::string& from, const std::string& to) {
    Error e = renameWhenFree(sys, from, to);
    if (e.systemCode() != kAccessDenied || !sys.exists(to)) return e;
    sys.remove(to);
    return renameWhenFree(sys, from, to);
}

}  // namespace

Error keepPrevious(System& sys, const Layout& l) {
    if (sys.exists(l.updateMarkerPath) && hasPrevious(sys, l)) return Error::none();
    // Moving the client aside is tried first, and the rename's own answer says
    // whether there was one: only "not found" means no previous client. A second
    // question (a status query that may fail too) must never let the new client
    // replace a previous one that has no backup.
    if (Error e = renameOver(sys, l.exePath, l.exeBackupPath)) {
        if (!isNotFound(e)) return e;
    } else {
        // One generation: the stamp of the client just kept, or none.
        sys.remove(l.versionBackupPath);
        if (sys.exists(l.versionPath)) (void)sys.rename(l.versionPath, l.versionBackupPath);
    }
    // Written once the backup holds the client from before this update, and
    // before the new client goes into place: a run that finds it knows that the
    // client at its own name was never confirmed.
    (void)sys.writeFile(l.updateMarkerPath, "", 0);
    return Error::none();
}

bool hasPrevious(System& sys, const Layout& l) { return sys.exists(l.exeBackupPath); }

Error restoreImage(System& sys, const Layout& l) { return renameOver(sys, l.exeBackupPath, l.exePath); }

void restoreStamp(System& sys, const Layout& l) {
    if (sys.exists(l.versionBackupPath)) (void)renameWhenFree(sys, l.versionBackupPath, l.versionPath);
}

Error restorePrevious(System& sys, const Layout& l) {
    if (Error e = restoreImage(sys, l)) return e;
    if (sys.exists(l.versionBackupPath))
        (void)renameWhenFree(sys, l.versionBackupPath, l.versionPath);
    else
        sys.remove(l.versionPath);
    return Error::none();
}

void settleUpdate(System& sys, const Layout& l) { sys.remove(l.updateMarkerPath); }

}  // namespace quev
