#pragma once
// The shortcut phase: the desktop and Start-menu links to the installed client.
#include <optional>
#include <string>

#include "layout.h"
#include "system.h"

namespace quev {

// Never fails the install: each shortcut is best effort, the second is tried
// after the first failed. Each is first written by PowerShell; the link it left
// is then read back, and written by the installer's own link writer when it is
// missing, cannot be loaded or differs from what was asked for (and directly
// when no PowerShell ran). Neither link's folder is created.
void placeShortcuts(System& sys, const Layout& layout);

// True when the link is the one asked for: its target (the raw path or the path
// of its item ID list) is `target`, its working directory `workDir` and its
// icon the target's first one.
bool isWanted(const std::optional<ShortcutLink>& link, const std::string& target, const std::string& workDir);

}  // namespace quev
