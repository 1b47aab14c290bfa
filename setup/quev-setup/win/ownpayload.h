#pragma once
#include "../error.h"
#include "../payload/payload.h"

namespace quev {

// The payload of the running installer's own file (GetModuleFileNameW), checked
// for completeness and with its stamp read (see readPayload).
Error readOwnPayload(Payload& out);

}  // namespace quev
