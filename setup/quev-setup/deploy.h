#pragma once
// Deployment: stop running copies, keep the previous client in update mode,
// write the new image and its version stamp.
#include "error.h"
#include "layout.h"
#include "payload/payload.h"
#include "system.h"

namespace quev {

// Failures: texts::kBackupFailed or texts::kWriteFailed, each wrapping the system
// error; after a failed image write in update mode the previous client is back.
Error deploy(System& sys, const Layout& layout, const Payload& payload, bool update);

}  // namespace quev
