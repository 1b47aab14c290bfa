// The updater's hand-over (quev_handover.h). Reading the installer's stamp from
// its payload header is portable; the checks, the held file and the suspended
// process are Win32.
#include "quev_handover.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sha256.h"

#ifdef _WIN32
#include "quev_start.h"
#include "quev_win.h"
#endif

namespace quev::client {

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

std::uint64_t littleEndian(std::string_view b, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The file offset where the program's last section ends, from its PE headers.
std::optional<std::uint64_t> endOfSections(std::string_view b) {
    if (b.size() < 64 || b.substr(0, 2) != "MZ") return std::nullopt;
    const std::uint64_t pe = littleEndian(b, 0x3C, 4);
    if (pe + 24 > b.size() || b.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
    const std::uint64_t sections = littleEndian(b, pe + 6, 2);
    const std::uint64_t table = pe + 24 + littleEndian(b, pe + 20, 2);
    if (sections == 0 || table + 40 * sections > b.size()) return std::nullopt;
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t rawSize = littleEndian(b, table + 40 * i + 16, 4);
        const std::uint64_t rawOffset = littleEndian(b, table + 40 * i + 20, 4);
        if (rawSize != 0 && rawOffset + rawSize > end) end = rawOffset + rawSize;
    }
    if (end == 0) return std::nullopt;
    return end;
}

// The payload header's two forms (docs/payload.md): "#" a decimal digit, "*" a
// lower-case hex digit; the stamp's size is the first run of digits, its digest the
// first run of hex digits.
constexpr std::string_view kHeaderV2 =
    "QUEV-PAYLOAD 2\nstamp ################\nimage ################\n"
    "stamp-sha256 ****************************************************************\n"
    "image-sha256 ****************************************************************\n";
constexpr std::string_view kHeaderV1 = "QUEV-PAYLOAD 1\nstamp ################\nimage ################\n";
constexpr std::size_t kStampSizeAt = 21, kStampDigestAt = 74;

bool matches(std::string_view pattern, std::string_view bytes) {
    if (bytes.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = bytes[i];
        if (pattern[i] == '#'   ? !(c >= '0' && c <= '9')
            : pattern[i] == '*' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                : c != pattern[i])
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> installerStamp(
    const std::function<std::optional<std::string>(std::uint64_t offset, std::size_t count)>& readAt) {
    const std::optional<std::string> head = readAt(0, 4096);
    if (!head) return std::nullopt;
    const std::optional<std::uint64_t> at = endOfSections(*head);
    if (!at) return std::nullopt;
    const std::optional<std::string> header = readAt(*at, kHeaderV2.size());
    if (!header) return std::nullopt;
    std::string_view h = *header;
    const bool v2 = matches(kHeaderV2, h);
    if (!v2 && !matches(kHeaderV1, h.substr(0, kHeaderV1.size()))) return std::nullopt;
    const std::uint64_t size = *decimalAt(h, kStampSizeAt, 16);
    if (size == 0 || size > kMaxStamp) return std::nullopt;
    const std::uint64_t stampAt = *at + (v2 ? kHeaderV2.size() : kHeaderV1.size());
    std::optional<std::string> stamp = readAt(stampAt, std::size_t(size));
    if (!stamp || stamp->size() != size) return std::nullopt;
    if (v2 && quev::toHex(quev::sha256(stamp->data(), stamp->size())) != h.substr(kStampDigestAt, 64))
        return std::nullopt;
    return stamp;
}

}  // namespace detail

#ifdef _WIN32

// The library's Windows helpers (quev_win.h), in every function below.
using namespace win;

namespace {

// This process's hand-over: none, one ready (prepared, not yet committed), or one
// committed; a process hands over once.
enum : int { kNoHandOver, kHandOverReady, kHandedOver };
std::atomic<int> handOverState{kNoHandOver};

void closeHandle(void*& h) {
    if (h) CloseHandle(static_cast<HANDLE>(h));
    h = nullptr;
}

}  // namespace

struct HandOverAccess {
    static HandOver failed(std::string error) {
        HandOver h;
        h.error_ = std::move(error);
        return h;
    }
    static HandOver ready(HANDLE process, HANDLE thread, HANDLE file, DWORD processId, std::string version,
                          std::string what, std::wstring path) {
        HandOver h;
        h.path_ = std::move(path);
        h.process_ = process;
        h.thread_ = thread;
        h.file_ = file;
        h.processId_ = processId;
        h.version_ = std::move(version);
        h.what_ = std::move(what);
        return h;
    }
};

namespace {

// The checks and the suspended process; `shown` is the path as the texts name it.
std::string movedText(const std::string& what, const std::wstring& path) {
    return "cannot start " + what + ": " + narrow(path) + " no longer leads to the file that was checked";
}

// The two handles are of one and the same file: one volume and one file ID (the
// 128-bit ID where the volume gives one, else the 64-bit index), whatever the names.
bool sameFile(HANDLE a, HANDLE b) {
    // FILE_ID_INFO (Windows 8 on), declared here so that the library needs no
    // newer headers than the client's own.
    struct FileIdInfo {
        ULONGLONG volume;
        BYTE id[16];
    } ia{}, ib{};
    const auto idInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
    if (GetFileInformationByHandleEx(a, idInfo, &ia, sizeof ia) &&
        GetFileInformationByHandleEx(b, idInfo, &ib, sizeof ib))
        return ia.volume == ib.volume && std::memcmp(ia.id, ib.id, sizeof ia.id) == 0;
    BY_HANDLE_FILE_INFORMATION fa{}, fb{};
    return GetFileInformationByHandle(a, &fa) && GetFileInformationByHandle(b, &fb) &&
           fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber && fa.nFileIndexHigh == fb.nFileIndexHigh &&
           fa.nFileIndexLow == fb.nFileIndexLow;
}

// The path leads to the open file now, whatever it led to before.
bool leadsTo(const std::wstring& path, HANDLE file) {
    // Attribute access only, which no sharing mode of a holder refuses.
    const Handle other(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    return other && sameFile(other.get(), file);
}

// The open file's path as its volume names it, every link on the way resolved
// (a folder link, a junction), so that no name on it can be pointed elsewhere
// while the file is held: Windows renames no folder that holds an open file,
// and makes no link of a folder that is not empty. In the plain form
// ("C:\...", "\\server\share\...") where that names the same file (shorter than
// MAX_PATH, no element that ends in a dot or a blank, which the plain form
// drops), else in the "\\?\" form the system gives. Empty, with `failure` set,
// when the system cannot say.
std::wstring finalPath(HANDLE file, DWORD& failure) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(file, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) {
            failure = GetLastError();
            return {};
        }
        const bool whole = n < path.size();
        path.resize(n);
        if (whole) break;
    }
    std::wstring plain;
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) plain = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() > 6 && path[5] == L':' && path[6] == L'\\')
        plain = path.substr(4);
    if (plain.empty() || plain.size() >= MAX_PATH) return path;
    for (std::size_t i = 1; i <= plain.size(); ++i)
        if ((i == plain.size() || plain[i] == L'\\') && (plain[i - 1] == L'.' || plain[i - 1] == L' ')) return path;
    return plain;
}

HandOver prepareChecked(const std::wstring& path, const std::string& shown, std::string_view expectedSha256,
                        const UpdateChecks& checks, void (*afterChecks)(void*), void* context) {
    const std::string what = "the installer " + shown;
    std::string error;
    const std::optional<std::string> expected = expectedDigest(expectedSha256, shown, error);
    if (!expected) return HandOverAccess::failed("the checksum text for " + shown + " is not usable: " + error);
    if (path.empty()) return HandOverAccess::failed("no installer path given");
    // Read sharing only: nobody can write, replace, rename or delete the file
    // while it is held, so what was checked is what gets started.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return HandOverAccess::failed("cannot open " + what + ": " + systemText(GetLastError()));
    // The installer is created from the file's own path, not from the path it
    // was opened by: a folder link on that one may be pointed elsewhere after the
    // checks, or before the installer opens its own file to read the client it
    // carries. Asked at once, while nothing else has run.
    DWORD failure = 0;
    const std::wstring ownPath = finalPath(file.get(), failure);
    if (ownPath.empty())
        return HandOverAccess::failed("cannot tell where " + what + " lies: " + systemText(failure));
    DWORD readFailure = 0;
    const std::optional<std::string> actual = hashOf(file.get(), readFailure);
    if (!actual) return HandOverAccess::failed("cannot read " + what + ": " + systemText(readFailure));
    if (*actual != *expected)
        return HandOverAccess::failed(what + " does not match its checksum: its SHA-256 is " + *actual +
                                      ", the .sha256 text gives " + *expected);
    if (checks.signature || detail::pinsSigner(checks))
        if (std::string e = detail::signatureError(path, file.get(), what, checks); !e.empty())
            return HandOverAccess::failed(e);
    const HANDLE held = file.get();
    const std::optional<std::string> stamp = detail::installerStamp(
        [held](std::uint64_t offset, std::size_t count) { return readAt(held, offset, count); });
    if (afterChecks) afterChecks(context);

    // Out of the caller's job where it allows that: a job that ends its processes
    // when the client's launcher closes it would end the installer too. A job that
    // allows no breakaway refuses the flag (access denied); then the installer
    // stays in it.
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    for (const DWORD breakaway : {DWORD(CREATE_BREAKAWAY_FROM_JOB), DWORD(0)}) {
        std::wstring commandLine = L"\"" + ownPath + L"\" --update";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started =
            CreateProcessW(ownPath.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | breakaway, nullptr, nullptr, &startup, &process);
        failure = started ? 0 : GetLastError();
        if (started || failure != ERROR_ACCESS_DENIED) break;
    }
    if (!started) return HandOverAccess::failed("cannot start " + what + ": " + systemText(failure));
    Handle processHandle(process.hProcess), threadHandle(process.hThread);
    const auto endInstaller = [&process] {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    };
    // Where the file system lets a folder on the way be renamed (Windows does
    // not, while the file is held), the program may have come from elsewhere.
    if (!leadsTo(ownPath, file.get())) {
        endInstaller();
        return HandOverAccess::failed(movedText(what, ownPath));
    }
    // The installer's own handle to its file, which it never learns of, holds the
    // file as long as the installer runs, after this process has ended.
    HANDLE inInstaller = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file.get(), process.hProcess, &inInstaller, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        const DWORD e = GetLastError();
        endInstaller();
        return HandOverAccess::failed("cannot hold " + what + " for the installer's run: " + systemText(e));
    }
    return HandOverAccess::ready(processHandle.release(), threadHandle.release(), file.release(),
                                 process.dwProcessId, stamp.value_or(""), what, ownPath);
}

HandOver prepare(const std::wstring& path, const std::string& shown, std::string_view expectedSha256,
                 const UpdateChecks& checks, void (*afterChecks)(void*), void* context) {
    int state = kNoHandOver;
    if (!handOverState.compare_exchange_strong(state, kHandOverReady))
        return HandOverAccess::failed(state == kHandOverReady
                                          ? "an update is already being handed over from this process"
                                          : "an update was already handed over from this process");
    HandOver h = prepareChecked(path, shown, expectedSha256, checks, afterChecks, context);
    if (!h.ready()) handOverState.store(kNoHandOver);
    return h;
}

HandOver prepareUtf8(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks,
                     void (*afterChecks)(void*), void* context) {
    if (!detail::isUtf8(installerPath))
        return HandOverAccess::failed(
            "the installer path is not UTF-8 text (a path in the ANSI code page, as std::filesystem::path::string() "
            "or an ...A function gives it?): pass it as UTF-8 or as a std::wstring");
    return prepare(widen(installerPath), installerPath, expectedSha256, checks, afterChecks, context);
}

Outcome commitPrepared(HandOver h) {
    if (!h.ready()) return {h.error()};
    return h.commit();
}

}  // namespace

HandOver::HandOver(HandOver&& o) noexcept
    : process_(o.process_),
      thread_(o.thread_),
      file_(o.file_),
      processId_(o.processId_),
      error_(std::move(o.error_)),
      version_(std::move(o.version_)),
      what_(std::move(o.what_)),
      path_(std::move(o.path_)) {
    o.process_ = o.thread_ = o.file_ = nullptr;
    o.processId_ = 0;
}

HandOver& HandOver::operator=(HandOver&& o) noexcept {
    if (this != &o) {
        abandon();
        process_ = o.process_;
        thread_ = o.thread_;
        file_ = o.file_;
        processId_ = o.processId_;
        error_ = std::move(o.error_);
        version_ = std::move(o.version_);
        what_ = std::move(o.what_);
        path_ = std::move(o.path_);
        o.process_ = o.thread_ = o.file_ = nullptr;
        o.processId_ = 0;
    }
    return *this;
}

HandOver::~HandOver() { abandon(); }

Outcome HandOver::commit() {
    if (!ready()) return {error_.empty() ? "no update is prepared" : error_};
    // The installer opens its own file by this path to read the client it carries.
    if (!leadsTo(path_, static_cast<HANDLE>(file_))) {
        const std::string moved = movedText(what_, path_);
        abandon();
        return {moved};
    }
    // The record first: once the installer runs, this client may be ended any moment.
    const std::wstring localAppData = envValue(L"LOCALAPPDATA");
    bool recorded = false;
    if (!version_.empty() && !localAppData.empty()) {
        // A note of a failed update left now is this installer's.
        detail::removeFailedUpdateNote(localAppData);
        recorded = detail::putHandOverRecord(localAppData, {version_, runningVersion(localAppData), false});
    }
    if (ResumeThread(static_cast<HANDLE>(thread_)) == DWORD(-1)) {
        const DWORD e = GetLastError();
        if (recorded) detail::removeHandOverRecord(localAppData);
        abandon();
        return {"cannot start " + what_ + ": " + systemText(e)};
    }
    closeHandle(thread_);
    closeHandle(process_);
    closeHandle(file_);  // the installer holds its own handle to it now
    handOverState.store(kHandedOver);
    return {};
}

void HandOver::abandon() {
    if (!ready()) return;
    TerminateProcess(static_cast<HANDLE>(process_), 1);
    WaitForSingleObject(static_cast<HANDLE>(process_), 5000);
    closeHandle(thread_);
    closeHandle(process_);
    closeHandle(file_);
    processId_ = 0;
    handOverState.store(kNoHandOver);
}

HandOver prepareUpdate(const std::string& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks) {
    return prepareUtf8(installerPath, expectedSha256, checks, nullptr, nullptr);
}

HandOver prepareUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks) {
    return prepare(installerPath, detail::utf8(installerPath), expectedSha256, checks, nullptr, nullptr);
}

Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks) {
    return commitPrepared(prepareUtf8(installerPath, expectedSha256, checks, nullptr, nullptr));
}

Outcome startUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                    const UpdateChecks& checks) {
    return commitPrepared(prepareUpdate(installerPath, expectedSha256, checks));
}

namespace detail {

Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks,
                    void (*afterChecks)(void*), void* context) {
    return commitPrepared(prepareUtf8(installerPath, expectedSha256, checks, afterChecks, context));
}

HandOver prepareUpdate(const std::wstring& installerPath, std::string_view expectedSha256,
                       const UpdateChecks& checks, void (*afterChecks)(void*), void* context) {
    return prepare(installerPath, utf8(installerPath), expectedSha256, checks, afterChecks, context);
}

}  // namespace detail

#endif  // _WIN32

}  // namespace quev::client
