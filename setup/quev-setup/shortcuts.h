#pragma once
// The shortcut phase: the desktop and Start-menu links to the installed client.
#include "layout.h"
#include "system.h"

namespace quev {

// Never fails the install: each shortcut is best effort, the second is tried
// after the first failed.
void placeShortcuts(System& sys, const Layout& layout);

}  // namespace quev
