#include "backup.h"

namespace quev {

Error keepPrevious(System& sys, const Layout& l) {
    // One generation of backups: the last update's pair goes first.
    sys.remove(l.exeBackupPath);
    sys.remove(l.versionBackupPath);
    // Moving the client aside is tried first, and the rename's own answer says
    // whether there was one: only "not found" means no previous client. A second
    // question (a status query that may fail too) must never let the write that
    // follows replace a previous client that has no backup.
    if (Error e = sys.rename(l.exePath, l.exeBackupPath)) {
        if (e.systemCode() != kFileNotFound && e.systemCode() != kPathNotFound) return e;
    }
    if (sys.exists(l.versionPath)) (void)sys.rename(l.versionPath, l.versionBackupPath);
    return Error::none();
}

bool hasPrevious(System& sys, const Layout& l) { return sys.exists(l.exeBackupPath); }

Error restoreImage(System& sys, const Layout& l) { return sys.rename(l.exeBackupPath, l.exePath); }

void restoreStamp(System& sys, const Layout& l) {
    if (sys.exists(l.versionBackupPath)) (void)sys.rename(l.versionBackupPath, l.versionPath);
}

Error restorePrevious(System& sys, const Layout& l) {
    Error e = restoreImage(sys, l);
    if (e.ok()) restoreStamp(sys, l);
    return e;
}

}  // namespace quev
