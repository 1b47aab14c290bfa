#include "backup.h"

#include <optional>
#include <string>
#include <vector>

#include "retry.h"

namespace quev {

namespace {

bool isNotFound(const Error& e) { return e.systemCode() == kFileNotFound || e.systemCode() == kPathNotFound; }

// A stamp is a few bytes; a larger file is none.
constexpr size_t kMaxStampSize = 64 * 1024;
// The record holds a few identities.
constexpr size_t kMaxRecordSize = 4096;

struct Record {
    std::string kept;
    std::vector<std::string> undecided;
};

// The record of an update that keeps `kept` and puts `staged` in place.
Record recordFor(const std::string& kept, const std::optional<std::string>& staged) {
    Record r{kept, {}};
    if (staged) r.undecided.push_back(*staged);
    return r;
}

std::optional<Record> readRecord(System& sys, const Layout& l) {
    const std::optional<std::string> text = sys.readFile(l.updateMarkerPath, kMaxRecordSize);
    if (!text) return std::nullopt;
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text->size()) {
        size_t end = text->find('\n', from);
        if (end == std::string::npos) end = text->size();
        if (end > from) lines.push_back(text->substr(from, end - from));
        from = end + 1;
    }
    if (lines.empty()) return std::nullopt;
    return Record{lines.front(), std::vector<std::string>(lines.begin() + 1, lines.end())};
}

// Written beside the record and moved over it, so a run ended at any point
// finds either the last record or the whole new one.
void writeRecord(System& sys, const Layout& l, const Record& r) {
    std::string text = r.kept + "\n";
    for (const std::string& id : r.undecided) text += id + "\n";
    sys.remove(l.updateMarkerStagedPath);
    if (sys.writeFile(l.updateMarkerStagedPath, text.data(), text.size()) ||
        retryWhileBusy(sys, [&] { return sys.rename(l.updateMarkerStagedPath, l.updateMarkerPath); }))
        sys.remove(l.updateMarkerStagedPath);
}

bool isUndecided(System& sys, const Layout& l, const std::optional<Record>& r,
                 const std::optional<std::string>& current) {
    if (!r || sys.fileIdentity(l.exeBackupPath) != r->kept) return false;
    if (!current) return true;
    for (const std::string& id : r->undecided)
        if (id == *current) return true;
    return false;
}

Error renameWhenFree(System& sys, const std::string& from, const std::string& to) {
    return retryWhileBusy(sys, [&] { return sys.rename(from, to); });
}

// A rename over a client that may refuse to be replaced: one that a process
// still maps is waited for (as `wait` says); a read-only one is deleted, and
// the rename made once more.
Error renameOver(System& sys, const std::string& from, const std::string& to, HeldWait wait) {
    const auto move = [&] { return sys.rename(from, to); };
    Error e = retryWhileHeld(sys, to, move, wait);
    if (e.systemCode() != kAccessDenied || !sys.exists(to) || !sys.refusesReplace(to)) return e;
    sys.remove(to);
    return retryWhileHeld(sys, to, move, wait);
}

}  // namespace

Error keepPrevious(System& sys, const Layout& l) {
    const std::optional<Record> record = readRecord(sys, l);
    const std::optional<std::string> current = sys.fileIdentity(l.exePath);
    const std::optional<std::string> staged = sys.fileIdentity(l.exeStagedPath);
    if (isUndecided(sys, l, record, current)) {
        // The kept client stays the one to go back to. A run ended between
        // moving it aside and moving its stamp after it left that stamp behind.
        if (!current && sys.exists(l.versionPath) && !sys.exists(l.versionBackupPath))
            (void)renameWhenFree(sys, l.versionPath, l.versionBackupPath);
        Record next{record->kept, {}};
        if (current) next.undecided.push_back(*current);
        if (staged) next.undecided.push_back(*staged);
        writeRecord(sys, l, next);
        return Error::none();
    }

    // One generation: the last update's backups go first.
    sys.remove(l.exeBackupPath);
    sys.remove(l.versionBackupPath);
    // The record comes before the move, so a run ended once the client is
    // aside still knows it for the client to go back to.
    if (current) writeRecord(sys, l, recordFor(*current, staged));
    // The rename's own answer says whether there was a client: only "not found"
    // means none. A second question (a status query that may fail too) must
    // never let the new client replace a previous one that has no backup.
    if (Error e = renameOver(sys, l.exePath, l.exeBackupPath, HeldWait::busy)) {
        settleUpdate(sys, l);
        return isNotFound(e) ? Error::none() : e;
    }
    if (!current) {
        if (const std::optional<std::string> kept = sys.fileIdentity(l.exeBackupPath))
            writeRecord(sys, l, recordFor(*kept, staged));
    }
    if (sys.exists(l.versionPath)) (void)renameWhenFree(sys, l.versionPath, l.versionBackupPath);
    return Error::none();
}

void discardLeftOvers(System& sys, const Layout& l) {
    if (sys.exists(l.updateMarkerStagedPath)) sys.remove(l.updateMarkerStagedPath);
    if (sys.exists(l.updateMarkerPath) && !isUndecided(sys, l, readRecord(sys, l), sys.fileIdentity(l.exePath)))
        settleUpdate(sys, l);
}

bool hasPrevious(System& sys, const Layout& l) { return sys.exists(l.exeBackupPath); }

Error placeClient(System& sys, const Layout& l, std::string_view stamp) {
    const std::optional<std::string> before = sys.readFile(l.versionPath, kMaxStampSize);
    if (before) sys.remove(l.versionPath);
    if (Error e = retryWhileHeld(sys, l.exePath, [&] { return sys.replaceFile(l.exeStagedPath, l.exePath); })) {
        if (before) (void)sys.writeFile(l.versionPath, before->data(), before->size());
        return e;
    }
    (void)sys.writeFile(l.versionPath, stamp.data(), stamp.size());
    return Error::none();
}

Error restorePrevious(System& sys, const Layout& l) {
    sys.remove(l.versionPath);
    if (Error e = renameOver(sys, l.exeBackupPath, l.exePath, HeldWait::scanned)) return e;
    if (sys.exists(l.versionBackupPath)) (void)renameWhenFree(sys, l.versionBackupPath, l.versionPath);
    return Error::none();
}

void settleUpdate(System& sys, const Layout& l) { sys.remove(l.updateMarkerPath); }

}  // namespace quev
