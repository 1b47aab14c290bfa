#include "layout.h"

#include "winpath.h"

namespace quev {

Layout makeLayout(std::string_view localAppData) {
    Layout l;
    l.installDir = joinPath({localAppData, "MireloCloud", "Quev"});
    l.exePath = joinPath({l.installDir, kClientImageName});
    l.exeBackupPath = l.exePath + ".previous";
    l.versionPath = joinPath({l.installDir, "version.txt"});
    l.versionBackupPath = l.versionPath + ".previous";
    l.healthPath = joinPath({l.installDir, "update-health.txt"});
    l.exeStagedPath = l.exePath + ".new";
    l.updateRecordPath = joinPath({l.installDir, "update-pending"});
    l.updateRecordStagedPath = l.updateRecordPath + ".new";
    l.updateDecisionPath = joinPath({l.installDir, "update-decided"});
    // Cleaning first drops a trailing separator, so "...\Local\" yields the same
    // profile and roaming folders as "...\Local" and the desktop shortcut lands on
    // the real desktop.
    const std::string local = cleanPath(localAppData);
    l.profileDir = parentPath(parentPath(local));
    l.roamingDir = joinPath({parentPath(local), "Roaming"});
    l.links = {
        joinPath({l.profileDir, "Desktop", kLinkName}),
        joinPath({l.roamingDir, "Microsoft", "Windows", "Start Menu", "Programs", kLinkName}),
    };
    return l;
}

}  // namespace quev
