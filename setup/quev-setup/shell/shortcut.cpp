// createShortcut: the script run by PowerShell under the hidden-child settings.
#include "process.h"
#include "shell.h"
#include "../child/shortcut_script.h"

namespace quev {

void createShortcut(const ProcessRunner& runner, const std::string& target, const std::string& workDir,
                    const std::string& linkPath) {
    if (linkPath.empty()) return;
    // Neither the link's folder nor anything else is prepared here: whatever
    // PowerShell makes of the script, the install goes on.
    runner.run("powershell",
               {"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                encodedCommand(shortcutScript(target, workDir, linkPath))},
               Wait::untilExit);
}

}  // namespace quev
