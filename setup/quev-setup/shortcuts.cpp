#include "shortcuts.h"

namespace quev {

bool isWanted(const std::optional<ShortcutLink>& link, const std::string& target, const std::string& workDir) {
    // The raw path alone is not enough: an ANSI-only writer (Wine's link object
    // among them) keeps it in the ANSI code page, so a target outside that code
    // page reads back with "?" while the item ID list keeps the real name.
    return link && (link->target == target || link->targetIdList == target) && link->workDir == workDir &&
           link->iconPath == target && link->iconIndex == 0;
}

namespace {

void placeShortcut(System& sys, bool linkWriter, const std::string& target, const std::string& workDir,
                   const std::string& linkPath) {
    if (linkPath.empty()) return;
    const bool ran = sys.createShortcut(target, workDir, linkPath);
    if (!linkWriter) return;
    // A link PowerShell wrote right stays as it is.
    if (ran && isWanted(sys.readShortcut(linkPath), target, workDir)) return;
    sys.writeShortcut(target, workDir, linkPath);
    (void)sys.readShortcut(linkPath);  // best effort: whatever it shows, the install goes on
}

}  // namespace

void placeShortcuts(System& sys, const Layout& layout) {
    const bool linkWriter = sys.beginLinks();
    for (const std::string& link : layout.links)
        placeShortcut(sys, linkWriter, layout.exePath, layout.installDir, link);
    if (linkWriter) sys.endLinks();
}

}  // namespace quev
