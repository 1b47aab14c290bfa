#pragma once
// The shortcut script the installer must hand to PowerShell, as the tests expect
// it: one line that drives the WScript.Shell COM object, its four "%s" filled by
// plain substitution in the order link file, target, working directory, icon
// file (the target again, index 0). Written out here on its own, not taken from
// the installer, so every test checks the installer's script against one
// independent text. Header-only and portable: the unit tests, the Windows tests
// and the stand-in powershell.exe all read it.
#include <string>
#include <string_view>

namespace pstest {

inline constexpr std::string_view kShortcutScriptTemplate =
    "$W=New-Object -ComObject WScript.Shell; $s=$W.CreateShortcut('%s'); $s.TargetPath='%s'; "
    "$s.WorkingDirectory='%s'; $s.IconLocation='%s,0'; $s.Save()";

// The template filled with the values as they must stand between its single
// quotes: a quote inside a value is passed already doubled.
inline std::string expectedShortcutScript(std::string_view link, std::string_view target,
                                          std::string_view workDir) {
    const std::string_view values[] = {link, target, workDir, target};
    std::string script;
    std::string_view rest = kShortcutScriptTemplate;
    for (std::string_view value : values) {
        const std::size_t hole = rest.find("%s");
        script.append(rest.substr(0, hole)).append(value);
        rest.remove_prefix(hole + 2);
    }
    return script.append(rest);
}

}  // namespace pstest
