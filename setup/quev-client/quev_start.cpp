// The start's confirmation and its report of the last hand-over (quev_start.h).
// The record's text and what a start makes of it are portable; the file work is
// Win32.
#include "quev_start.h"

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "quev_win.h"
#endif

namespace quev::client {

std::string StartReport::lastUpdateText() const {
    switch (lastUpdate) {
        case LastUpdate::updated:
            return "updated to " + lastUpdateVersion;
        case LastUpdate::rolledBack:
            return "rolled back from " + lastUpdateVersion;
        case LastUpdate::failed:
            return "the update to " + lastUpdateVersion + " failed";
        case LastUpdate::nothingPending:
            break;
    }
    return "nothing pending";
}

namespace detail {

namespace {

// The value of `digits` decimal digits at `at`, nothing when one is not a digit.
std::optional<std::uint64_t> decimalAt(std::string_view s, std::size_t at, std::size_t digits) {
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(s[i] - '0');
    }
    return v;
}

// A record field: "<name> <size> <bytes>\n" at the front of `text`, consumed.
std::optional<std::string> takeField(std::string_view& text, std::string_view name) {
    if (text.substr(0, name.size() + 1) != std::string(name) + " ") return std::nullopt;
    text.remove_prefix(name.size() + 1);
    std::size_t digits = 0;
    while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits >= text.size() || text[digits] != ' ') return std::nullopt;
    const std::size_t size = std::size_t(*decimalAt(text, 0, digits));
    text.remove_prefix(digits + 1);
    if (text.size() < size + 1 || text[size] != '\n') return std::nullopt;
    std::string value(text.substr(0, size));
    text.remove_prefix(size + 1);
    return value;
}

constexpr std::string_view kRecordFirstLine = "quev-client last-update 1\n";

}  // namespace

std::string formatRecord(const HandOverRecord& r) {
    return std::string(kRecordFirstLine) + "to " + std::to_string(r.to.size()) + " " + r.to + "\nfrom " +
           std::to_string(r.from.size()) + " " + r.from + "\nstate " + (r.reported ? "reported" : "handed-over") +
           "\n";
}

std::optional<HandOverRecord> parseRecord(std::string_view text) {
    if (text.substr(0, kRecordFirstLine.size()) != kRecordFirstLine) return std::nullopt;
    text.remove_prefix(kRecordFirstLine.size());
    HandOverRecord r;
    std::optional<std::string> to = takeField(text, "to");
    if (!to) return std::nullopt;
    std::optional<std::string> from = takeField(text, "from");
    if (!from) return std::nullopt;
    if (text == "state reported\n") r.reported = true;
    else if (text != "state handed-over\n") return std::nullopt;
    if (to->empty()) return std::nullopt;
    r.to = std::move(*to);
    r.from = std::move(*from);
    return r;
}

RecordDecision decide(const HandOverRecord& record, std::string_view runningVersion,
                      const std::optional<FailedUpdate>& note) {
    RecordDecision d;
    if (runningVersion == record.to) {
        if (!record.reported) {
            d.outcome = LastUpdate::updated;
            d.keep = record;
            d.keep->reported = true;
        }
    } else if (runningVersion == record.from) {
        d.outcome = LastUpdate::rolledBack;
        if (note && note->stamp == record.to) {
            d.outcome = LastUpdate::failed;
            d.error = note->text;
        }
    }
    return d;
}

}  // namespace detail

#ifdef _WIN32

// The library's Windows helpers (quev_win.h), in every function below.
using namespace win;

namespace {

std::wstring recordPath(const std::wstring& localAppData) {
    return clientFolder(localAppData) + L"\\" + widen(kLastUpdateFile);
}

std::wstring failedUpdatePath(const std::wstring& localAppData) {
    return installFolder(localAppData) + L"\\" + widen(quev::kFailedUpdateFile);
}

// Puts the record at the path whole: written beside it and flushed, then renamed
// over it; with `replace` false only where there is none (a newer one stays).
bool putRecord(const std::wstring& path, const detail::HandOverRecord& record, bool replace) {
    const std::wstring temp = path + uniqueSuffix() + L".new";
    if (writeWhole(temp, detail::formatRecord(record), true) == 0 &&
        MoveFileExW(temp.c_str(), path.c_str(), (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH))
        return true;
    DeleteFileW(temp.c_str());
    return false;
}

// The last hand-over's outcome for a start of `version`, into the report. The
// record is taken by renaming it, so of several starts at once one reports it; it is
// then put back as decided (marked reported) or removed.
void takeLastUpdate(const std::wstring& localAppData, const std::string& version, StartReport& report) {
    const std::wstring path = recordPath(localAppData);
    const std::wstring taken = path + uniqueSuffix() + L".taken";
    if (!MoveFileExW(path.c_str(), taken.c_str(), 0)) return;
    const std::optional<std::string> text = readWhole(taken, 64 * 1024);
    if (const std::optional<detail::HandOverRecord> record = text ? detail::parseRecord(*text) : std::nullopt) {
        const std::optional<std::string> noteText = readWhole(failedUpdatePath(localAppData), 64 * 1024);
        const detail::RecordDecision d =
            detail::decide(*record, version, noteText ? quev::parseFailedUpdate(*noteText) : std::nullopt);
        if (d.keep) putRecord(path, *d.keep, false);
        report.lastUpdate = d.outcome;
        report.lastUpdateError = d.error;
        if (d.outcome != LastUpdate::nothingPending) {
            report.lastUpdateVersion = record->to;
            report.lastUpdateFrom = record->from;
        }
    }
    DeleteFileW(taken.c_str());
}

}  // namespace

namespace detail {

bool putHandOverRecord(const std::wstring& localAppData, const HandOverRecord& record) {
    makeFolders(clientFolder(localAppData));
    return putRecord(recordPath(localAppData), record, true);
}

void removeHandOverRecord(const std::wstring& localAppData) { DeleteFileW(recordPath(localAppData).c_str()); }

void removeFailedUpdateNote(const std::wstring& localAppData) {
    DeleteFileW(failedUpdatePath(localAppData).c_str());
}

}  // namespace detail

namespace detail {

StartReport confirmStartReport(void (*pause)(unsigned ms)) {
    StartReport report;
    const std::wstring localAppData = envValue(L"LOCALAPPDATA");
    if (localAppData.empty()) {
        report.version = std::string(kFallbackVersion);
        report.systemError = ERROR_ENVVAR_NOT_FOUND;
        report.error = "no LOCALAPPDATA in this process's environment: update-health.txt was not written";
        return report;
    }
    const std::wstring folder = installFolder(localAppData);
    report.version = runningVersion(localAppData);
    makeFolders(folder);
    const std::wstring health = folder + L"\\" + widen(kHealthFile);
    DWORD failure = writeWhole(health, report.version);
    for (int tries = 1; tries < kHealthWriteTries && isBusy(failure); ++tries) {
        pause(kHealthWriteRetryMs);
        failure = writeWhole(health, report.version);
    }
    report.written = failure == 0;
    if (!report.written) {
        report.systemError = failure;
        report.error = "cannot write " + narrow(health) + ": " + systemText(failure);
        if (isBusy(failure))
            report.error += ", still after " + std::to_string(kHealthWriteTries) + " tries " +
                            std::to_string(kHealthWriteRetryMs) + " ms apart";
    }
    takeLastUpdate(localAppData, report.version, report);
    return report;
}

}  // namespace detail

StartReport confirmStartReport() {
    return detail::confirmStartReport([](unsigned ms) { Sleep(ms); });
}

std::string confirmStart() { return confirmStartReport().version; }

#endif  // _WIN32

}  // namespace quev::client
