// createShortcut: the script run by PowerShell under the hidden-child settings.
#include "shell/shell.h"

#include "child/shortcut_script.h"
#include "shell/process.h"

namespace quev {

bool createShortcut(const ProcessRunner& runner, const std::string& target, const std::string& workDir,
                    const std::string& linkPath) {
    if (linkPath.empty()) return false;
    // Neither the link's folder nor anything else is prepared here: whatever
    // PowerShell makes of the script, the install goes on.
    return runner.run("powershell",
                      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                       encodedCommand(shortcutScript(target, workDir, linkPath))},
                      Wait::untilExit);
}

}  // namespace quev
