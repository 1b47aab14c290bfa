#pragma once
// The previous client during an update: kept aside under its ".previous" names
// before the new one goes into place, put back when the update does not go on
// (restorePrevious is the undo of keepPrevious: image back, then its stamp when
// the image came back; after a failed start the stamp is restored whatever the
// image rename did, so that caller uses the halves), and the mark that says an
// update is not decided yet. Each step leaves the folder in a
// state the next run recognises, so a run ended anywhere (a log-off, a crash,
// the task ended by hand) never puts anything but a complete client that was in
// place before an update into the backup, and never deletes that backup unless
// a complete client takes its place.
#include "error.h"
#include "layout.h"
#include "system.h"

namespace quev {

// Moves the client and its stamp aside, the client's rename replacing the last
// update's backup (which is deleted first only when it is in the way, a
// read-only file), then marks the update as undecided. An earlier update that
// was ended before it was decided left its mark beside its backup: that backup
// is the client from before it and stays, and the client at its own name (the
// undecided one) is not kept. A run that finds no client keeps the backup
// there is. Failure: the rename error of the client (moving the stamp aside and
// the mark are best effort).
Error keepPrevious(System& sys, const Layout& layout);

// True when a kept client is there to go back to.
bool hasPrevious(System& sys, const Layout& layout);

// The kept client back under its own name. The rename replaces the new client;
// only when it is refused (a read-only new client) is that one deleted and the
// rename made again, so a failure leaves both clients where they were.
Error restoreImage(System& sys, const Layout& layout);

// The kept stamp back under its own name, when there is one; best effort.
void restoreStamp(System& sys, const Layout& layout);

// The kept client back, then its stamp; a previous client that had no stamp
// loses the new one, so it does not take the new version as its own. Failure:
// the image's rename error (the stamp is then not touched).
Error restorePrevious(System& sys, const Layout& layout);

// The update is decided (the new client confirmed, or the previous one back):
// its mark goes.
void settleUpdate(System& sys, const Layout& layout);

}  // namespace quev
