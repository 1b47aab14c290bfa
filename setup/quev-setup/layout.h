#pragma once
// Every path the installer touches, derived from LOCALAPPDATA alone.
#include <string>
#include <string_view>

namespace quev {

inline constexpr std::string_view kClientImageName = "MireloNativeUI.exe";
inline constexpr std::string_view kCompanionImageName = "quev-kit-probe.exe";
inline constexpr std::string_view kLinkName = "Mirelo数据台.lnk";

struct Layout {
    std::string installDir;
    std::string exePath;
    std::string exeBackupPath;
    std::string versionPath;
    std::string versionBackupPath;
    std::string healthPath;
    std::string profileDir;
    std::string roamingDir;
    std::string desktopLink;
    std::string startMenuLink;

    friend bool operator==(const Layout&, const Layout&) = default;
};

Layout makeLayout(std::string_view localAppData);

}  // namespace quev
