// Deployment: stop running copies, keep the previous client in update mode,
// write the new image and its version stamp.
#include "install.h"

namespace quev {

Error deploy(System& sys, const Layout& l, const Payload& payload, bool update) {
    sys.stop(std::string(kCompanionImageName));
    sys.stop(std::string(kClientImageName));

    if (update) {
        // One generation of backups: the last update's pair goes first.
        sys.remove(l.exeBackupPath);
        sys.remove(l.versionBackupPath);
        // Moving the client aside is tried first and only then asked whether there
        // was one: a status query that fails must not let the write below replace a
        // previous client that has no backup.
        if (Error e = sys.rename(l.exePath, l.exeBackupPath)) {
            if (sys.exists(l.exePath)) return e.wrap("备份旧客户端失败");
        }
        if (sys.exists(l.versionPath)) (void)sys.rename(l.versionPath, l.versionBackupPath);
    }

    if (Error e = sys.writeFile(l.exePath, payload.clientImage, payload.clientImageSize)) {
        // Undo the backup so the previous client stays usable under its own name,
        // with its own version stamp.
        if (update && sys.exists(l.exeBackupPath)) {
            if (!sys.rename(l.exeBackupPath, l.exePath) && sys.exists(l.versionBackupPath))
                (void)sys.rename(l.versionBackupPath, l.versionPath);
        }
        return e.wrap("写入客户端失败");
    }

    (void)sys.writeFile(l.versionPath, payload.versionStamp.data(), payload.versionStamp.size());
    return Error::none();
}

}  // namespace quev
