#include "install.h"

#include "deploy.h"
#include "layout.h"
#include "shortcuts.h"
#include "texts.h"
#include "verify.h"
#include "winpath.h"

namespace quev {

Error install(System& sys, const Payload& payload, Flags flags, unsigned pollIntervalMs) {
    // A value that is not a full path counts as none: a relative one ("foo",
    // "C:foo") or one rooted on the current drive ("\Users\A") would put the
    // client below the current directory or drive, which is usually the folder
    // the installer was downloaded to.
    const std::optional<std::string> local = sys.getEnv("LOCALAPPDATA");
    if (!local || !isAbsolutePath(*local)) return Error::failure(std::string(texts::kNoLocalAppData));

    const Layout layout = makeLayout(*local);
    if (Error e = sys.makeDirs(layout.installDir)) return e.wrap(texts::kMakeDirFailed);

    if (Error e = deploy(sys, layout, payload, flags.update)) return e;
    placeShortcuts(sys, layout);
    if (flags.noLaunch) return Error::none();
    return verify(sys, layout, payload.versionStamp, flags.update, pollIntervalMs);
}

}  // namespace quev
