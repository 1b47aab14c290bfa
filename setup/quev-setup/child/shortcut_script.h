#pragma once
// The one-line PowerShell script that saves a shortcut through WScript.Shell, and
// the form in which PowerShell is handed it (-EncodedCommand).
#include <string>
#include <string_view>

namespace quev {

// "%s" stands for, in this order: link file, target, working directory, icon file.
inline constexpr std::string_view kShortcutTemplate =
    "$W=New-Object -ComObject WScript.Shell; $s=$W.CreateShortcut('%s'); $s.TargetPath='%s'; "
    "$s.WorkingDirectory='%s'; $s.IconLocation='%s,0'; $s.Save()";

// The value made safe inside a PowerShell single-quoted string. PowerShell ends such
// a string at "'" and at each of U+2018, U+2019, U+201A, U+201B, and reads two
// consecutive ones of these as one; so every one of the five is doubled.
std::string singleQuoteSafe(std::string_view value);

// The template filled by plain substitution with the quote-safe values; the icon
// is the target, index 0.
std::string shortcutScript(std::string_view target, std::string_view workDir, std::string_view linkPath);

// Base64 of the script's UTF-16LE code units, no byte-order mark.
std::string encodedCommand(std::string_view script);

}  // namespace quev
