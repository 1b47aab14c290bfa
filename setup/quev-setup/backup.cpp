#include "backup.h"

#include <algorithm>
#include <optional>
#include <string>

#include "retry.h"

namespace quev {

namespace {

using Record = UpdateStart::Record;

bool isNotFound(const Error& e) { return e.systemCode() == kFileNotFound || e.systemCode() == kPathNotFound; }

// A stamp is a few bytes; a larger file is none.
constexpr size_t kMaxStampSize = 64 * 1024;
// The record holds a few identities.
constexpr size_t kMaxRecordSize = 4096;

// The record of an update that keeps `kept` and puts `staged` in place.
Record recordFor(const std::string& kept, const std::optional<std::string>& staged) {
    return Record{kept, staged ? *staged + "\n" : std::string()};
}

// True when one of the record's lines of clients put in place is `id`.
bool lists(const Record& r, const std::string& id) {
    return ("\n" + r.undecided + "\n").find("\n" + id + "\n") != std::string::npos;
}

std::optional<Record> readRecord(System& sys, const Layout& l) {
    const std::optional<std::string> text = sys.readFile(l.updateRecordPath, kMaxRecordSize);
    if (!text) {
        // A record that is there but cannot be read (a read fault, or more
        // than a record ever holds) is taken as an update still undecided,
        // whose kept client is the backup: losing the client to go back to
        // would cost more than keeping a backup for one more run. The next
        // record written replaces it.
        if (!sys.exists(l.updateRecordPath)) return std::nullopt;
        const std::optional<std::string> kept = sys.fileIdentity(l.exeBackupPath);
        if (!kept) return std::nullopt;
        const std::optional<std::string> current = sys.fileIdentity(l.exePath);
        return Record{*kept, current ? *current + "\n" : std::string()};
    }
    // The first line that is not empty names the kept client; the lines after
    // it, the clients put in place since. None: the record describes nothing.
    const size_t first = text->find_first_not_of('\n');
    if (first == std::string::npos) return std::nullopt;
    const size_t end = std::min(text->find('\n', first), text->size());
    return Record{text->substr(first, end - first), end < text->size() ? text->substr(end + 1) : std::string()};
}

// The file goes; one that cannot go (a scanner holds it, for longer than the
// busy wait) is emptied where its holder lets it be written. An empty record
// describes no update, and an empty stamp is none: the client falls back to
// its default.
void removeOrEmpty(System& sys, const std::string& path) {
    const Removal r = retryWhile(
        sys, kBusySchedule, [&] { return sys.remove(path); }, [](Removal r) { return r == Removal::busy; });
    if (r == Removal::busy || r == Removal::refused) sys.truncate(path);
}

// A stamp at versionPath, whole or not at all: what a failed write leaves (the
// first bytes of it) is no client's version, so it goes, and the client falls
// back to its default.
void writeStamp(System& sys, const Layout& l, std::string_view stamp) {
    if (sys.writeFile(l.versionPath, stamp.data(), stamp.size())) (void)sys.remove(l.versionPath);
}

Error renameWhenFree(System& sys, const std::string& from, const std::string& to) {
    return retryWhileBusy(sys, [&] { return sys.rename(from, to); });
}

// Written beside the record and moved over it, so a run ended at any point
// finds either the last record or the whole new one. When the record cannot be
// replaced (a scanner holds it open without letting it be deleted) and the one
// there describes no undecided update, it is written in place instead: cut
// short, it still describes none, and nothing has been moved aside yet. An
// undecided update's record is never cut that way: it is the only thing that
// says which client to go back to.
Error writeRecord(System& sys, const Layout& l, const Record& r, bool mayWriteInPlace) {
    const std::string text = r.kept + "\n" + r.undecided;
    (void)sys.remove(l.updateRecordStagedPath);
    Error e = sys.writeFile(l.updateRecordStagedPath, text.data(), text.size());
    if (!e) e = renameWhenFree(sys, l.updateRecordStagedPath, l.updateRecordPath);
    if (!e) return e;
    (void)sys.remove(l.updateRecordStagedPath);
    if (!mayWriteInPlace) return e;
    // What a failed write leaves describes nothing: it goes too.
    e = sys.writeFile(l.updateRecordPath, text.data(), text.size());
    if (e) settleUpdate(sys, l);
    return e;
}

// A name whose identity cannot be read is taken as the one the record lists
// while it is there: an identity that cannot be read must never cost the
// client to go back to.
bool isUndecided(System& sys, const Layout& l, const std::optional<Record>& r,
                 const std::optional<std::string>& current) {
    if (!r) return false;
    const std::optional<std::string> kept = sys.fileIdentity(l.exeBackupPath);
    if (kept ? *kept != r->kept : !sys.exists(l.exeBackupPath)) return false;
    if (!current) return true;
    return lists(*r, *current);
}

// A rename over a client that may refuse to be replaced: one that a process
// still maps is waited for (as `wait` says); a read-only one is deleted, and
// the rename made once more.
Error renameOver(System& sys, const std::string& from, const std::string& to, HeldWait wait) {
    const auto move = [&] { return sys.rename(from, to); };
    Error e = retryWhileHeld(sys, to, move, wait);
    if (e.systemCode() != kAccessDenied || !sys.exists(to) || !sys.refusesReplace(to)) return e;
    (void)sys.remove(to);
    return retryWhileHeld(sys, to, move, wait);
}

// A stamp after its client, from beside the name the client left to beside
// the one it took, when there is one.
void moveStamp(System& sys, const std::string& from, const std::string& to) {
    if (sys.exists(from)) (void)renameWhenFree(sys, from, to);
}

// The undecided update goes on: its kept client stays the one to go back to,
// and the clients it has put in place since (the one there now, the one staged)
// are listed beside the others.
Error resumeUpdate(System& sys, const Layout& l, const UpdateStart& start) {
    // A run ended between moving the kept client aside and moving its stamp
    // after it left that stamp behind.
    if (!start.current && !sys.exists(l.exePath) && sys.exists(l.versionPath) && !sys.exists(l.versionBackupPath))
        (void)renameWhenFree(sys, l.versionPath, l.versionBackupPath);
    Record next{start.resumed->kept, {}};
    if (start.current) next.undecided += *start.current + "\n";
    if (const std::optional<std::string> staged = sys.fileIdentity(l.exeStagedPath))
        next.undecided += *staged + "\n";
    return writeRecord(sys, l, next, false);
}

// A new update: the client at its own name (its identity `current`, when it
// could be read) becomes the one to go back to. The record comes before the
// move, so a run ended once the client is aside still knows it for the client
// to go back to; the client moves aside, then its stamp.
Error keepCurrent(System& sys, const Layout& l, const std::optional<std::string>& current) {
    const std::optional<std::string> staged = sys.fileIdentity(l.exeStagedPath);
    if (current) {
        if (Error e = writeRecord(sys, l, recordFor(*current, staged), true)) return e;
    }
    // The rename's own answer says whether there was a client: only "not found"
    // means none. A second question (a status query that may fail too) must
    // never let the new client replace a previous one that has no backup.
    if (Error e = renameOver(sys, l.exePath, l.exeBackupPath, HeldWait::busy)) {
        settleUpdate(sys, l);
        return isNotFound(e) ? Error::none() : e;
    }
    // The client's identity could not be read before the move: the record is
    // made now, as well as it can be (without one, the backup is the last
    // update's to the next run, as it always was).
    if (!current) {
        if (const std::optional<std::string> kept = sys.fileIdentity(l.exeBackupPath))
            (void)writeRecord(sys, l, recordFor(*kept, staged), true);
    }
    moveStamp(sys, l.versionPath, l.versionBackupPath);
    return Error::none();
}

}  // namespace

void discardLeftOvers(System& sys, const Layout& l) {
    if (sys.exists(l.updateRecordStagedPath)) (void)sys.remove(l.updateRecordStagedPath);
    if (!sys.exists(l.updateRecordPath)) return;
    const std::optional<Record> record = readRecord(sys, l);
    const std::optional<std::string> current = sys.fileIdentity(l.exePath);
    if (isUndecided(sys, l, record, current)) return;
    // A run ended between putting the kept client back and moving its stamp
    // after it: the stamp follows now, before anything takes the backup names.
    if (record && current == record->kept && !sys.exists(l.versionPath))
        (void)renameWhenFree(sys, l.versionBackupPath, l.versionPath);
    settleUpdate(sys, l);
}

UpdateStart beginUpdate(System& sys, const Layout& l) {
    UpdateStart start;
    start.current = sys.fileIdentity(l.exePath);
    std::optional<Record> record = readRecord(sys, l);
    if (isUndecided(sys, l, record, start.current)) {
        start.resumed = std::move(record);
        return start;
    }
    // One generation: the last update's backups go before anything is written.
    // An old stamp backup that cannot go is emptied, so that it never stands
    // beside a client kept without a stamp as that client's.
    (void)sys.remove(l.exeBackupPath);
    removeOrEmpty(sys, l.versionBackupPath);
    return start;
}

Error keepPrevious(System& sys, const Layout& l, const UpdateStart& start) {
    return start.resumed ? resumeUpdate(sys, l, start) : keepCurrent(sys, l, start.current);
}

bool hasPrevious(System& sys, const Layout& l) { return sys.exists(l.exeBackupPath); }

Error placeClient(System& sys, const Layout& l, std::string_view stamp) {
    const std::optional<std::string> before = sys.readFile(l.versionPath, kMaxStampSize);
    if (before) removeOrEmpty(sys, l.versionPath);
    if (Error e = retryWhileHeld(sys, l.exePath, [&] { return sys.replaceFile(l.exeStagedPath, l.exePath); })) {
        if (before) writeStamp(sys, l, *before);
        return e;
    }
    writeStamp(sys, l, stamp);
    return Error::none();
}

Error rollBack(System& sys, const Layout& l) {
    // Removed whether or not it can be read: the kept client must never come
    // back with the new one's stamp.
    const std::optional<std::string> newStamp = sys.readFile(l.versionPath, kMaxStampSize);
    removeOrEmpty(sys, l.versionPath);
    if (Error e = renameOver(sys, l.exeBackupPath, l.exePath, HeldWait::scanned)) {
        // The new client stays: so does its stamp.
        if (newStamp && sys.exists(l.exePath)) writeStamp(sys, l, *newStamp);
        return e;
    }
    moveStamp(sys, l.versionBackupPath, l.versionPath);
    settleUpdate(sys, l);
    return Error::none();
}

void settleUpdate(System& sys, const Layout& l) { removeOrEmpty(sys, l.updateRecordPath); }

}  // namespace quev
