#include "verify.h"

#include "backup.h"
#include "handshake.h"
#include "texts.h"

namespace quev {

namespace {

// The confirmation is a few bytes; a larger file (a client that writes without
// end, a link to a huge file) is not one, and reading it whole could exhaust
// memory after the previous client has been moved aside.
constexpr size_t kMaxHealthFileSize = kMaxHandshakeFileSize;

// What is left of a confirmation that could not be deleted, as read right after
// the attempt: its content (nothing when it could not be read) and its last-write
// time (nothing when unknown).
struct LeftOver {
    std::optional<std::string> content;
    std::optional<std::uint64_t> written;
};

// A left-over file is emptied where its holder allows that (an empty file never
// confirms) and then read once, truncated or not: a read through a link, or a
// truncation the holder undid, shows what the polls would see. Nothing when no
// file is left or when what is left would not confirm; an unreadable one is held
// back like one that would.
std::optional<LeftOver> leftOverConfirmation(System& sys, const std::string& healthPath, std::string_view stamp) {
    if (!sys.exists(healthPath)) return std::nullopt;
    sys.truncate(healthPath);
    LeftOver left{sys.readFile(healthPath, kMaxHealthFileSize), sys.lastWriteTime(healthPath)};
    if (left.content && !isConfirmed(*left.content, stamp)) return std::nullopt;
    return left;
}

// A read of a file that was left over counts only when the file was written
// since: its content differs from what was left, or its last-write time changed.
// An unknown time, then or now, counts as unchanged.
bool writtenSince(System& sys, const std::string& healthPath, const LeftOver& left, const std::string& content) {
    if (left.content && content != *left.content) return true;
    const std::optional<std::uint64_t> written = sys.lastWriteTime(healthPath);
    return left.written && written && *written != *left.written;
}

bool waitForConfirmation(System& sys, const std::string& healthPath, std::string_view stamp,
                         const std::optional<LeftOver>& left, unsigned intervalMs) {
    for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
        sys.sleepMs(intervalMs);
        const std::optional<std::string> content = sys.readFile(healthPath, kMaxHealthFileSize);
        if (!content || !isConfirmed(*content, stamp)) continue;
        if (left && !writtenSince(sys, healthPath, *left, *content)) continue;
        return true;
    }
    return false;
}

}  // namespace

Error verify(System& sys, const Layout& l, std::string_view stamp, bool update, unsigned pollIntervalMs) {
    // A confirmation left by an earlier run must not count for this start, not
    // even when it cannot be deleted (held open without delete sharing, or denied
    // by its ACL): then it counts only once the file has been written after this
    // point, which only the started client does.
    (void)sys.remove(l.healthPath);
    const std::optional<LeftOver> leftOver = leftOverConfirmation(sys, l.healthPath, stamp);

    if (!sys.launchViaShell(l.exePath)) {
        // Quietly back to the previous client: nothing was started, so nothing
        // is stopped. A client that could not be put back leaves the update
        // undecided, with its stamp kept beside it.
        if (update && hasPrevious(sys, l)) {
            (void)rollBack(sys, l);
            (void)sys.launchViaShell(l.exePath);
        } else if (update) {
            settleUpdate(sys, l);
        }
        return Error::failure(std::string(texts::kStartFailed));
    }

    const bool confirmed = waitForConfirmation(sys, l.healthPath, stamp, leftOver, pollIntervalMs);
    if (confirmed || !update || !hasPrevious(sys, l)) {
        if (update) settleUpdate(sys, l);
        return Error::none();
    }

    // The new client may be running: stop it before its image is replaced. The
    // stamp, the restart and the notice follow only a restored image; a client
    // that could not be put back is said so, and the update stays undecided, so
    // the next run keeps the backup. The notice itself is the caller's to show
    // (see rolledBack), once nothing waits for this run any more.
    stop(sys, std::string(kClientImageName));
    if (Error e = rollBack(sys, l)) return e.wrap(texts::kRollbackFailed);
    (void)sys.launchViaShell(l.exePath);
    return Error::failure(std::string(texts::kRolledBack));
}

bool rolledBack(const Error& e) { return e.text() == texts::kRolledBack; }

void showRollbackNotice(System& sys) {
    sys.message(std::string(texts::kRollbackCaption), std::string(texts::kRollbackNotice));
}

}  // namespace quev
