#pragma once
// The previous client during an update: kept aside under its ".previous" names
// before the new one is written, and the two halves of putting it back. The
// callers choose the order and the conditions, which differ on purpose: after a
// failed write the stamp follows only a restored image, after a failed start it
// is restored whatever the image rename did.
#include "error.h"
#include "layout.h"
#include "system.h"

namespace quev {

// Deletes the last update's pair, then moves the client and its stamp aside.
// Failure: the rename error of the client, unless the rename found no client to
// move (moving the stamp aside is best effort).
Error keepPrevious(System& sys, const Layout& layout);

// True when a kept client is there to go back to.
bool hasPrevious(System& sys, const Layout& layout);

// The kept client back under its own name, replacing what is there.
Error restoreImage(System& sys, const Layout& layout);

// The kept stamp back under its own name, when there is one; best effort.
void restoreStamp(System& sys, const Layout& layout);

}  // namespace quev
