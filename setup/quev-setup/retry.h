#pragma once
// When a failed file operation is tried again. A file that another program
// holds for a moment (an antivirus scanner that has just seen it, a process
// ended by taskkill whose handles are not closed yet) fails with a sharing or
// lock violation. A client image that a process still maps (a client tearing
// down after taskkill returned, a child of it running the same image) cannot
// be replaced or deleted either, and Windows says "access denied" for that.
// Such failures are tried again, up to kBusyTries tries in all, kBusyRetryMs
// apart, through the system's sleep; any other failure, and the last try's, is
// the answer. Ending the client (stop) pauses after taskkill for the same
// reason: what was ended may hold its image a moment longer.
#include <string>

#include "error.h"
#include "system.h"

namespace quev {

inline constexpr int kBusyTries = 10;
inline constexpr unsigned kBusyRetryMs = 500;

// The operation's answer (an Error, or any other result `transient` judges).
template <class Operation, class Transient>
auto retryWhile(System& sys, Operation operation, Transient transient) {
    auto result = operation();
    for (int tries = 1; tries < kBusyTries && transient(result); ++tries) {
        sys.sleepMs(kBusyRetryMs);
        result = operation();
    }
    return result;
}

// Tried again while another program holds the file.
template <class Operation>
Error retryWhileBusy(System& sys, Operation operation) {
    return retryWhile(sys, operation, [](const Error& e) { return isBusy(e); });
}

// True for an "access denied" that a wait can end: `target`, the file to be
// replaced or deleted, is there and is neither read-only nor a folder, so what
// refuses is a process that still maps it.
bool isStillMapped(System& sys, const Error& e, const std::string& target);

// Tried again while another program holds the file, or while `target` is a
// client image that a process still maps. A read-only target is answered at
// once.
template <class Operation>
Error retryWhileHeld(System& sys, const std::string& target, Operation operation) {
    return retryWhile(sys, operation, [&](const Error& e) { return isBusy(e) || isStillMapped(sys, e, target); });
}

// How long stop waits after taskkill: taskkill is done when it exits, but the
// ended processes may still hold their image for a moment.
inline constexpr unsigned kStopPauseMs = 400;

// Ends every process of the image name, whatever taskkill reports, then pauses.
// The pause goes through sleepMs so that every wait of the sequence is the
// system's to make (and the fake's to skip).
inline void stop(System& sys, const std::string& imageName) {
    sys.endProcesses(imageName);
    sys.sleepMs(kStopPauseMs);
}

}  // namespace quev
