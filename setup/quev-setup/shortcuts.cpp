#include "shortcuts.h"

namespace quev {

void placeShortcuts(System& sys, const Layout& layout) {
    sys.createShortcut(layout.exePath, layout.installDir, layout.desktopLink);
    sys.createShortcut(layout.exePath, layout.installDir, layout.startMenuLink);
}

}  // namespace quev
