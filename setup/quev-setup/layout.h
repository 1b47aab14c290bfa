#pragma once
// Every path the installer touches, derived from LOCALAPPDATA alone.
#include <string>
#include <string_view>
#include <vector>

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
    // Not part of an installed client: the image while it is written, before it
    // is moved over exePath, and the record of an update that is not decided yet
    // (from before the new client goes into place until it is confirmed or the
    // previous one is back), that record while it is written, before it is
    // moved over the last one, and the decision written beside a record that
    // could be neither deleted nor emptied.
    std::string exeStagedPath;
    std::string updateRecordPath;
    std::string updateRecordStagedPath;
    std::string updateDecisionPath;
    std::string profileDir;
    std::string roamingDir;
    // Every shortcut, in the order the installer writes them; the desktop's
    // comes first (desktopLink()).
    std::vector<std::string> links;

    const std::string& desktopLink() const { return links.front(); }

    friend bool operator==(const Layout&, const Layout&) = default;
};

Layout makeLayout(std::string_view localAppData);

}  // namespace quev
