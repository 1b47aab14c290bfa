// The download of a release and the schedule of checks (quev_download.h). The
// HTTP texts, the back-off and the schedule are portable; the download is Win32.
#ifdef _WIN32
#define _CRT_RAND_S  // rand_s, the system's random numbers, from stdlib.h
#endif
#include "quev_download.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#ifndef _WIN32
#include <random>
#endif

#ifdef _WIN32
#include "quev_win.h"

#include <sddl.h>
#include <winhttp.h>

#include "sha256.h"

// MSVC links the download's libraries by these lines; other compilers are given
// -lwinhttp (advapi32 comes by default).
#ifdef _MSC_VER
#pragma comment(lib, "winhttp.lib")
#pragma comment(lib, "advapi32.lib")
#endif
#endif

namespace quev::client {

namespace detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of 1 to 18 decimal digits, the whole of `s`.
std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (!isDigit(c)) return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

int monthOf(std::string_view name) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (name == kMonths[i]) return i + 1;
    return 0;
}

// "HH:MM:SS" in seconds of the day.
std::optional<std::int64_t> timeOfDay(std::string_view t) {
    if (t.size() != 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
    const auto h = decimal(t.substr(0, 2)), m = decimal(t.substr(3, 2)), s = decimal(t.substr(6, 2));
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    return std::int64_t(*h * 3600 + *m * 60 + *s);
}

std::optional<std::int64_t> dateTime(std::int64_t year, int month, std::uint64_t day, std::string_view time) {
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 0 || day == 0 || day > kDays[month - 1]) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return std::nullopt;
    const auto seconds = timeOfDay(time);
    if (!seconds) return std::nullopt;
    return daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + *seconds;
}

// An HTTP date (RFC 9110, 5.6.7): IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT",
// RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994".
std::optional<std::int64_t> httpDate(std::string_view s) {
    const std::size_t comma = s.find(',');
    if (comma != std::string_view::npos) {
        std::string_view rest = s.substr(comma + 1);
        if (rest.size() == 25 && rest[0] == ' ' && rest[3] == ' ' && rest[7] == ' ' && rest[12] == ' ' &&
            rest.substr(21) == " GMT") {  // IMF-fixdate
            const auto day = decimal(rest.substr(1, 2)), year = decimal(rest.substr(8, 4));
            if (!day || !year) return std::nullopt;
            return dateTime(std::int64_t(*year), monthOf(rest.substr(4, 3)), *day, rest.substr(13, 8));
        }
        if (rest.size() == 23 && rest[0] == ' ' && rest[3] == '-' && rest[7] == '-' && rest[10] == ' ' &&
            rest.substr(19) == " GMT") {  // RFC 850: a two-digit year, taken within 50 years of 2000
            const auto day = decimal(rest.substr(1, 2)), yy = decimal(rest.substr(8, 2));
            if (!day || !yy) return std::nullopt;
            const std::int64_t year = std::int64_t(*yy) + (*yy >= 50 ? 1900 : 2000);
            return dateTime(year, monthOf(rest.substr(4, 3)), *day, rest.substr(11, 8));
        }
        return std::nullopt;
    }
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {  // asctime
        const std::string_view dayText = s[8] == ' ' ? s.substr(9, 1) : s.substr(8, 2);
        const auto day = decimal(dayText), year = decimal(s.substr(20, 4));
        if (!day || !year) return std::nullopt;
        return dateTime(std::int64_t(*year), monthOf(s.substr(4, 3)), *day, s.substr(11, 8));
    }
    return std::nullopt;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path without "." and ".." segments (RFC 3986, 5.2.4), the query kept.
std::string removeDotSegments(std::string_view path) {
    const std::size_t q = path.find('?');
    const std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q);
    std::string_view in = path.substr(0, q);
    std::vector<std::string_view> out;
    bool trailing = false;
    while (!in.empty()) {
        if (in.front() == '/') in.remove_prefix(1);
        const std::size_t end = in.find('/');
        const std::string_view segment = in.substr(0, end);
        in.remove_prefix(end == std::string_view::npos ? in.size() : end);
        trailing = in.empty() && (segment == "." || segment == "..");
        if (segment == ".") continue;
        if (segment == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(segment);
    }
    std::string result;
    for (const std::string_view segment : out) result += "/" + std::string(segment);
    if (result.empty() || trailing) result += "/";
    return result + std::string(query);
}

}  // namespace

std::string Url::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string out = std::string(https ? "https://" : "http://") + (v6 ? "[" + host + "]" : host);
    if (port != (https ? 443u : 80u)) out += ":" + std::to_string(port);
    return out + path;
}

std::optional<Url> parseUrl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    Url url;
    const std::string lower = lowerAscii(text.substr(0, 8));
    if (lower.rfind("https://", 0) == 0) {
        url.https = true;
        text.remove_prefix(8);
    } else if (lower.rfind("http://", 0) == 0) {
        text.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const std::size_t end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
        if (url.host.empty() || url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return std::nullopt;
    } else {
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        for (const char c : url.host)
            if (!(isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '%' ||
                  static_cast<unsigned char>(c) >= 0x80))
                return std::nullopt;
    }
    if (url.host.empty()) return std::nullopt;
    url.port = url.https ? 443 : 80;
    if (!port.empty()) {
        const auto n = decimal(port);
        if (!n || *n == 0 || *n > 65535) return std::nullopt;
        url.port = unsigned(*n);
    }
    rest = rest.substr(0, rest.find('#'));
    url.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    return url;
}

std::optional<Url> resolveLocation(const Url& from, std::string_view location) {
    location = trimBlanks(location);
    location = location.substr(0, location.find('#'));
    if (location.empty()) return std::nullopt;
    std::size_t schemeEnd = 0;
    while (schemeEnd < location.size() &&
           (isAlpha(location[schemeEnd]) ||
            (schemeEnd > 0 && (isDigit(location[schemeEnd]) || location[schemeEnd] == '+' ||
                               location[schemeEnd] == '-' || location[schemeEnd] == '.'))))
        ++schemeEnd;
    if (schemeEnd > 0 && schemeEnd < location.size() && location[schemeEnd] == ':') {
        std::optional<Url> url = parseUrl(location);
        if (url) url->path = removeDotSegments(url->path);
        return url;
    }
    if (location.substr(0, 2) == "//") {
        std::optional<Url> url = parseUrl(std::string(from.https ? "https:" : "http:") + std::string(location));
        if (url) url->path = removeDotSegments(url->path);
        return url;
    }
    for (const char c : location)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    Url to = from;
    if (location.front() == '/') {
        to.path = removeDotSegments(location);
    } else if (location.front() == '?') {
        to.path = from.path.substr(0, from.path.find('?')) + std::string(location);
    } else {
        const std::string base = from.path.substr(0, from.path.find('?'));
        to.path = removeDotSegments(base.substr(0, base.rfind('/') + 1) + std::string(location));
    }
    return to;
}

bool redirectAllowed(const Url& from, const Url& to, bool allowPlainHttp) {
    return to.https || (allowPlainHttp && !from.https);
}

std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::int64_t now) {
    value = trimBlanks(value);
    if (const auto seconds = decimal(value)) return std::int64_t(*seconds);
    if (!value.empty() && isDigit(value.front())) return std::nullopt;  // a number too long to be one
    const auto at = httpDate(value);
    if (!at) return std::nullopt;
    return std::max<std::int64_t>(0, *at - now);
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trimBlanks(value);
    if (lowerAscii(value.substr(0, 6)) != "bytes ") return std::nullopt;
    value = trimBlanks(value.substr(6));
    const std::size_t dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = decimal(value.substr(0, dash)), last = decimal(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        range.total = decimal(total);
        if (!range.total || *range.total <= *last) return std::nullopt;
    }
    return range;
}

std::string ifRangeValidator(std::string_view etag, std::string_view lastModified) {
    etag = trimBlanks(etag);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag);
    return std::string(trimBlanks(lastModified));
}

std::string formatPartialSource(const PartialSource& s) {
    return "quev-client partial 1\nurl " + s.url + "\nvalidator " + s.validator + "\n";
}

std::optional<PartialSource> parsePartialSource(std::string_view text) {
    constexpr std::string_view kFirst = "quev-client partial 1\nurl ";
    if (text.substr(0, kFirst.size()) != kFirst) return std::nullopt;
    text.remove_prefix(kFirst.size());
    const std::size_t urlEnd = text.find('\n');
    if (urlEnd == std::string_view::npos) return std::nullopt;
    PartialSource s{std::string(text.substr(0, urlEnd)), {}};
    text.remove_prefix(urlEnd + 1);
    constexpr std::string_view kValidator = "validator ";
    if (text.substr(0, kValidator.size()) != kValidator || text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_prefix(kValidator.size());
    text.remove_suffix(1);
    if (text.find('\n') != std::string_view::npos) return std::nullopt;
    s.validator = std::string(text);
    return s;
}

bool isPlainFileName(std::string_view name) {
    if (name.size() < 5 || name.size() > 128 || name.front() == '.' || name.front() == '-') return false;
    for (const char c : name)
        if (!(isAlpha(c) || isDigit(c) || c == '.' || c == '-' || c == '_')) return false;
    return lowerAscii(name.substr(name.size() - 4)) == ".exe";
}

std::chrono::milliseconds retryDelay(int retry, std::chrono::milliseconds firstDelay,
                                     std::chrono::milliseconds maxDelay, std::uint64_t random) {
    if (retry < 1 || firstDelay.count() <= 0 || maxDelay.count() <= 0) return std::chrono::milliseconds(0);
    std::uint64_t bound = std::uint64_t(firstDelay.count());
    const std::uint64_t cap = std::uint64_t(maxDelay.count());
    for (int i = 1; i < retry && bound < cap; ++i) bound *= 2;
    bound = std::min(bound, cap);
    return std::chrono::milliseconds(std::int64_t(random % (bound + 1)));
}

std::int64_t nextCheckTime(std::int64_t now, int failuresInARow, std::int64_t notBefore,
                           const CheckSchedule& schedule, std::uint64_t random) {
    const std::int64_t longest = std::max<std::int64_t>(schedule.longest, 1);
    std::int64_t interval = std::clamp<std::int64_t>(schedule.interval, 1, longest);
    for (int i = 0; i < failuresInARow && interval < longest; ++i) interval = std::min(interval * 2, longest);
    const std::int64_t delay = interval + std::int64_t(random % std::uint64_t(interval / 5 + 1));
    std::int64_t next = now + std::max(delay, schedule.floor);
    if (notBefore > next && notBefore - now <= longest) next = notBefore;
    return next;
}

}  // namespace detail

namespace {
// The system's random numbers.
std::uint64_t systemRandom() {
#ifdef _WIN32
    unsigned int high = 0, low = 0;
    rand_s(&high);
    rand_s(&low);
    return (std::uint64_t(high) << 32) | low;
#else
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ std::uint64_t(device());
#endif
}
}  // namespace

std::int64_t nextCheckTime(std::int64_t now, int failuresInARow, std::int64_t notBefore,
                           const CheckSchedule& schedule) {
    return detail::nextCheckTime(now, failuresInARow, notBefore, schedule, systemRandom());
}

#ifdef _WIN32

// The library's Windows helpers (quev_win.h), in every function below.
using namespace win;
using namespace detail;

namespace {

using std::chrono::milliseconds;

#ifndef ERROR_WINHTTP_INVALID_CA
#define ERROR_WINHTTP_INVALID_CA 12045  // not in every SDK's winhttp.h
#endif

constexpr const wchar_t* kUserAgent = L"quev-client/1";
// The most bytes asked of WinHTTP at once, and the buffers of the reads (two: one
// is written out while the next read fills the other).
constexpr DWORD kReadSize = 1 << 20;
constexpr DWORD kMinRead = 64 << 10;

std::string decimalText(std::uint64_t n) { return std::to_string(n); }

std::string secondsText(milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

std::int64_t unixNow() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t t = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return std::int64_t(t / 10000000ull) - 11644473600ll;
}

// A WinHTTP handle, closed at the end of the scope.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET h = nullptr) : h_(h) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (h_) WinHttpCloseHandle(h_);
    }
    explicit operator bool() const { return h_ != nullptr; }
    HINTERNET get() const { return h_; }

private:
    HINTERNET h_;
};

// A lock, a condition and threads of Windows' own: the library links no thread
// library for them.
class Lock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* get() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds the lock to the end of the scope (or until unlock()).
class Guard {
public:
    explicit Guard(Lock& l) : lock_(l) { lock_.lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
        if (held_) lock_.unlock();
    }
    void unlock() {
        lock_.unlock();
        held_ = false;
    }
    void relock() {
        lock_.lock();
        held_ = true;
    }

private:
    Lock& lock_;
    bool held_ = true;
};

class Condition {
public:
    void notifyAll() { WakeAllConditionVariable(&condition_); }
    // With the lock held: until woken, or `ms` have passed.
    void waitFor(Lock& l, DWORD ms) { SleepConditionVariableSRW(&condition_, l.get(), ms, 0); }
    template <class Ready>
    void wait(Lock& l, Ready ready) {
        while (!ready()) SleepConditionVariableSRW(&condition_, l.get(), INFINITE, 0);
    }

private:
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

// What a download shares with a thread it starts: freed by the last of the two.
struct Shared {
    std::atomic<long> refs{1};
    virtual ~Shared() = default;
};

template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}  // takes its first reference
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) ++p_->refs;
    }
    Ref& operator=(Ref o) {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_ && --p_->refs == 0) delete p_;
    }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <class T>
struct ThreadStart {
    Ref<T> shared;
    void (*run)(T&);
    static DWORD WINAPI main(LPVOID p) {
        ThreadStart* start = static_cast<ThreadStart*>(p);
        start->run(*start->shared);
        delete start;
        return 0;
    }
};

// run(shared) on a thread of its own, which holds a reference of its own;
// false when no thread can be made.
template <class T>
bool startThread(const Ref<T>& shared, void (*run)(T&)) {
    auto* start = new ThreadStart<T>{shared, run};
    const HANDLE thread = CreateThread(nullptr, 0, &ThreadStart<T>::main, start, 0, nullptr);
    if (!thread) {
        delete start;
        return false;
    }
    CloseHandle(thread);
    return true;
}

// --- The folder and its files ----------------------------------------------------

// The path Windows gives for an open handle (links resolved), or nothing.
std::optional<std::wstring> finalPath(HANDLE h) {
    std::wstring out(MAX_PATH, L'\0');
    for (int i = 0; i < 2; ++i) {
        const DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n + 1);
    }
    return std::nullopt;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// The access list of the folders the download makes: full control to the user,
// SYSTEM and the Administrators, nothing inherited from above.
class PrivateSecurity {
public:
    PrivateSecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        Handle owned(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<char> user(size);
        if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return;
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) return;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr))
            descriptor_ = nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    ~PrivateSecurity() {
        if (descriptor_) LocalFree(descriptor_);
    }
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// The download folder, made where missing (private to the user), every folder on
// the way from LOCALAPPDATA checked to be a folder and no link. Held open without
// delete sharing while the download runs, so that it cannot be moved away.
struct Folder {
    std::wstring path;       // as the download names its files
    std::wstring finalPath;  // as Windows names it (the files' final paths must start so)
    Handle handle;
};

std::string folderStep(const std::wstring& localAppData, Folder& out) {
    if (localAppData.empty()) return "LOCALAPPDATA is not set, so there is no folder to download into";
    PrivateSecurity security;
    std::wstring path = localAppData;
    const std::wstring below = widen(kClientFolder) + L"\\" + widen(kDownloadFolder);
    std::size_t at = 0;
    while (at <= below.size()) {
        const std::size_t end = std::min(below.find(L'\\', at), below.size());
        path += L"\\" + below.substr(at, end - at);
        at = end + 1;
        if (!CreateDirectoryW(path.c_str(), security.attributes())) {
            const DWORD e = GetLastError();
            if (e != ERROR_ALREADY_EXISTS)
                return "cannot make the download folder " + narrow(path) + ": " + systemText(e);
        }
        const DWORD a = GetFileAttributesW(path.c_str());
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
            return "cannot use the download folder: " + narrow(path) + " is not a folder";
        if (a & FILE_ATTRIBUTE_REPARSE_POINT)
            return "cannot use the download folder: " + narrow(path) +
                   " is a link to another place, and downloads never go through a link";
    }
    out.path = path;
    out.handle =
        Handle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.handle) return "cannot open the download folder " + narrow(path) + ": " + systemText(GetLastError());
    const std::optional<std::wstring> real = finalPath(out.handle.get());
    if (!real) return "cannot open the download folder " + narrow(path) + ": " + systemText(GetLastError());
    out.finalPath = *real;
    return {};
}

// Whether the open file is the folder's file `name` itself: one name, no link,
// in the folder (a link to a file elsewhere resolves to another path).
bool isOwnFile(HANDLE file, const Folder& folder, const std::wstring& name) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (info.nNumberOfLinks != 1) return false;
    const std::optional<std::wstring> real = finalPath(file);
    return real && sameName(*real, folder.finalPath + L"\\" + name);
}

// Removes the folder's file `name` by its handle, never what a link points to;
// best effort (a file another program holds stays).
void removeOwnFile(const Folder& folder, const std::wstring& name) {
    Handle f(CreateFileW((folder.path + L"\\" + name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return;
    const std::optional<std::wstring> real = finalPath(f.get());
    if (!real || !sameName(*real, folder.finalPath + L"\\" + name)) return;
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(f.get(), FileDispositionInfo, &dispose, sizeof dispose);
}

// Every file of the folder but those named in `keep`.
void removeOthers(const Folder& folder, const std::vector<std::wstring>& keep) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((folder.path + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> names;
    do {
        const std::wstring name = found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        bool kept = false;
        for (const std::wstring& k : keep) kept = kept || sameName(k, name);
        if (!kept) names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::wstring& name : names) removeOwnFile(folder, name);
}

// The partial file: its bytes so far, their SHA-256, written through one handle
// that nobody else may write with.
struct Partial {
    Handle file;
    std::wstring name;
    std::uint64_t size = 0;
    quev::Sha256 hash;

    // Writes all of `data` at the end; 0 or the system's error.
    DWORD append(const char* data, std::size_t count) {
        while (count > 0) {
            DWORD written = 0;
            if (!WriteFile(file.get(), data, DWORD(count), &written, nullptr)) return GetLastError();
            if (written == 0) return ERROR_WRITE_FAULT;
            hash.update(data, written);
            size += written;
            data += written;
            count -= written;
        }
        return 0;
    }
    // Back to nothing.
    DWORD clear() {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get()))
            return GetLastError();
        size = 0;
        hash = quev::Sha256();
        return 0;
    }
};

// --- The user's proxy ------------------------------------------------------------

struct Proxy {
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;  // or WINHTTP_ACCESS_TYPE_NAMED_PROXY
    std::wstring proxy, bypass;
};

std::wstring takeGlobal(LPWSTR s) {
    std::wstring out = s ? s : L"";
    if (s) GlobalFree(s);
    return out;
}

// The discovery of a proxy by automatic detection or a configuration script,
// which may take long (a WPAD look-up in a network that has none): on a thread of
// its own, which the download waits for only as long as its connect time-out.
struct AutoProxy : Shared {
    std::wstring url, script;
    bool detect = false;
    Handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    bool found = false;
    Proxy result;
};

void discover(AutoProxy& job) {
    InternetHandle session(
        WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (job.detect) {
            options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (!job.script.empty()) {
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = job.script.c_str();
        }
        WINHTTP_PROXY_INFO info{};
        BOOL got = WinHttpGetProxyForUrl(session.get(), job.url.c_str(), &options, &info);
        if (!got && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
            options.fAutoLogonIfChallenged = TRUE;  // the script's server asks who the user is
            got = WinHttpGetProxyForUrl(session.get(), job.url.c_str(), &options, &info);
        }
        if (got) {
            job.found = true;
            job.result.accessType = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY
                                        ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                                        : WINHTTP_ACCESS_TYPE_NO_PROXY;
            job.result.proxy = takeGlobal(info.lpszProxy);
            job.result.bypass = takeGlobal(info.lpszProxyBypass);
        }
    }
    SetEvent(job.done.get());
}

// The user's proxy settings (Internet Options), read once per download: automatic
// detection, then a configuration script, then a fixed proxy, as Windows' own
// programs take them; without settings, automatic detection.
class ProxySettings {
public:
    ProxySettings() {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
        if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
            detect_ = ie.fAutoDetect != FALSE;
            script_ = takeGlobal(ie.lpszAutoConfigUrl);
            fixed_ = takeGlobal(ie.lpszProxy);
            bypass_ = takeGlobal(ie.lpszProxyBypass);
        } else {
            detect_ = true;
        }
    }

    // The proxy for a request to `url`, within `wait` (and before `cancel`).
    Proxy forUrl(const std::wstring& url, milliseconds wait, const std::atomic<bool>* cancel) {
        if (detect_ || !script_.empty()) {
            Ref<AutoProxy> job(new AutoProxy);
            job->url = url;
            job->script = script_;
            job->detect = detect_;
            const bool waited = job->done && startThread(job, &discover);
            if (waited) {
                const ULONGLONG until = GetTickCount64() + ULONGLONG(std::max<std::int64_t>(wait.count(), 0));
                while (WaitForSingleObject(job->done.get(), 50) == WAIT_TIMEOUT) {
                    if ((cancel && cancel->load()) || GetTickCount64() >= until) break;
                }
                if (WaitForSingleObject(job->done.get(), 0) == WAIT_OBJECT_0 && job->found) return job->result;
            }
            // Nothing found in time: the fixed proxy where one is set, else none.
            if (!fixed_.empty()) return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, fixed_, bypass_};
            return {};
        }
        if (!fixed_.empty()) return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, fixed_, bypass_};
        return {};
    }

private:
    bool detect_ = false;
    std::wstring script_, fixed_, bypass_;
};

// A WinHTTP session for each proxy a download uses: the proxy is the session's
// (WinHttpOpen's named proxy), which every WinHTTP honours, where a proxy set on
// a request is not honoured everywhere. Shared with the requests' threads, which
// may outlive the download by a little.
struct SessionHandle : Shared {
    explicit SessionHandle(HINTERNET h) : handle(h) {}
    InternetHandle handle;
};
using Session = Ref<SessionHandle>;

class Sessions {
public:
    // Nothing, with the system's error set, when WinHTTP cannot open one.
    Session forProxy(const Proxy& p) {
        const bool named = p.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !p.proxy.empty();
        const std::wstring key = named ? p.proxy + L"\n" + p.bypass : std::wstring();
        for (auto& entry : sessions_)
            if (entry.first == key) return entry.second;
        HINTERNET h =
            WinHttpOpen(kUserAgent, named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                        named ? p.proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                        named && !p.bypass.empty() ? p.bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0);
        if (!h) return Session();
        Session session(new SessionHandle(h));
        sessions_.emplace_back(key, session);
        return session;
    }

private:
    std::vector<std::pair<std::wstring, Session>> sessions_;
};

// --- One request on a thread of its own -------------------------------------------

// What a request's thread and the download share. WinHTTP's calls are made on
// that thread, synchronously, with WinHTTP's own time-outs (the receive time-out
// is the longest time without a byte); the download waits for what the thread
// tells, with its own bounds besides and the cancel, and may leave the thread
// behind when it gives up: the thread stops once WinHTTP returns, and frees what
// it shares then, so WinHTTP never reads into memory that is gone.
struct Transfer : Shared {
    // Given before the thread starts.
    Session session;
    std::wstring host, path, headers;
    INTERNET_PORT port = 0;
    bool https = false;
    int connectMs = 0, readMs = 0;

    Lock lock;
    Condition changed;
    enum class State { asking, answered, ended } state = State::asking;
    DWORD error = 0;  // ended: the error of the WinHTTP call that failed, 0 at the answer's end
    bool failedReading = false;
    std::atomic<DWORD> secureFlags{0};
    // The answer's status and headers (answered).
    DWORD status = 0;
    std::string statusText, length, range, etag, lastModified, location, retryAfter;
    // From the download: the body is wanted (and up to how many bytes), or the
    // download left.
    bool go = false, leave = false;
    std::uint64_t limit = 0;
    DWORD ask = kMinRead;  // the size of the next read
    // Two buffers in turn: one is read into while the download writes the other.
    std::vector<char> buffers[2] = {std::vector<char>(kReadSize), std::vector<char>(kReadSize)};
    std::vector<int> free{0, 1};
    std::vector<std::pair<int, DWORD>> full;  // in the order read
};

void CALLBACK onSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info || length < sizeof(DWORD)) return;
    reinterpret_cast<Transfer*>(context)->secureFlags.store(*static_cast<DWORD*>(info));
}

std::string headerText(HINTERNET request, DWORD info);

// The request's thread.
void transfer(Transfer& t) {
    Transfer* x = &t;
    InternetHandle connect(WinHttpConnect(x->session->handle.get(), x->host.c_str(), x->port, 0));
    InternetHandle request(connect ? WinHttpOpenRequest(connect.get(), L"GET", x->path.c_str(), nullptr,
                                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                        x->https ? WINHTTP_FLAG_SECURE : 0)
                                   : nullptr);
    const HINTERNET r = request.get();
    bool ok = r != nullptr;
    if (ok) {
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x);
        WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        WinHttpSetStatusCallback(r, onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
        DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof redirects);
        WinHttpSetTimeouts(r, x->connectMs, x->connectMs, x->connectMs, x->readMs);
        ok = WinHttpSendRequest(r, x->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : x->headers.c_str(),
                                x->headers.empty() ? 0 : DWORD(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
             WinHttpReceiveResponse(r, nullptr);
    }
    const DWORD failure = ok ? 0 : GetLastError();
    DWORD status = 0, size = sizeof status;
    if (ok && !WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        status = 0;
    {
        Guard l(x->lock);
        if (!ok) {
            x->state = Transfer::State::ended;
            x->error = failure ? failure : ERROR_WINHTTP_INTERNAL_ERROR;
        } else {
            x->state = Transfer::State::answered;
            x->status = status;
            x->statusText = headerText(r, WINHTTP_QUERY_STATUS_TEXT);
            x->length = headerText(r, WINHTTP_QUERY_CONTENT_LENGTH);
            x->range = headerText(r, WINHTTP_QUERY_CONTENT_RANGE);
            x->etag = headerText(r, WINHTTP_QUERY_ETAG);
            x->lastModified = headerText(r, WINHTTP_QUERY_LAST_MODIFIED);
            x->location = headerText(r, WINHTTP_QUERY_LOCATION);
            x->retryAfter = headerText(r, WINHTTP_QUERY_RETRY_AFTER);
        }
    }
    x->changed.notifyAll();
    if (!ok) return;

    Guard l(x->lock);
    x->changed.wait(x->lock, [&] { return x->go || x->leave; });
    std::uint64_t left = x->limit;
    while (!x->leave && left > 0) {
        x->changed.wait(x->lock, [&] { return !x->free.empty() || x->leave; });
        if (x->leave) break;
        const int slot = x->free.back();
        x->free.pop_back();
        const DWORD ask = DWORD(std::min<std::uint64_t>(x->ask, left));
        l.unlock();
        DWORD got = 0;
        const BOOL read = WinHttpReadData(r, x->buffers[slot].data(), ask, &got);
        const DWORD readFailure = read ? 0 : GetLastError();
        l.relock();
        if (!read || got == 0) {
            x->free.push_back(slot);
            x->error = read ? 0 : (readFailure ? readFailure : ERROR_WINHTTP_INTERNAL_ERROR);
            x->failedReading = !read;
            break;
        }
        x->full.emplace_back(slot, got);
        left -= got;
        x->changed.notifyAll();
    }
    x->state = Transfer::State::ended;
    l.unlock();
    x->changed.notifyAll();
}

enum class Waited { done, timedOut, tooLong, cancelled };

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD info) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::string headerText(HINTERNET request, DWORD info) {
    const std::optional<std::wstring> v = queryHeader(request, info);
    return v ? narrow(*v) : std::string();
}

// A WinHTTP that ran out of time, or a connection cut (some WinHTTPs hand on the
// socket's own error).
bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }
bool isCut(DWORD code) {
    return code == ERROR_WINHTTP_CONNECTION_ERROR || code == WSAECONNRESET || code == WSAECONNABORTED;
}

// What a WinHTTP error means for the user.
std::string networkText(DWORD code, DWORD secureFlags) {
    std::string text;
    if (isTimeout(code)) code = ERROR_WINHTTP_TIMEOUT;
    if (isCut(code)) code = ERROR_WINHTTP_CONNECTION_ERROR;
    switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            text = "the server's name was not found (no network, or a wrong address)";
            break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            text = "no connection to the server could be made";
            break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            text = "the connection was cut";
            break;
        case ERROR_WINHTTP_TIMEOUT:
            text = "the server did not answer in time";
            break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            text = "the server's answer is not HTTP";
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
            if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
                text = "the server's certificate is not from an authority Windows trusts";
            else if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
                text = "the server's certificate is for another name";
            else if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
                text = "the server's certificate has expired or is not yet valid";
            else if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
                text = "the server's certificate was revoked";
            else text = "the secure connection to the server failed (its certificate was refused)";
            break;
        case ERROR_WINHTTP_INVALID_CA:
            text = "the server's certificate is not from an authority Windows trusts";
            break;
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            text =
                "the secure connection to the server could not be made (a certificate Windows does not "
                "accept, or no TLS version in common)";
            break;
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            text = "the server's certificate is for another name";
            break;
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            text = "the server's certificate has expired or is not yet valid";
            break;
        default:
            text = "the network failed";
            break;
    }
    return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// --- The download ------------------------------------------------------------------

// What one try of a place came to.
struct Try {
    enum Kind { done, again, nextPlace, redirect, stop } kind = again;
    std::string error;                       // for the user, without the place
    bool progressed = false;                 // new bytes of the release came in
    std::optional<std::int64_t> retryAfter;  // seconds, from the server
    Url location;                            // redirect: where to
};

class Downloader {
public:
    Downloader(const Release& release, const DownloadOptions& options, Partial& partial, const Folder& folder,
               Download& result)
        : release_(release), o_(options), partial_(partial), folder_(folder), result_(result) {
        until_ = GetTickCount64() + ULONGLONG(std::max<std::int64_t>(o_.totalTimeout.count(), 0));
    }

    bool cancelled() const { return o_.cancel && o_.cancel->load(); }
    bool tooLong() const { return GetTickCount64() >= until_; }

    void tell(DownloadStep step, const std::string& url, milliseconds wait = milliseconds(0)) {
        if (!o_.progress) return;
        DownloadProgress p;
        p.done = partial_.size;
        p.total = release_.size;
        p.step = step;
        p.url = url;
        p.wait = wait;
        o_.progress(p);
    }

    // A pause between tries: false when the download is cancelled or out of time.
    bool pause(milliseconds d, const std::string& url) {
        const auto left = milliseconds(std::int64_t(until_ > GetTickCount64() ? until_ - GetTickCount64() : 0));
        if (d > left) d = left;
        tell(DownloadStep::waiting, url, d);
        if (o_.sleep) {
            o_.sleep(d);
        } else {
            const ULONGLONG end = GetTickCount64() + ULONGLONG(d.count());
            while (!cancelled() && GetTickCount64() < end)
                Sleep(DWORD(std::min<ULONGLONG>(50, end - GetTickCount64())));
        }
        return !cancelled() && !tooLong();
    }

    std::uint64_t random() { return o_.random ? o_.random() : systemRandom(); }

    // One request of `url` (a place, or a redirect's target), for the place
    // `place`, in the session of the proxy chosen for it.
    Try fetch(const Session& session, const Url& url, const std::string& place) {
        Try t;
        tell(DownloadStep::connecting, url.text());
        Ref<Transfer> x(new Transfer);
        x->session = session;
        x->host = widen(url.host);
        x->port = INTERNET_PORT(url.port);
        x->path = widen(url.path);
        x->https = url.https;
        x->connectMs = int(std::clamp<std::int64_t>(o_.connectTimeout.count(), 1, 0x7FFFFFFF));
        x->readMs = int(std::clamp<std::int64_t>(o_.readTimeout.count(), 1, 0x7FFFFFFF));
        // Resume: the bytes from the partial's end on; If-Range on the validator
        // of the place the partial's bytes came from.
        const std::uint64_t from = partial_.size;
        if (from > 0) {
            x->headers = L"Range: bytes=" + std::to_wstring(from) + L"-\r\n";
            if (source_ && source_->url == place && !source_->validator.empty())
                x->headers += L"If-Range: " + widen(source_->validator) + L"\r\n";
        }
        if (!startThread(x, &transfer)) return stopped("cannot start a request: " + systemText(GetLastError()));
        // Whatever comes of this try, the request's thread is told to stop.
        struct Leave {
            Transfer& x;
            ~Leave() {
                {
                    Guard l(x.lock);
                    x.leave = true;
                }
                x.changed.notifyAll();
            }
        } leave{*x};

        // The answer: within WinHTTP's connect and receive time-outs, and a
        // little more of its own.
        const ULONGLONG answerUntil = GetTickCount64() + ULONGLONG(x->connectMs) * 3 + ULONGLONG(x->readMs) + 1000;
        if (Try w = waited(waitFor(
                               *x, [&] { return x->state != Transfer::State::asking; }, answerUntil),
                           "no answer within " + secondsText(o_.connectTimeout));
            w.kind != Try::done)
            return w;
        if (x->state == Transfer::State::ended) {
            Try f = failedNetwork(x->error, x->secureFlags.load());
            if (isTimeout(x->error)) f.error = "no answer within " + secondsText(o_.connectTimeout);
            return f;
        }
        const DWORD status = x->status;
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const std::optional<Url> to = resolveLocation(url, x->location);
            if (!to) return next("it redirects to \"" + x->location + "\", which is no http or https URL");
            t.kind = Try::redirect;
            t.location = *to;
            return t;
        }
        if (status != 200 && status != 206) return answered(*x);

        // The answer must be this release's bytes, from where the partial ends.
        std::optional<std::uint64_t> length;
        if (!x->length.empty()) {
            length = parseLength(x->length);
            if (!length) return next("its Content-Length \"" + x->length + "\" is no number");
        }
        if (status == 206) {
            const std::optional<ContentRange> range = parseContentRange(x->range);
            if (from == 0 || !range || range->first != from || (range->total && *range->total != release_.size) ||
                range->last >= release_.size) {
                // Not the bytes asked for: start again from nothing.
                if (DWORD e = partial_.clear()) return stopped(writeError(e));
                return again("it sent another range (\"" + x->range + "\") than the one asked for");
            }
            if (length && *length != range->last - range->first + 1)
                return next("its Content-Length does not fit its Content-Range");
            if (!source_ || source_->url != place) mixed = true;
        } else if (from > 0) {
            // The server ignores ranges, or the file changed since: all of it again.
            if (DWORD e = partial_.clear()) return stopped(writeError(e));
        }
        if (partial_.size == 0) mixed = false;
        if (length && partial_.size + *length > release_.size)
            return next("it is not the release: the server sends " + decimalText(partial_.size + *length) +
                        " bytes, the release has " + decimalText(release_.size));
        if (status == 200 || !source_ || source_->url != place) {
            source_ = PartialSource{place, ifRangeValidator(x->etag, x->lastModified)};
            writeSource();
        }
        return receive(*x, t);
    }

    std::optional<PartialSource> source_;
    std::wstring sourceName_;
    // The partial holds bytes from before this call or from another place than
    // the one that sent the rest.
    bool mixed = false;

private:
    static std::optional<std::uint64_t> parseLength(const std::string& text) {
        if (text.empty() || text.size() > 18) return std::nullopt;
        std::uint64_t v = 0;
        for (const char ch : text) {
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + std::uint64_t(ch - '0');
        }
        return v;
    }

    void writeSource() {
        if (!source_) return;
        writeWhole(folder_.path + L"\\" + sourceName_, formatPartialSource(*source_), false);
    }

    std::string writeError(DWORD e) const {
        return "cannot write the download " + narrow(folder_.path + L"\\" + partial_.name) + ": " + systemText(e);
    }

    static Try make(Try::Kind kind, std::string error) {
        Try t;
        t.kind = kind;
        t.error = std::move(error);
        return t;
    }
    static Try again(std::string e) { return make(Try::again, std::move(e)); }
    static Try next(std::string e) { return make(Try::nextPlace, std::move(e)); }
    static Try stopped(std::string e) { return make(Try::stop, std::move(e)); }

    Try failedNetwork(DWORD code, DWORD secureFlags) {
        const bool certificate = code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_INVALID_CA ||
                                 code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
                                 code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
                                 code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
        // A certificate refused is refused again at once: the next place.
        return make(certificate ? Try::nextPlace : Try::again, networkText(code, secureFlags));
    }

    // Waits until `ready` holds (under the transfer's lock), the step's time
    // `stepUntil` or the whole download's ends, or the download is cancelled.
    template <class Ready>
    Waited waitFor(Transfer& x, Ready ready, ULONGLONG stepUntil) {
        Guard l(x.lock);
        for (;;) {
            if (ready()) return Waited::done;
            if (cancelled()) return Waited::cancelled;
            const ULONGLONG now = GetTickCount64();
            if (now >= until_) return Waited::tooLong;
            if (now >= stepUntil) return Waited::timedOut;
            x.changed.waitFor(x.lock, DWORD(std::min<ULONGLONG>({50, stepUntil - now, until_ - now})));
        }
    }

    Try waited(Waited w, const std::string& timeoutText) {
        switch (w) {
            case Waited::done:
                return make(Try::done, {});
            case Waited::timedOut:
                return again(timeoutText);
            case Waited::tooLong:
                return stopped("the download took longer than its limit of " + secondsText(o_.totalTimeout));
            case Waited::cancelled:
                return stopped("the download was cancelled");
        }
        return again(timeoutText);
    }

    Try answered(const Transfer& x) {
        const DWORD status = x.status;
        std::string text =
            "the server answered " + std::to_string(status) + (x.statusText.empty() ? "" : " " + x.statusText);
        const bool transient = status == 408 || status == 425 || status == 429 || status == 500 || status == 502 ||
                               status == 503 || status == 504;
        if (status == 416) {
            // The partial is not a beginning the server knows: start again from nothing.
            if (DWORD e = partial_.clear()) return stopped(writeError(e));
            return again(text);
        }
        Try t = make(transient ? Try::again : Try::nextPlace, text);
        if (transient && !x.retryAfter.empty()) t.retryAfter = parseRetryAfter(x.retryAfter, unixNow());
        return t;
    }

    // The answer's body into the partial, from the request's two buffers in
    // turn: one is written while WinHTTP reads into the other. Each read asks for
    // about what arrives in a fifth of a second at the rate seen so far (64 KiB to
    // 1 MiB): a read may wait until it has all it asked for, so a fast link is
    // read in large pieces and a slow one still shows its progress, and what a
    // read given up held is never more than 1 MiB. The reads never ask for more
    // than one byte beyond the release's size, which tells a longer file.
    Try receive(Transfer& x, Try t) {
        {
            Guard l(x.lock);
            x.go = true;
            x.limit = release_.size - partial_.size + 1;
        }
        x.changed.notifyAll();
        tell(DownloadStep::receiving, {});
        // WinHTTP's receive time-out ends a read that waits for a byte; this
        // bound is for a WinHTTP that does not end it.
        const ULONGLONG bound = ULONGLONG(x.readMs) * 2 + 1000;
        ULONGLONG last = GetTickCount64();
        for (;;) {
            const Waited w = waitFor(
                x, [&] { return !x.full.empty() || x.state == Transfer::State::ended; }, GetTickCount64() + bound);
            if (w != Waited::done) {
                Try f = waited(w, "no data for " + secondsText(o_.readTimeout) + " after " +
                                      decimalText(partial_.size) + " of " + decimalText(release_.size) + " bytes");
                f.progressed = t.progressed;
                return f;
            }
            Guard l(x.lock);
            if (x.full.empty()) {
                // The thread ended: the answer's end, or a failed read.
                const DWORD error = x.error;
                l.unlock();
                if (error == 0) break;
                Try f = failedNetwork(error, x.secureFlags.load());
                if (isTimeout(error))
                    f.error = "no data for " + secondsText(o_.readTimeout) + " after " +
                              decimalText(partial_.size) + " of " + decimalText(release_.size) + " bytes";
                else if (isCut(error))
                    f.error = "the connection was cut after " + decimalText(partial_.size) + " of " +
                              decimalText(release_.size) + " bytes";
                f.progressed = t.progressed;
                return f;
            }
            const auto [slot, got] = x.full.front();
            x.full.erase(x.full.begin());
            l.unlock();
            const std::uint64_t room = release_.size - partial_.size;
            if (got > room) {
                // Never more than the release's size: the server's file is not the release.
                t.kind = Try::nextPlace;
                t.error = "it is not the release: the server sends more than the release's " +
                          decimalText(release_.size) + " bytes";
                return t;
            }
            if (DWORD we = partial_.append(x.buffers[slot].data(), got)) return stopped(writeError(we));
            result_.received += got;
            t.progressed = true;
            // The next reads' size from this one's rate.
            const ULONGLONG now = GetTickCount64();
            const std::uint64_t perFifth = std::uint64_t(got) * 200 / std::max<ULONGLONG>(now - last, 1);
            last = now;
            {
                Guard g(x.lock);
                x.free.push_back(slot);
                x.ask = DWORD(std::clamp<std::uint64_t>(perFifth, kMinRead, kReadSize));
            }
            x.changed.notifyAll();
            tell(DownloadStep::receiving, {});
        }
        if (partial_.size != release_.size) {
            t.kind = Try::again;
            t.error = "the connection ended after " + decimalText(partial_.size) + " of " +
                      decimalText(release_.size) + " bytes";
            return t;
        }
        t.kind = Try::done;
        return t;
    }

    const Release& release_;
    const DownloadOptions& o_;
    Partial& partial_;
    const Folder& folder_;
    Download& result_;
    ULONGLONG until_ = 0;
};

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// The hash of the file from its start, and its size; nothing after a failed read.
bool hashExisting(Partial& p, DWORD& failure) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(p.file.get(), zero, nullptr, FILE_BEGIN)) {
        failure = GetLastError();
        return false;
    }
    std::vector<char> buffer(kReadSize);
    p.size = 0;
    p.hash = quev::Sha256();
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(p.file.get(), buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            failure = GetLastError();
            return false;
        }
        if (got == 0) return true;
        p.hash.update(buffer.data(), got);
        p.size += got;
    }
}

// Renames the open file within its folder, over a file of that name.
DWORD renameOpen(HANDLE file, const std::wstring& to) {
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), info->FileName);
    info->FileName[to.size()] = L'\0';
    if (!SetFileInformationByHandle(file, FileRenameInfo, info, DWORD(buffer.size()))) return GetLastError();
    return 0;
}

std::string releaseProblem(const Release& r) {
    if (r.size == 0) return "the release gives no size";
    if (r.sha256.size() != 64 || r.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return "the release's SHA-256 is not 64 lower-case hex digits";
    if (!detail::isPlainFileName(r.fileName))
        return "the release's file name \"" + r.fileName + "\" is not a plain name ending in .exe";
    if (r.urls.empty()) return "the release names no place to download it from";
    return {};
}

Download run(const Release& release, const DownloadOptions& options) {
    Download result;
    const std::string what = "could not download the update " + release.version + " (" + release.fileName + ")";
    if (std::string problem = releaseProblem(release); !problem.empty()) {
        result.error = what + ": " + problem;
        return result;
    }
    Folder folder;
    if (std::string e = folderStep(envValue(L"LOCALAPPDATA"), folder); !e.empty()) {
        result.error = what + ": " + e;
        return result;
    }
    const std::wstring finalName = widen(release.fileName);
    const std::wstring partialName = widen(release.sha256) + L".partial";
    const std::wstring sourceName = widen(release.sha256) + L".source";

    // A download finished before: taken as it is when it is still the release.
    {
        Handle done(CreateFileW((folder.path + L"\\" + finalName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD failure = 0;
        LARGE_INTEGER size{};
        if (done && isOwnFile(done.get(), folder, finalName) && GetFileSizeEx(done.get(), &size) &&
            std::uint64_t(size.QuadPart) == release.size) {
            const std::optional<std::string> digest = hashOf(done.get(), failure);
            if (digest && *digest == release.sha256) {
                done = Handle();
                removeOthers(folder, {finalName});
                result.file = folder.path + L"\\" + finalName;
                return result;
            }
        }
    }

    Partial partial;
    partial.name = partialName;
    partial.file =
        Handle(CreateFileW((folder.path + L"\\" + partialName).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!partial.file) {
        const DWORD e = GetLastError();
        result.error = what + ": " +
                       (isBusy(e) ? std::string("another download of this release is under way")
                                  : "cannot open the download " + narrow(folder.path + L"\\" + partialName) + ": " +
                                        systemText(e));
        return result;
    }
    if (!isOwnFile(partial.file.get(), folder, partialName)) {
        result.error = what + ": " + narrow(folder.path + L"\\" + partialName) +
                       " is a link to another file, and downloads never go through a link";
        return result;
    }
    removeOthers(folder, {partialName, sourceName});
    DWORD failure = 0;
    if (!hashExisting(partial, failure)) {
        result.error = what + ": cannot read the download " + narrow(folder.path + L"\\" + partialName) + ": " +
                       systemText(failure);
        return result;
    }
    if (partial.size > release.size) {
        if (DWORD e = partial.clear()) {
            result.error = what + ": cannot write the download: " + systemText(e);
            return result;
        }
    }

    Downloader d(release, options, partial, folder, result);
    d.sourceName_ = sourceName;
    if (partial.size > 0)
        if (const std::optional<std::string> text = readWhole(folder.path + L"\\" + sourceName, 4096))
            d.source_ = parsePartialSource(*text);

    Sessions sessions;
    // A partial that is whole already (a run ended before its rename): taken when
    // it is the release, otherwise started again.
    if (partial.size == release.size && quev::toHex(quev::Sha256(partial.hash).finish()) != release.sha256) {
        if (DWORD e = partial.clear()) {
            result.error = what + ": cannot write the download: " + systemText(e);
            return result;
        }
    }
    d.mixed = partial.size > 0;

    ProxySettings proxies;
    std::vector<std::string> failures;
    bool complete = partial.size == release.size;
    bool wholeAgain = false;  // a resumed file that did not match was fetched again whole
    for (std::size_t i = 0; i < release.urls.size() && !complete; ++i) {
        const std::string& place = release.urls[i];
        const std::optional<Url> url = parseUrl(place);
        if (!url) {
            failures.push_back(place + ": not an http or https URL");
            continue;
        }
        if (!url->https && !options.allowPlainHttp) {
            failures.push_back(place + ": not HTTPS, and plain HTTP is not allowed");
            continue;
        }
        std::string lastError;
        int fruitless = 0;
        Session session;
        std::string proxyFor;
        for (;;) {
            // One try: the place, then the redirects it leads to.
            Url current = *url;
            Try t;
            for (int redirects = 0;; ++redirects) {
                const std::string key = std::string(current.https ? "https " : "http ") + current.host + " " +
                                        std::to_string(current.port);
                if (!session || proxyFor != key) {
                    d.tell(DownloadStep::connecting, current.text());
                    session = sessions.forProxy(
                        proxies.forUrl(widen(current.text()), options.connectTimeout, options.cancel));
                    proxyFor = key;
                    if (!session) {
                        result.error = what + ": cannot use WinHTTP: " + systemText(GetLastError());
                        return result;
                    }
                }
                t = d.fetch(session, current, place);
                if (t.kind != Try::redirect) break;
                if (!redirectAllowed(current, t.location, options.allowPlainHttp)) {
                    t = Try{};
                    t.kind = Try::nextPlace;
                    t.error = "it redirects to plain HTTP (" + current.text() + " to " + t.location.text() +
                              "), which is refused";
                    break;
                }
                if (redirects + 1 > options.maxRedirects) {
                    t.kind = Try::nextPlace;
                    t.error = "it redirects more than " + std::to_string(options.maxRedirects) +
                              " times (a redirect loop?)";
                    break;
                }
                current = t.location;
            }
            if (t.kind == Try::done) {
                complete = true;
                break;
            }
            if (t.kind == Try::stop) {
                result.cancelled = d.cancelled();
                result.error = what + ": " + t.error;
                return result;
            }
            lastError = t.error;
            if (t.kind == Try::nextPlace) break;
            fruitless = t.progressed ? 0 : fruitless + 1;
            if (fruitless >= options.triesPerPlace) {
                lastError += " (" + std::to_string(fruitless) + " tries)";
                break;
            }
            // A try that brought bytes goes on at once; one that did not waits,
            // longer each time, or as long as the server asked.
            milliseconds delay(0);
            if (!t.progressed)
                delay = detail::retryDelay(fruitless, options.firstRetryDelay, options.maxRetryDelay, d.random());
            if (t.retryAfter) {
                if (milliseconds(*t.retryAfter * 1000) > options.maxRetryAfter) {
                    result.retryAfter = std::max(result.retryAfter, *t.retryAfter);
                    lastError += ", and asks to be asked again in " + std::to_string(*t.retryAfter) + " s";
                    break;
                }
                delay = milliseconds(*t.retryAfter * 1000);
            }
            if (!d.pause(delay, place)) {
                result.cancelled = d.cancelled();
                result.error = what + ": " +
                               (result.cancelled ? std::string("the download was cancelled")
                                                 : "the download took longer than its limit of " +
                                                       secondsText(options.totalTimeout));
                return result;
            }
        }
        if (!complete) {
            failures.push_back(place + ": " + lastError);
            continue;
        }
        // The whole file: it must be the release's, or it goes.
        d.tell(DownloadStep::verifying, place);
        const std::string digest = quev::toHex(quev::Sha256(partial.hash).finish());
        if (digest == release.sha256) break;
        complete = false;
        const bool mixed = d.mixed;
        if (DWORD e = partial.clear()) {
            result.error = what + ": cannot write the download: " + systemText(e);
            return result;
        }
        d.mixed = false;
        if (mixed && !wholeAgain) {
            // Bytes kept from before or from another place may not have been this
            // file's: this place once more, from the start.
            wholeAgain = true;
            --i;
            continue;
        }
        failures.push_back(place + ": the file there is not the release: its SHA-256 is " + digest +
                           ", the release's is " + release.sha256);
    }
    if (!complete) {
        result.error = what + ": " + joined(failures);
        return result;
    }
    d.tell(DownloadStep::verifying, {});
    if (!FlushFileBuffers(partial.file.get())) {
        result.error = what + ": cannot write the download: " + systemText(GetLastError());
        return result;
    }
    if (DWORD e = renameOpen(partial.file.get(), folder.path + L"\\" + finalName)) {
        result.error = what + ": cannot put the download in place as " + narrow(folder.path + L"\\" + finalName) +
                       ": " + systemText(e);
        return result;
    }
    partial.file = Handle();
    removeOwnFile(folder, sourceName);
    result.file = folder.path + L"\\" + finalName;
    return result;
}

}  // namespace

Download download(const Release& release, const DownloadOptions& options) { return run(release, options); }

#endif  // _WIN32
}  // namespace quev::client
