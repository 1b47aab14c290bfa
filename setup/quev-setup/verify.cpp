// Verification: start the client through the shell, wait for its handshake, and
// in update mode put the previous client back when the new one does not confirm.
#include "handshake.h"
#include "install.h"

namespace quev {

namespace {

constexpr int kPollAttempts = 20;
constexpr unsigned kPollIntervalMs = 1000;

bool waitForConfirmation(System& sys, const std::string& healthPath, std::string_view stamp) {
    for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
        sys.sleepMs(kPollIntervalMs);
        const std::optional<std::string> content = sys.readFile(healthPath);
        if (content && isConfirmed(*content, stamp)) return true;
    }
    return false;
}

void restoreStamp(System& sys, const Layout& l) {
    if (sys.exists(l.versionBackupPath)) (void)sys.rename(l.versionBackupPath, l.versionPath);
}

}  // namespace

Error verify(System& sys, const Layout& l, std::string_view stamp, bool update) {
    // A confirmation left by an earlier run must not count for this start.
    sys.remove(l.healthPath);

    if (!sys.launchViaShell(l.exePath)) {
        if (update && sys.exists(l.exeBackupPath)) {
            sys.remove(l.exePath);
            (void)sys.rename(l.exeBackupPath, l.exePath);
            restoreStamp(sys, l);
            (void)sys.launchViaShell(l.exePath);
        }
        return Error::failure("启动失败");
    }

    if (waitForConfirmation(sys, l.healthPath, stamp)) return Error::none();
    if (!update || !sys.exists(l.exeBackupPath)) return Error::none();

    sys.stop(std::string(kClientImageName));
    sys.remove(l.exePath);
    if (!sys.rename(l.exeBackupPath, l.exePath)) {
        restoreStamp(sys, l);
        (void)sys.launchViaShell(l.exePath);
        sys.message("Mirelo数据台", "新版本启动失败，已回退到旧版本");
    }
    return Error::failure("新版本健康检查失败，已回滚");
}

}  // namespace quev
