#pragma once
// The start: the confirmation every client makes at its start, before any window,
// and the report of what became of its last hand-over.
#include <optional>
#include <string>
#include <string_view>

#include "failedupdate.h"
#include "quev_common.h"

namespace quev::client {

using quev::FailedUpdate;

// How often confirmStart tries to write update-health.txt while another program
// holds it (a scanner that has just seen it), and how long it waits between tries:
// the library's own bound, as many tries as the installer makes on a busy file.
inline constexpr int kHealthWriteTries = 10;
inline constexpr unsigned kHealthWriteRetryMs = 500;

// Confirms this start to the installer and returns the version to show.
// Call it first in the program, before any window is created: the installer reads
// the confirmation once a second from its first second on and gives up after the
// poll count (kPollAttempts, verify.h). It reads
// <LOCALAPPDATA of this process>\MireloCloud\Quev\version.txt (never the folder
// the client's image lies in) as UTF-8, trims white space at both ends, takes
// "0.1.0" when the file is missing, unreadable or empty, creates the folder if
// needed and writes that text, without a byte-order mark or line break, as the
// whole of update-health.txt. Once per start; the file is never deleted. A
// process without LOCALAPPDATA writes nothing and runs as "0.1.0". It is
// confirmStartReport().version: it also takes the last update's outcome, once.
std::string confirmStart();

// What the last hand-over of this client came to, as the next start sees it.
enum class LastUpdate {
    nothingPending,  // no hand-over since the last report (or its record is missing or damaged)
    updated,         // this start runs the version handed over to
    // This start runs the version the hand-over came from: the update did not stay
    // (most often the new client did not confirm its start and was rolled back).
    rolledBack,
    // This start runs the version the hand-over came from because the installer
    // failed before the new client ran (the client held by another program, a
    // full disk, the new client not started): nothing was said against the
    // release, and the update may be tried again later. lastUpdateError gives
    // the installer's failure text.
    failed,
};

// What confirmStartReport did.
struct StartReport {
    std::string version;  // as confirmStart returns it
    // update-health.txt was written whole; otherwise the installer will not see this
    // start confirmed and, in an update, puts the previous client back.
    bool written = false;
    unsigned long systemError = 0;  // the Windows error code when it was not (0: none known)
    std::string error;              // what failed, naming the file; empty when written
    // The last hand-over's outcome, reported by one start only: "updated to X",
    // "rolled back from X" (X is lastUpdateVersion) or nothing pending.
    LastUpdate lastUpdate = LastUpdate::nothingPending;
    std::string lastUpdateVersion;  // the version handed over to
    std::string lastUpdateFrom;     // the version it was handed over from
    std::string lastUpdateError;    // with `failed`: the installer's failure text, as its dialog showed it
    bool ok() const { return written; }
    // "updated to X", "rolled back from X", "the update to X failed" or "nothing pending".
    std::string lastUpdateText() const;
};

// confirmStart, saying whether the confirmation was written, and the last update's
// outcome. A busy update-health.txt (ERROR_SHARING_VIOLATION or
// ERROR_LOCK_VIOLATION) is tried again, kHealthWriteTries tries kHealthWriteRetryMs
// apart (the installer polls far longer); any other failure is the answer at once.
// The outcome comes from <LOCALAPPDATA>\MireloCloud\QuevClient\last-update.txt,
// which the hand-over writes (see HandOver::commit): it is reported once, by the
// first start that sees it, and a missing or damaged record reads as nothing pending.
// A start of the version the hand-over came from reports `failed` when the
// installer left its note of a failure before the new client ran
// (update-failed.txt in the install folder, failedupdate.h) for the stamp handed
// over to, and `rolledBack` otherwise.
[[nodiscard]] StartReport confirmStartReport();

namespace detail {
// The record of the last hand-over (last-update.txt).
struct HandOverRecord {
    std::string to;         // the installer's stamp
    std::string from;       // the version the handing client ran as
    bool reported = false;  // a start of `to` has reported "updated"
    bool operator==(const HandOverRecord& o) const {
        return to == o.to && from == o.from && reported == o.reported;
    }
};
std::string formatRecord(const HandOverRecord& record);
// Nothing for a text that is not exactly what formatRecord writes.
std::optional<HandOverRecord> parseRecord(std::string_view text);

// What a start that runs as `runningVersion` makes of the record and of the
// installer's note of a failed update (nothing: none, or none that can be read):
// the outcome it reports, and the record to keep (nothing: the record is removed).
// A start of the version handed over to reports "updated" once (a later start of it
// removes the record); a start of the version it came from reports "failed" when
// the note names the stamp handed over to, else "rolled back", also after an
// "updated" (a client that confirmed too late is put back); any other version has
// replaced both since, and nothing is pending.
struct RecordDecision {
    LastUpdate outcome = LastUpdate::nothingPending;
    std::optional<HandOverRecord> keep;
    std::string error;  // with `failed`: the note's text
};
RecordDecision decide(const HandOverRecord& record, std::string_view runningVersion,
                      const std::optional<FailedUpdate>& note = std::nullopt);

#ifdef _WIN32
// Puts the record at <localAppData>\MireloCloud\QuevClient\last-update.txt whole:
// written beside it and flushed, then renamed over it. The hand-over's commit
// writes it; false when it could not be put there.
bool putHandOverRecord(const std::wstring& localAppData, const HandOverRecord& record);
// Removes that record (a commit whose installer did not start).
void removeHandOverRecord(const std::wstring& localAppData);
// Removes the installer's note of a failed update (update-failed.txt), before a
// hand-over: a note left then belongs to that hand-over's installer.
void removeFailedUpdateNote(const std::wstring& localAppData);
// confirmStartReport with the pause between two tries of the health write given
// (confirmStartReport's is Sleep): tests count the tries there.
StartReport confirmStartReport(void (*pause)(unsigned ms));
#endif
}  // namespace detail

}  // namespace quev::client
