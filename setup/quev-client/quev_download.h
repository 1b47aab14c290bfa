#pragma once
// Fetching a release: download() takes the Release the feed's check offers and
// brings its installer into the library's own folder, over HTTPS with Windows'
// own WinHTTP, resumable, through the user's proxy, across mirrors, with bounded
// tries; nextCheckTime() says when to look for a release again. The texts of
// HTTP (URLs, Retry-After, Content-Range), the back-off and the schedule are
// portable (natively tested); the download itself is Win32.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quev_common.h"
#include "quev_feed.h"

namespace quev::client {

// The folder below the library's own (kClientFolder) that downloads go to.
inline constexpr std::string_view kDownloadFolder = "downloads";

// What a download is doing, for its progress.
enum class DownloadStep {
    connecting,  // a request to `url` is on its way (proxy, connection, TLS, the answer's headers)
    receiving,   // bytes are coming in
    waiting,     // a pause before the next try (`wait`)
    verifying,   // the whole file is there; its size and SHA-256 are checked
};

struct DownloadProgress {
    std::uint64_t done = 0;   // bytes of the release in the partial file
    std::uint64_t total = 0;  // the release's size
    DownloadStep step = DownloadStep::connecting;
    std::string url;                    // the place being asked
    std::chrono::milliseconds wait{0};  // waiting: how long the pause lasts
};

struct DownloadOptions {
    // Plain http:// places too (an intranet, a test); by default only https://.
    // A redirect never goes from https to http, whatever this says.
    bool allowPlainHttp = false;
    // Redirects followed from one place, each to HTTPS (see allowPlainHttp).
    int maxRedirects = 5;
    // Tries of each place in a row that bring no new byte; then the next place.
    int triesPerPlace = 4;
    // The time to get a connection and the answer's headers; the longest time
    // without a byte while receiving; the longest the whole download may take,
    // pauses included. Each ends what it bounds.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds totalTimeout{std::chrono::hours(2)};
    // The pause before the second try of a place, doubled for each further try up
    // to maxRetryDelay; each pause is drawn at random between zero and that
    // ("full jitter"), so that clients that failed together do not come back
    // together.
    std::chrono::milliseconds firstRetryDelay{std::chrono::seconds(2)};
    std::chrono::milliseconds maxRetryDelay{std::chrono::minutes(2)};
    // A server's Retry-After is obeyed up to this long; a longer one ends the tries
    // of that place (Download::retryAfter gives it to the next check).
    std::chrono::milliseconds maxRetryAfter{std::chrono::minutes(10)};
    // Set to true from any thread to stop: the download ends soon after with
    // Download::cancelled, keeping what it has for the next one.
    const std::atomic<bool>* cancel = nullptr;
    // Told what the download does, on the downloading thread (keep it short).
    std::function<void(const DownloadProgress&)> progress;

    // For tests: the pause between tries (by default a wait that ends early on
    // cancel) and the random numbers of the jitter (by default the system's).
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::uint64_t()> random;
};

struct [[nodiscard]] Download {
    // The installer, its size and SHA-256 the release's, ready for prepareUpdate;
    // empty on a failure.
    std::wstring file;
    // Empty: done. Otherwise what failed, for the user: each place and what it did.
    std::string error;
    bool cancelled = false;
    // Bytes this call took from the network (a partial kept from before not counted).
    std::uint64_t received = 0;
    // A server asked not to be asked again for this many seconds (longer than
    // maxRetryAfter); 0: none. For nextCheckTime's notBefore.
    std::int64_t retryAfter = 0;
    bool ok() const { return error.empty(); }
};

// Downloads the release's installer into the folder "downloads" of
// %LOCALAPPDATA%\MireloCloud\QuevClient (the library's own folder, made private
// to the user; never through a link). The bytes go into "<sha256>.partial", never more than the release's
// size whatever a server sends; once the size and SHA-256 are the release's,
// the file is flushed and renamed to the release's file name. A download cut
// off, or a client restarted, goes on from what the partial holds (Range, with
// If-Range on the server's validator); a server that ignores ranges sends the
// whole file again. The release's urls are tried in order, each up to
// triesPerPlace times, through the user's proxy settings (automatic detection,
// a configuration script or a fixed proxy, as Windows' own programs take them).
// Older downloads and partials in the folder are removed. A file already there
// with the release's size and SHA-256 is taken as it is. Never throws but
// std::bad_alloc; called from one thread, cancelled from any.
Download download(const Release& release, const DownloadOptions& options = {});

// When to look for a release again.
struct CheckSchedule {
    std::int64_t interval = 24 * 3600;     // seconds between checks that went well
    std::int64_t floor = 3600;             // never sooner than this after a check
    std::int64_t longest = 7 * 24 * 3600;  // the interval after failures grows up to this
};

// The time of the next check, in seconds since 1970 (UTC), for a check made at
// `now`: the interval, doubled for each failed check in a row before it (up to
// `longest`), plus a random delay of up to a fifth of that (so that installs do
// not arrive together), never sooner than `floor` after `now`, and not before
// `notBefore` (a Retry-After the feed or a server gave, as a time) unless that
// is more than `longest` away. The client calls it and keeps the time; the
// library starts no timer or thread for it.
std::int64_t nextCheckTime(std::int64_t now, int failuresInARow, std::int64_t notBefore = 0,
                           const CheckSchedule& schedule = {});

namespace detail {

// nextCheckTime with its random number given.
std::int64_t nextCheckTime(std::int64_t now, int failuresInARow, std::int64_t notBefore,
                           const CheckSchedule& schedule, std::uint64_t random);

// The pause before try number `retry` + 1 of a place (retry 1: before the second
// try): a random time from 0 to min(maxDelay, firstDelay * 2^(retry - 1)), whole
// milliseconds.
std::chrono::milliseconds retryDelay(int retry, std::chrono::milliseconds firstDelay,
                                     std::chrono::milliseconds maxDelay, std::uint64_t random);

// An absolute http or https URL, as the download asks for it.
struct Url {
    bool https = false;
    std::string host;        // a name or an address; an IPv6 address without its brackets
    unsigned port = 0;       // the scheme's when the URL names none
    std::string path = "/";  // from the first "/" on, with the query; no fragment
    std::string text() const;
};
// Nothing for anything else: another scheme, a user name or password in it, no
// host, a port that is no number from 1 to 65535, blanks or control characters.
std::optional<Url> parseUrl(std::string_view text);
// Where a Location header sends a request for `from`: an absolute URL, one
// without its scheme ("//host/x"), an absolute path or a relative one.
std::optional<Url> resolveLocation(const Url& from, std::string_view location);
// Whether a redirect from `from` to `to` is followed: to HTTPS always, to HTTP
// only from HTTP and only when plain HTTP is allowed.
bool redirectAllowed(const Url& from, const Url& to, bool allowPlainHttp);

// A Retry-After value, in seconds from `now` (seconds since 1970): a number of
// seconds, or an HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime
// forms) from which `now` is taken; a date in the past gives 0. Nothing for
// anything else.
std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::int64_t now);

// A Content-Range of a 206 answer: "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
struct ContentRange {
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// The validator to resume with in If-Range: a strong ETag, else Last-Modified,
// else nothing (a weak ETag cannot be used there).
std::string ifRangeValidator(std::string_view etag, std::string_view lastModified);

// What is kept beside a partial file: the place its bytes came from and that
// place's validator.
struct PartialSource {
    std::string url;
    std::string validator;
};
std::string formatPartialSource(const PartialSource& source);
std::optional<PartialSource> parsePartialSource(std::string_view text);

// A release's file name as the download names its file: letters, digits, ".",
// "-", "_", ending in ".exe" (in any case), at most 128 bytes, not starting with
// "." or "-".
bool isPlainFileName(std::string_view name);

}  // namespace detail

}  // namespace quev::client
