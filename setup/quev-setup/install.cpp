#include "install.h"

namespace quev {

Error install(System& sys, const Payload& payload, bool noLaunch, bool update) {
    const std::optional<std::string> local = sys.getEnv("LOCALAPPDATA");
    if (!local || local->empty()) return Error::failure("LOCALAPPDATA 未设置");

    const Layout layout = makeLayout(*local);
    if (Error e = sys.makeDirs(layout.installDir)) return e.wrap("创建安装目录失败");

    if (Error e = deploy(sys, layout, payload, update)) return e;
    placeShortcuts(sys, layout);
    if (noLaunch) return Error::none();
    return verify(sys, layout, payload.versionStamp, update);
}

void placeShortcuts(System& sys, const Layout& layout) {
    sys.createShortcut(layout.exePath, layout.installDir, layout.desktopLink);
    sys.createShortcut(layout.exePath, layout.installDir, layout.startMenuLink);
}

}  // namespace quev
