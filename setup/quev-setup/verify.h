#pragma once
// Verification: start the client through the shell, wait for its handshake, and
// in update mode put the previous client back when the new one does not confirm.
#include <string_view>

#include "error.h"
#include "layout.h"
#include "system.h"

namespace quev {

// Failures: texts::kStartFailed (explorer.exe could not be started) and
// texts::kRolledBack (update mode, no confirmation, a previous client to go back to).
Error verify(System& sys, const Layout& layout, std::string_view versionStamp, bool update);

}  // namespace quev
