#pragma once
// Verification: start the client through the shell, wait for its handshake, and
// in update mode put the previous client back when the new one does not confirm.
#include <string_view>

#include "error.h"
#include "layout.h"
#include "system.h"

namespace quev {

// The wait between two looks at the handshake file. The installer passes it; a
// test build of the installer passes a shorter one, so that what follows the
// polls can be tested in seconds.
inline constexpr unsigned kPollIntervalMs = 1000;

// Failures: texts::kStartFailed (explorer.exe could not be started) and
// texts::kRolledBack (update mode, no confirmation, a previous client to go back to).
Error verify(System& sys, const Layout& layout, std::string_view versionStamp, bool update,
             unsigned pollIntervalMs = kPollIntervalMs);

}  // namespace quev
