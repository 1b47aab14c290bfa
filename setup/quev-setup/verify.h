#pragma once
// Verification: start the client through the shell, wait for its handshake, and
// in update mode put the previous client back when the new one does not confirm.
#include <string_view>

#include "error.h"
#include "layout.h"
#include "system.h"

namespace quev {

// How many times the installer looks at the handshake file before it gives up
// on the client's confirmation.
inline constexpr int kPollAttempts = 20;

// The wait between two looks at the handshake file. The installer passes it; a
// test build of the installer passes a shorter one, so that what follows the
// polls can be tested in seconds.
inline constexpr unsigned kPollIntervalMs = 1000;

// Failures: texts::kStartFailed (explorer.exe could not be started),
// texts::kRolledBack (update mode, no confirmation, the previous client back and
// started again; the rollback notice is then due, see rolledBack) and
// texts::kRollbackFailed (the previous client could not be put back).
Error verify(System& sys, const Layout& layout, std::string_view versionStamp, bool update,
             unsigned pollIntervalMs = kPollIntervalMs);

// True for the failure after which the previous client is back: the rollback
// notice is due before the failure dialog.
bool rolledBack(const Error& e);
// The rollback notice; it waits until the user dismisses it.
void showRollbackNotice(System& sys);

}  // namespace quev
