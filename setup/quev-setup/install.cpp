#include "install.h"

#include "deploy.h"
#include "layout.h"
#include "shortcuts.h"
#include "texts.h"
#include "verify.h"

namespace quev {

Error install(System& sys, const Payload& payload, Flags flags) {
    const std::optional<std::string> local = sys.getEnv("LOCALAPPDATA");
    if (!local || local->empty()) return Error::failure(std::string(texts::kNoLocalAppData));

    const Layout layout = makeLayout(*local);
    if (Error e = sys.makeDirs(layout.installDir)) return e.wrap(texts::kMakeDirFailed);

    if (Error e = deploy(sys, layout, payload, flags.update)) return e;
    placeShortcuts(sys, layout);
    if (flags.noLaunch) return Error::none();
    return verify(sys, layout, payload.versionStamp, flags.update);
}

}  // namespace quev
