#pragma once
// The previous client during an update: kept aside under its ".previous" names
// before the new one is written, and put back when the update does not go on:
// restorePrevious is the undo of keepPrevious (image back, then its stamp when
// the image came back). After a failed start the stamp is restored
// whatever the image rename did; that caller uses the two halves.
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

// The kept client back under its own name, then, when that worked, its stamp:
// the client there keeps its own version. The image rename's error otherwise.
Error restorePrevious(System& sys, const Layout& layout);

// The kept client back under its own name, replacing what is there.
Error restoreImage(System& sys, const Layout& layout);

// The kept stamp back under its own name, when there is one; best effort.
void restoreStamp(System& sys, const Layout& layout);

}  // namespace quev
