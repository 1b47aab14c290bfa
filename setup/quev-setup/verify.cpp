#include "verify.h"

#include "backup.h"
#include "handshake.h"
#include "texts.h"

namespace quev {

namespace {

constexpr int kPollAttempts = 20;
// The confirmation is a few bytes; a larger file (a client that writes without
// end, a link to a huge file) is not one, and reading it whole could exhaust
// memory after the previous client has been moved aside.
constexpr size_t kMaxHealthFileSize = 64 * 1024;

// leftOver: the last-write time of a handshake file that outlived its deletion;
// that file counts only once it has been written again.
bool waitForConfirmation(System& sys, const std::string& healthPath, std::string_view stamp,
                         std::optional<std::uint64_t> leftOver, unsigned intervalMs) {
    for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
        sys.sleepMs(intervalMs);
        if (leftOver) {
            const std::optional<std::uint64_t> written = sys.lastWriteTime(healthPath);
            if (!written || *written == *leftOver) continue;
        }
        const std::optional<std::string> content = sys.readFile(healthPath, kMaxHealthFileSize);
        if (content && isConfirmed(*content, stamp)) return true;
    }
    return false;
}

}  // namespace

Error verify(System& sys, const Layout& l, std::string_view stamp, bool update, unsigned pollIntervalMs) {
    // A confirmation left by an earlier run must not count for this start, not
    // even when it cannot be deleted (held open without delete sharing, or denied
    // by its ACL): then it counts only once the file has been written after this
    // point, which only the started client does.
    sys.remove(l.healthPath);
    const std::optional<std::uint64_t> leftOver = sys.lastWriteTime(l.healthPath);

    if (!sys.launchViaShell(l.exePath)) {
        // Quietly back to the previous client: nothing was started, so nothing
        // is stopped, and the stamp goes back whatever the image rename did.
        if (update && hasPrevious(sys, l)) {
            sys.remove(l.exePath);
            (void)restoreImage(sys, l);
            restoreStamp(sys, l);
            (void)sys.launchViaShell(l.exePath);
        }
        return Error::failure(std::string(texts::kStartFailed));
    }

    if (waitForConfirmation(sys, l.healthPath, stamp, leftOver, pollIntervalMs)) return Error::none();
    if (!update || !hasPrevious(sys, l)) return Error::none();

    // The new client may be running: stop it before its image is replaced. The
    // stamp, the restart and the notice follow only a restored image.
    stop(sys, std::string(kClientImageName));
    sys.remove(l.exePath);
    if (restorePrevious(sys, l).ok()) {
        (void)sys.launchViaShell(l.exePath);
        sys.message(std::string(texts::kRollbackCaption), std::string(texts::kRollbackNotice));
    }
    return Error::failure(std::string(texts::kRolledBack));
}

}  // namespace quev
