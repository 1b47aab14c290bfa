#pragma once
// The hand-over: the updater's two steps from a downloaded installer to the
// installer running, and the version stamp an installer file carries.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quev_checks.h"
#include "quev_common.h"

namespace quev::client {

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
// download() (quev_download.h) fetches the installer of a release.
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

// The version stamp an installer file carries, from its payload header (after the
// program's last section, docs/payload.md): read through `readAt(offset, count)`,
// which gives up to `count` bytes from `offset` (fewer at the end of the file),
// nothing when the read fails. Nothing for a file without a readable header, a
// stamp longer than kMaxStamp bytes, or one whose digest (header version 2) does
// not match.
inline constexpr std::size_t kMaxStamp = 4096;
std::optional<std::string> installerStamp(
    const std::function<std::optional<std::string>(std::uint64_t offset, std::size_t count)>& readAt);
}  // namespace detail

}  // namespace quev::client
