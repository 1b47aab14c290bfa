#pragma once
// The client at its own name across an update, and the one kept aside under
// its ".previous" names while the new one is not confirmed: keeping it, putting
// a new client in place, putting the kept one back, and the record of an update
// that is not decided yet.
//
// An update goes in this order: the last update's backups are deleted (unless
// an update is still undecided: then its backup is the client to go back to and
// stays), the new image is staged beside the client, the record of this update
// is written, the client is moved aside and then its stamp, and the staged
// image goes into place, then its stamp. So an update needs room on the disk
// for the client it replaces and the new one, not for a third; and nothing is
// moved before the record that says where to go back to is on the disk.
//
// The stamp follows its image: whenever a client moves (aside, into place,
// back), its stamp moves after it, and the stamp of the client that goes is
// removed before the client that comes takes its name (and written back when
// that client could not come). A run ended between any two calls therefore
// leaves each client with its own stamp or with none, never with another
// client's.
//
// The record ("update-pending") belongs to one update, not to the folder. Its
// first line is the file identity (System::fileIdentity, its first form) of
// the kept client; each further line is the identity of a client that an
// update put in place and nobody confirmed (the staged image keeps its
// identity through the move into place). A line names a file in any of the
// forms the system gives its identity in, so a record written by an installer
// that knew only an older, less exact form still reads as it was meant. An
// update is undecided only while the backup is that kept client and the client
// at its own name is one of the listed ones (or is not there, when the run was
// ended while the client was aside). Anything that puts another client in
// place decides it, even when the record is not removed: the new client's
// identity is not in it. An empty record describes no update.
//
// A decision ("update-decided") stands beside a record that could be neither
// deleted nor emptied once its update was decided (a program held it sharing
// neither writing nor deleting): it names the client decided for, and as long
// as it names the client at its own name, the record describes no undecided
// update, whatever it says. The next run that can replace the record moves the
// decision over it and deletes it, so a decision never outlives its record.
#include <optional>
#include <string>

#include "error.h"
#include "layout.h"
#include "system.h"

namespace quev {

// What an update finds as it begins: the record of an undecided update it
// finishes (nothing when none is undecided), and the identity of the client at
// its own name (nothing when none is there or it cannot be queried).
struct UpdateStart {
    struct Record {
        std::string kept;
        // The identities of the clients put in place since, a line each.
        std::string undecided;
    };
    std::optional<Record> resumed;
    std::optional<std::string> current;
};

// What an ended run left that describes nothing goes (a record half written,
// a record of an update that is decided by now), so that only the files of an
// install remain once a run is through.
void discardLeftOvers(System& sys, const Layout& layout);

// Update mode, before the new image is staged. With no update undecided the
// last update's backups are deleted (failures ignored), so that the image to
// stage finds the room they took.
UpdateStart beginUpdate(System& sys, const Layout& layout);

// Update mode, once the new image is staged and before it goes into place.
// With an undecided update the backup is the client from before that update
// and stays; the record then lists the staged image as well. Otherwise the
// record is written for the client at its own name, and that client is moved
// aside, then its stamp. Failures, each before anything is moved: the record's
// write error, or the client's rename error ("not found" is no failure: there
// was no client).
Error keepPrevious(System& sys, const Layout& layout, const UpdateStart& start);

// True when a kept client is there to go back to.
bool hasPrevious(System& sys, const Layout& layout);

// The staged image over exePath, then the new stamp at versionPath. The stamp
// there before is removed first, and written back when the image could not be
// moved. Failure: the move's error ("open <exePath>: ..."); a client that a
// process still maps is waited for.
Error placeClient(System& sys, const Layout& layout, std::string_view stamp);

// The update undone, where a kept client is there to go back to
// (hasPrevious): that client back under its own name, then its stamp, and the
// update settled once it is back. The new client's stamp goes first (and is
// written back when the kept client could not come back), so a previous client
// without a stamp keeps none. The rename replaces the new client, waiting while
// a process still maps it; only a read-only new client is deleted and the
// rename made again. Failure: the image's rename error; the kept client and its
// stamp then stay kept, and the update undecided, so that the next run keeps
// the backup.
Error rollBack(System& sys, const Layout& layout);

// The update is decided (the new client confirmed, the previous one back, or
// another client put in place): its record goes. A record that cannot be
// deleted (a scanner holds it) is tried again as a busy file is, and then
// emptied in place; one that cannot be emptied either gets the decision beside
// it. Either way no later run reads it as undecided.
void settleUpdate(System& sys, const Layout& layout);

}  // namespace quev
