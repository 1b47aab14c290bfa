#pragma once
// When a failed file operation is tried again. A file that another program
// holds for a moment (an antivirus scanner that has just seen it, a process
// ended by taskkill whose handles are not closed yet) fails with a sharing or
// lock violation. A client image that a process still maps (a client tearing
// down after taskkill returned, a child of it running the same image) cannot
// be replaced or deleted either, and Windows says "access denied" for that.
// Such failures are tried again through the system's sleep; any other failure,
// and the last try's, is the answer. Two schedules:
//   - as for any busy file: kBusyTries tries in all, kBusyRetryMs apart (about
//     5 s). The image's stage copy, the stamps' renames, the record's rename
//     and its delete wait so.
//   - as long as a scanner may hold a freshly written client: pauses that start
//     at kHeldFirstPauseMs and double up to kHeldLongestPauseMs until they add
//     up to the system's held-file bound (kHeldFileBoundMs in system.h, 15 s,
//     unless a test build shortens it), the last one cut to fit. Every rename
//     of a client image waits so: the backup rename of the client, the move of
//     the new image into place and the rename of the kept client back over the
//     new one (both rollbacks and the restore after a failed start).
// Ending the client (quev::stop, system.h) pauses after taskkill for the same
// reason: what was ended may hold its image a moment longer.
#include <algorithm>
#include <string>

#include "error.h"
#include "system.h"

namespace quev {

inline constexpr int kBusyTries = 10;
inline constexpr unsigned kBusyRetryMs = 500;
inline constexpr unsigned kHeldFirstPauseMs = 100;
inline constexpr unsigned kHeldLongestPauseMs = 2000;

// Pauses that start at firstMs and double up to longestMs, until they add up
// to boundMs (the last one cut to fit).
struct RetrySchedule {
    unsigned firstMs, longestMs, boundMs;
};
inline constexpr RetrySchedule kBusySchedule{kBusyRetryMs, kBusyRetryMs, (kBusyTries - 1) * kBusyRetryMs};
constexpr RetrySchedule heldSchedule(unsigned boundMs) { return {kHeldFirstPauseMs, kHeldLongestPauseMs, boundMs}; }

// How many tries a schedule makes in all.
constexpr int triesOf(RetrySchedule s) {
    int tries = 1;
    for (unsigned waited = 0, pause = s.firstMs; waited < s.boundMs; pause = std::min(2 * pause, s.longestMs)) {
        waited += std::min(pause, s.boundMs - waited);
        ++tries;
    }
    return tries;
}
// The tries of the shipped installer's wait for a held client.
inline constexpr int kHeldTries = triesOf(heldSchedule(kHeldFileBoundMs));

// The operation's answer (an Error, or any other result `transient` judges).
template <class Operation, class Transient>
auto retryWhile(System& sys, RetrySchedule s, Operation operation, Transient transient) {
    auto result = operation();
    for (unsigned waited = 0, pause = s.firstMs; waited < s.boundMs && transient(result);
         pause = std::min(2 * pause, s.longestMs)) {
        const unsigned ms = std::min(pause, s.boundMs - waited);
        sys.sleepMs(ms);
        waited += ms;
        result = operation();
    }
    return result;
}

// Tried again while another program holds the file, as for any busy file.
template <class Operation>
Error retryWhileBusy(System& sys, Operation operation) {
    return retryWhile(sys, kBusySchedule, operation, [](const Error& e) { return isBusy(e); });
}

// True for an "access denied" that a wait can end: `target`, the file to be
// replaced or deleted, is there and is neither read-only nor a folder, so what
// refuses is a process that still maps it.
bool isStillMapped(System& sys, const Error& e, const std::string& target);

// Tried again while another program holds the file, or while `target` is a
// client image that a process still maps, as long as a scanner may hold a new
// client. A read-only target is answered at once.
template <class Operation>
Error retryWhileHeld(System& sys, const std::string& target, Operation operation) {
    return retryWhile(sys, heldSchedule(sys.heldFileBoundMs()), operation,
                      [&](const Error& e) { return isBusy(e) || isStillMapped(sys, e, target); });
}

}  // namespace quev
