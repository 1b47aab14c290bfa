#include "backup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "retry.h"

namespace quev {

namespace {

using Record = UpdateStart::Record;

bool isNotFound(const Error& e) { return e.systemCode() == kFileNotFound || e.systemCode() == kPathNotFound; }

// A stamp is a few bytes; a larger file is none.
constexpr size_t kMaxStampSize = 64 * 1024;
// The record holds a few identities.
constexpr size_t kMaxRecordSize = 4096;

// An identity as System::fileIdentity gives it may carry the file's identity
// in more than one form, the most exact first, a blank between them. The
// record keeps the first; a line of it names a file when it is any one of the
// file's forms, so a record written by an installer that knew only a less
// exact form (the 32-bit volume serial and the 64-bit file index) still names
// its clients, and an update it left undecided stays undecided.
std::string firstForm(const std::string& identity) { return identity.substr(0, identity.find(' ')); }

bool names(std::string_view recorded, std::string_view identity) {
    if (recorded.empty()) return false;
    for (size_t from = 0; from <= identity.size();) {
        const size_t end = std::min(identity.find(' ', from), identity.size());
        if (identity.substr(from, end - from) == recorded) return true;
        from = end + 1;
    }
    return false;
}

// The record of an update that keeps `kept` and puts `staged` in place.
Record recordFor(const std::string& kept, const std::optional<std::string>& staged) {
    return Record{firstForm(kept), staged ? firstForm(*staged) + "\n" : std::string()};
}

// True when one of the record's lines of clients put in place names `id`.
bool lists(const Record& r, const std::string& id) {
    const std::string_view lines = r.undecided;
    for (size_t from = 0; from < lines.size();) {
        const size_t end = std::min(lines.find('\n', from), lines.size());
        if (names(lines.substr(from, end - from), id)) return true;
        from = end + 1;
    }
    return false;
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
        return recordFor(*kept, sys.fileIdentity(l.exePath));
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

// What the disk says of the record's update: undecided while the backup is
// the kept client it names and the client at its own name (`current`) is one
// it lists. A name whose identity cannot be read is taken as the one the
// record lists while it is there: an identity that cannot be read must never
// cost the client to go back to.
bool undecidedOnDisk(System& sys, const Layout& l, const std::optional<Record>& r,
                     const std::optional<std::string>& current) {
    if (!r) return false;
    const std::optional<std::string> kept = sys.fileIdentity(l.exeBackupPath);
    if (kept ? !names(r->kept, *kept) : !sys.exists(l.exeBackupPath)) return false;
    return !current || lists(*r, *current);
}

// The decision beside a record that could be neither deleted nor emptied (a
// program held it sharing neither writing nor deleting): the identity of the
// client the update was decided for, on a line of its own. It decides for the
// client at its own name when it names it; when it is there but cannot be
// read, or that client's identity cannot be read, it decides all the same (it
// is only ever written once an update is decided). One that is not whole (a
// run ended while writing it) or that names another client decides nothing:
// the second was left by an update before.
enum class Decision { none, forCurrent, other };

Decision readDecision(System& sys, const Layout& l, const std::optional<std::string>& current) {
    const std::optional<std::string> text = sys.readFile(l.updateDecisionPath, kMaxRecordSize);
    if (!text) return sys.exists(l.updateDecisionPath) ? Decision::forCurrent : Decision::none;
    if (!current) return Decision::forCurrent;
    const bool whole = !text->empty() && text->back() == '\n';
    return whole && names(std::string_view(*text).substr(0, text->size() - 1), *current) ? Decision::forCurrent
                                                                                         : Decision::other;
}

// Written when the record stays as it was after its update was decided: the
// client at its own name is the one decided for. Without its identity nothing
// is written (the next run then keeps the backup, as for a record it cannot
// read). A write that fails leaves a decision that is not whole, or none.
void writeDecision(System& sys, const Layout& l) {
    const std::optional<std::string> current = sys.fileIdentity(l.exePath);
    if (!current) return;
    const std::string text = firstForm(*current) + "\n";
    (void)sys.writeFile(l.updateDecisionPath, text.data(), text.size());
}

// A rename over a client that may refuse to be replaced: one that a process
// still maps is waited for as long as a scanner may hold a client; a read-only
// one is deleted, and the rename made once more.
Error renameOver(System& sys, const std::string& from, const std::string& to) {
    const auto move = [&] { return sys.rename(from, to); };
    Error e = retryWhileHeld(sys, to, move);
    if (e.systemCode() != kAccessDenied || !sys.exists(to) || !sys.refusesReplace(to)) return e;
    (void)sys.remove(to);
    return retryWhileHeld(sys, to, move);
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
    if (start.current) next.undecided += firstForm(*start.current) + "\n";
    if (const std::optional<std::string> staged = sys.fileIdentity(l.exeStagedPath))
        next.undecided += firstForm(*staged) + "\n";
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
    // never let the new client replace a previous one that has no backup. A
    // client that another program still holds (a helper of it, a scanner) is
    // waited for as long as a freshly written one is.
    if (Error e = renameOver(sys, l.exePath, l.exeBackupPath)) {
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
    const Decision decision = readDecision(sys, l, current);
    if (undecidedOnDisk(sys, l, record, current) && decision != Decision::forCurrent) {
        // A decision for another client was left by an update before this one.
        if (decision == Decision::other) (void)sys.remove(l.updateDecisionPath);
        return;
    }
    // A run ended between putting the kept client back and moving its stamp
    // after it: the stamp follows now, before anything takes the backup names.
    if (record && current && names(record->kept, *current) && !sys.exists(l.versionPath))
        (void)renameWhenFree(sys, l.versionBackupPath, l.versionPath);
    // The decision takes the record's place, in one move, and then goes with
    // it: a run ended at any point leaves the record with its decision, or a
    // record that names the client in place as the one kept (decided, as that
    // client is not the backup), never a decision without its record. While
    // the record is still held the two stay as they are.
    if (decision != Decision::none) {
        const Error e = renameWhenFree(sys, l.updateDecisionPath, l.updateRecordPath);
        if (e && !isNotFound(e)) return;
    }
    settleUpdate(sys, l);
}

UpdateStart beginUpdate(System& sys, const Layout& l) {
    UpdateStart start;
    start.current = sys.fileIdentity(l.exePath);
    std::optional<Record> record = readRecord(sys, l);
    if (undecidedOnDisk(sys, l, record, start.current) &&
        readDecision(sys, l, start.current) != Decision::forCurrent) {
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
    if (Error e = renameOver(sys, l.exeBackupPath, l.exePath)) {
        // The new client stays: so does its stamp.
        if (newStamp && sys.exists(l.exePath)) writeStamp(sys, l, *newStamp);
        return e;
    }
    moveStamp(sys, l.versionBackupPath, l.versionPath);
    settleUpdate(sys, l);
    return Error::none();
}

void settleUpdate(System& sys, const Layout& l) {
    const Removal r = retryWhile(
        sys, kBusySchedule, [&] { return sys.remove(l.updateRecordPath); },
        [](Removal r) { return r == Removal::busy; });
    if (r == Removal::removed) {
        // A decision left beside it (its own move over the record failed)
        // goes after it.
        (void)sys.remove(l.updateDecisionPath);
        return;
    }
    if (r == Removal::absent) return;
    // Emptied where its holder lets it be written: an empty record describes
    // no update. A holder that shares neither writing nor deleting leaves it as
    // it was, and it would describe this update as undecided once the holder
    // lets go: the decision beside it says otherwise.
    sys.truncate(l.updateRecordPath);
    const std::optional<std::string> left = sys.readFile(l.updateRecordPath, kMaxRecordSize);
    if (left ? !left->empty() : sys.exists(l.updateRecordPath)) writeDecision(sys, l);
}

}  // namespace quev
