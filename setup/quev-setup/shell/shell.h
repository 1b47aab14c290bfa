#pragma once
// The installer's dealings with the user's desktop.
#include <string>

namespace quev {

// taskkill.exe /F /IM <imageName>, waited for, every outcome ignored. The pause
// that follows belongs to the install sequence (quev::stop in system.h).
void endProcesses(const std::string& imageName);
// explorer.exe <path>, not waited for; true when explorer was started.
bool launchViaShell(const std::string& path);
// The modal error dialog: MessageBoxW, no owner, MB_ICONERROR.
void message(const std::string& caption, const std::string& text);
// A .lnk written through PowerShell and WScript.Shell; every outcome ignored.
void createShortcut(const std::string& target, const std::string& workDir, const std::string& linkPath);

}  // namespace quev
