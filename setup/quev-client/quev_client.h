#pragma once
// The client's side of the installer: the start confirmation every client makes
// and the hand-over of its updater to a newer installer. C++17, the standard
// library and Win32 only; add quev_client.cpp and sha256.cpp to the client's build,
// with sha256.h, whitespace.h and sysmessage.h beside them (link wintrust and
// crypt32 on Windows; MSVC links them by itself). Text is UTF-8
// throughout; every call that takes a path also takes it as a std::wstring (a
// std::filesystem::path passes as one).
//
//   int WINAPI wWinMain(...) {
//       const quev::client::StartReport start = quev::client::confirmStartReport();  // first, before any window
//       if (!start.written) log(start.error);   // the installer will roll this start back
//       if (start.lastUpdate == quev::client::LastUpdate::rolledBack) skipRelease(start.lastUpdateVersion);
//       ...
//       // the updater, once the new installer and its .sha256 text are downloaded:
//       quev::client::UpdateChecks checks;
//       checks.signature = true;                 // release builds: the signature too,
//       checks.signerSha256 = kReleaseCertificateSha256;  // and the signer pinned
//       quev::client::HandOver handOver = quev::client::prepareUpdate(path, sha256Text, checks);
//       if (!handOver.ready()) { show(handOver.error()); return; }  // nothing was started
//       saveEverything();                        // the installer waits, suspended
//       if (handOver.commit().ok()) ExitProcess(0);   // at once: the installer stops this client
//   }
//
// Exceptions: only std::bad_alloc, when memory runs out; every failure is a value
// (Outcome, StartReport, HandOver::error). Threads: the text helpers are safe from
// any thread. confirmStart and confirmStartReport are made once per start, from
// one thread. prepareUpdate and startUpdate may be called from any thread: one
// process hands over once, and a second call, also a concurrent one, is refused.
// A HandOver object is used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quev::client {

// The two folder names below LOCALAPPDATA that the installer and the client share.
inline constexpr std::string_view kInstallFolder = "MireloCloud\\Quev";
inline constexpr std::string_view kVersionFile = "version.txt";
inline constexpr std::string_view kHealthFile = "update-health.txt";
// The version a client runs as when the install folder has no usable version.txt.
inline constexpr std::string_view kFallbackVersion = "0.1.0";
// The library's own folder below LOCALAPPDATA, beside the install folder and not in
// it (the install folder's contents are the installer's), and the record of the
// last hand-over in it.
inline constexpr std::string_view kClientFolder = "MireloCloud\\QuevClient";
inline constexpr std::string_view kLastUpdateFile = "last-update.txt";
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
    rolledBack,      // this start runs the version the hand-over came from: the update did not stay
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
    bool ok() const { return written; }
    // "updated to X", "rolled back from X" or "nothing pending".
    std::string lastUpdateText() const;
};

// confirmStart, saying whether the confirmation was written, and the last update's
// outcome. A busy update-health.txt (ERROR_SHARING_VIOLATION or
// ERROR_LOCK_VIOLATION) is tried again, kHealthWriteTries tries kHealthWriteRetryMs
// apart (the installer polls far longer); any other failure is the answer at once.
// The outcome comes from <LOCALAPPDATA>\MireloCloud\QuevClient\last-update.txt,
// which the hand-over writes (see HandOver::commit): it is reported once, by the
// first start that sees it, and a missing or damaged record reads as nothing pending.
[[nodiscard]] StartReport confirmStartReport();

// What confirmStart would write for version.txt's content (nothing: missing or
// unreadable): the content trimmed, or "0.1.0" when that leaves nothing.
std::string versionFrom(const std::optional<std::string>& versionFileContent);

// The text without the Unicode White_Space characters at both ends (the
// byte-order mark U+FEFF is not white space and stays): the installer's own trim
// (whitespace.h), which it applies to update-health.txt before it compares.
std::string_view trimWhiteSpace(std::string_view text);

// One line of sha256sum's output: "<64 hex digits>  <file name>" (text mode) or
// "<64 hex digits> *<file name>" (binary mode).
struct ChecksumEntry {
    std::string digest;  // 64 lower-case hex digits
    std::string fileName;
};

// The entries of a .sha256 text as sha256sum writes it: one line per file, each
// ending in "\n" (or "\r\n"; the last one may end the text without it); empty
// lines are skipped, a line that starts with "\" (a name sha256sum escaped) has
// its "\\" and "\n" unescaped. Nothing, with `error` set, for a text with a line
// that is not such an entry, or with no entry at all; a text behind a byte-order
// mark, or in UTF-16 (as PowerShell 5.1's ">" saves it), is refused by that name.
std::optional<std::vector<ChecksumEntry>> parseSha256Sum(std::string_view text, std::string& error);

// The digest a .sha256 text gives for the file: its only entry, whatever name it
// names (a download is often saved under another name), or among several the one
// of this file name (compared without regard to ASCII case, as Windows compares
// names). Nothing, with `error` set, when the text gives none.
std::optional<std::string> expectedDigest(std::string_view sha256Text, std::string_view fileName,
                                          std::string& error);
std::optional<std::string> expectedDigest(std::string_view sha256Text, const std::wstring& fileName,
                                          std::string& error);

// What startUpdate checks besides the checksum. The .sha256 text usually comes
// from the same server as the installer, so it tells a damaged download, not a
// changed one: release builds ask for the signature too (and pin the signer).
//
// The signature: WinVerifyTrust with Windows' Authenticode policy
// (WINTRUST_ACTION_GENERIC_VERIFY_V2) on the held file. The file's bytes must
// match its signature, and the signing certificate must be valid for code
// signing and chain to a root this machine trusts, as that policy decides
// (validity period, a time stamp, the machine's policy settings). Revocation is
// checked for every certificate of the chain but the root
// (WTD_REVOKE_WHOLECHAIN, WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) against what
// Windows has cached alone (WTD_CACHE_ONLY_URL_RETRIEVAL: revocation lists and
// OCSP answers it fetched before), never over the network, so the check never
// waits on a server: a certificate the cache shows revoked is refused; one of
// which the cache knows nothing is taken as it would be without a revocation
// check.
//
// The signer: the signature alone lets any certificate that a trusted
// authority issued pass. The release's own certificate is pinned exactly by its
// SHA-256 thumbprint (one certificate and no other), or by its subject and
// issuer names together (every certificate of that subject from an authority
// of that name). Every pin given must match, and a pin has the signature
// checked whether or not `signature` is set.
struct UpdateChecks {
    // The Authenticode signature, as above.
    bool signature = false;
    // The older, weaker pin, kept as it was: with `signature`, the signing
    // certificate's simple display name (its common name, as the file's
    // properties show it) must be this text exactly. Any certificate issued
    // under that name by any trusted authority passes, whoever holds it: use
    // signerSha256 or the two names below instead.
    std::string signerSubject;
    // The SHA-256 thumbprint of the signing certificate (the SHA-256 of its DER
    // encoding): 64 hex digits in either case, blanks and colons between them
    // ignored (as PowerShell's GetCertHashString("SHA256") or `openssl x509
    // -fingerprint -sha256` print it).
    std::string signerSha256;
    // The signing certificate's subject and its issuer's name, both given or
    // neither, each compared whole and byte for byte (case counts) with the
    // name as Windows writes it: the most specific part first, ", " between the
    // parts, a value with a comma, quote or other special character in double
    // quotes (CertNameToStr, X.500 form, reversed: the Subject and Issuer that
    // PowerShell shows of the certificate), for example
    // `CN=Mirelo Ltd, O="Mirelo Ltd, Shanghai", C=CN`.
    std::string signerSubjectDn;
    std::string signerIssuerDn;
};

struct [[nodiscard]] Outcome {
    std::string error;  // empty: done
    bool ok() const { return error.empty(); }
};

// An installer checked and started suspended, waiting for the client to commit.
// Made by prepareUpdate. The downloaded file is held from the checks on (others
// may only read it): until commit or abandon by this object, then for the whole
// run of the installer by a handle of the installer's own process, which the
// installer does not know of; so nobody can write, replace, rename or delete it
// until the installer has exited. Destroyed without commit, it abandons.
class [[nodiscard]] HandOver {
public:
    HandOver() = default;  // nothing prepared
    HandOver(HandOver&& other) noexcept;
    HandOver& operator=(HandOver&& other) noexcept;  // abandons what this one held
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    ~HandOver();

    // An installer waits for commit().
    bool ready() const { return process_ != nullptr; }
    // Why prepareUpdate prepared nothing (empty when ready, or after commit/abandon).
    const std::string& error() const { return error_; }
    // The version stamp the installer carries (its payload header); empty when the
    // file holds none that can be read (the installer then refuses itself).
    const std::string& version() const { return version_; }
    // The installer's process id while ready and after commit; 0 otherwise.
    unsigned long processId() const { return processId_; }

    // Records the hand-over (the installer's stamp and the version this client runs
    // as, for the next start's report) and lets the installer run. Afterwards the
    // caller ends its own process with exit status 0 at once: the installer ends
    // every running client by force (taskkill /F) before it replaces the image, a
    // second or two after this call. A failure leaves nothing running.
    Outcome commit();
    // Ends the suspended installer; nothing was changed and nothing is recorded.
    // Another hand-over may be prepared afterwards.
    void abandon();

private:
    friend struct HandOverAccess;
    void* process_ = nullptr;  // the installer's process, thread and the held file (Windows handles)
    void* thread_ = nullptr;
    void* file_ = nullptr;
    unsigned long processId_ = 0;
    std::string error_, version_, what_;
};

// Step one of the updater's hand-over: opens the downloaded installer and holds it
// (see HandOver); checks its SHA-256 against the release's .sha256 text, and, as
// `checks` asks, its signature and signer; then creates its process with the
// single argument "--update", suspended, without a console window
// (CREATE_NO_WINDOW), and out of the caller's job where the job allows that
// (CREATE_BREAKAWAY_FROM_JOB; a job that does not is kept, and then ends the
// installer when it closes). Any failure starts nothing and says which check
// failed and for which file (error()). One process hands over once: while a
// hand-over is ready, or after one was committed, this is refused.
// Downloading the installer and its .sha256 text is the caller's part.
HandOver prepareUpdate(const std::string& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks = {});
HandOver prepareUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks = {});

// prepareUpdate and commit in one: for a client with nothing to save. On success
// the caller ends its own process with exit status 0 at once.
Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256,
                    const UpdateChecks& checks = {});
Outcome startUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                    const UpdateChecks& checks = {});

namespace detail {
// startUpdate and prepareUpdate with a call made after every check passed and
// before the process is created, while the file is held (tests try to swap it there).
Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks,
                    void (*afterChecks)(void* context), void* context);
HandOver prepareUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks, void (*afterChecks)(void* context), void* context);

// The text as UTF-8: UTF-16 where wchar_t has 16 bits (Windows), UTF-32 elsewhere;
// an unpaired surrogate or a value beyond U+10FFFF becomes U+FFFD.
std::string utf8(std::wstring_view text);
// True for well-formed UTF-8 (no overlong form, no surrogate, nothing beyond U+10FFFF).
bool isUtf8(std::string_view text);

// The version stamp an installer file carries, from its payload header (after the
// program's last section, docs/payload.md): read through `readAt(offset, count)`,
// which gives up to `count` bytes from `offset` (fewer at the end of the file),
// nothing when the read fails. Nothing for a file without a readable header, a
// stamp longer than kMaxStamp bytes, or one whose digest (header version 2) does
// not match.
inline constexpr std::size_t kMaxStamp = 4096;
std::optional<std::string> installerStamp(
    const std::function<std::optional<std::string>(std::uint64_t offset, std::size_t count)>& readAt);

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

// What a start that runs as `runningVersion` makes of the record: the outcome it
// reports, and the record to keep (nothing: the record is removed). A start of the
// version handed over to reports "updated" once (a later start of it removes the
// record); a start of the version it came from reports "rolled back", also after an
// "updated" (a client that confirmed too late is put back); any other version has
// replaced both since, and nothing is pending.
struct RecordDecision {
    LastUpdate outcome = LastUpdate::nothingPending;
    std::optional<HandOverRecord> keep;
};
RecordDecision decide(const HandOverRecord& record, std::string_view runningVersion);
}  // namespace detail

}  // namespace quev::client
