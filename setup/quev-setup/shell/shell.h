#pragma once
// The installer's dealings with the user's desktop.
#include <string>

#include "shell/process.h"

namespace quev {

// taskkill.exe /F /IM <imageName>, waited for up to the runner's bound, every
// outcome ignored. The pause that follows belongs to the install sequence
// (quev::stop in system.h).
void endProcesses(const ProcessRunner& runner, const std::string& imageName);
// explorer.exe <path>, not waited for; true when explorer was started.
bool launchViaShell(const ProcessRunner& runner, const std::string& path);
// The modal error dialog: MessageBoxW, no owner, MB_ICONERROR.
void message(const std::string& caption, const std::string& text);
// A .lnk written through PowerShell and WScript.Shell, waited for up to the
// runner's bound; true when PowerShell was started (what it did is not looked
// at here), false when it was not found or not started or the link path is empty.
bool createShortcut(const ProcessRunner& runner, const std::string& target, const std::string& workDir,
                    const std::string& linkPath);

}  // namespace quev
