#include "deploy.h"

#include "backup.h"
#include "texts.h"

namespace quev {

Error deploy(System& sys, const Layout& l, const Payload& payload, bool update) {
    stop(sys, std::string(kCompanionImageName));
    stop(sys, std::string(kClientImageName));

    if (update) {
        if (Error e = keepPrevious(sys, l)) return e.wrap(texts::kBackupFailed);
    }

    if (Error e = sys.writeFile(l.exePath, payload.clientImage)) {
        // Undo the backup so the previous client stays usable under its own name.
        if (update && hasPrevious(sys, l)) (void)restorePrevious(sys, l);
        return e.wrap(texts::kWriteFailed);
    }

    (void)sys.writeFile(l.versionPath, payload.versionStamp.data(), payload.versionStamp.size());
    return Error::none();
}

}  // namespace quev
