#pragma once
// The install sequence: layout, install folder, deployment, shortcuts, verification.
#include "cmdline.h"
#include "error.h"
#include "payload/payload.h"
#include "system.h"
#include "verify.h"

namespace quev {

// Failures: texts::kNoLocalAppData (LOCALAPPDATA unset, empty or not an absolute
// path), texts::kMakeDirFailed (wrapping the mkdir error), or the failure of the
// deployment or the verification.
// pollIntervalMs: the wait between looks at the handshake file (verify.h).
Error install(System& sys, const Payload& payload, Flags flags, unsigned pollIntervalMs = kPollIntervalMs);

}  // namespace quev
