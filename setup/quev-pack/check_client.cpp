// quev-pack check-client --image CLIENT.exe --stamp 1.2.3 [--seconds N] [--ca FILE]
//
// Lays out a throw-away LOCALAPPDATA with MireloCloud\Quev\version.txt holding
// the stamp, starts the client directly with that LOCALAPPDATA (in a job, so that
// it and everything it starts end with the check), reads update-health.txt as the
// installer does (N polls, 1 s apart, the first 1 s after the start, at most
// 64 KiB), then keeps watching as long again to tell a late write from none; the
// watch ends early once the client has crashed or nothing of it runs any more. It
// also watches the places a client that does not follow LOCALAPPDATA writes to: the user's own
// local application data folder (the shell's known folder) and the folder beside
// its image. One verdict line on the standard output (client_verdict.h), then
// one on the client image's Authenticode signature (verification.h; --ca FILE:
// the certificate authorities to verify its signer against). The
// throw-away folder is removed afterwards without following any link in it.
#include "check_client.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_verdict.h"
#include "options.h"
#include "verification.h"
#include "verify.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>

#include "handshake.h"
#include "win/handle.h"
#include "win/job.h"
#include "win/removetree.h"
#include "win/syserror.h"
#include "win/wstr.h"
#endif

namespace quev::pack {

namespace {

constexpr const char* kUsage =
    "usage: quev-pack check-client --image CLIENT.exe --stamp TEXT [--seconds N] [--ca FILE]";

int usageError(const std::string& what) {
    std::fprintf(stderr, "quev-pack: check-client: %s (%s)\n", what.c_str(), kUsage);
    return 2;
}

// The polls below are a second apart, as the installer's are.
static_assert(kPollIntervalMs == 1000);

struct Options {
    std::string image, stamp;
    // As long as the installer polls: its poll count, one poll a second.
    int seconds = kPollAttempts;
    Trust trust;
};

// --seconds: a whole number from 1 to 600.
std::optional<int> secondsOf(const std::string& value) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 1 || n > 600) return std::nullopt;
    return int(n);
}

std::optional<std::string> secondsRefusal(const std::string& value) {
    if (secondsOf(value)) return std::nullopt;
    return "--seconds takes a whole number from 1 to 600, not \"" + value + "\"";
}

std::optional<Options> parse(const std::vector<std::string>& args, int& status) {
    std::optional<std::string> image, stamp, seconds, ca;
    if (const std::optional<std::string> wrong = readOptions(
            args,
            {{"--image", &image}, {"--stamp", &stamp}, {"--seconds", &seconds, secondsRefusal}, {"--ca", &ca}})) {
        status = usageError(*wrong);
        return std::nullopt;
    }
    if (!image || image->empty()) {
        status = usageError("--image is missing");
        return std::nullopt;
    }
    if (!stamp || stamp->empty()) {
        status = usageError("--stamp is missing");
        return std::nullopt;
    }
    Options o;
    o.image = *image;
    o.stamp = *stamp;
    if (seconds) o.seconds = *secondsOf(*seconds);
    if (ca) o.trust.caFile = *ca;
    return o;
}

#ifdef _WIN32

using quev::narrow;
using quev::systemMessage;
using quev::widen;

int fail(const std::string& what) {
    std::fprintf(stderr, "quev-pack: check-client: %s\n", what.c_str());
    return 1;
}

ULONGLONG ticks(const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// A file as one look at it saw it, read as the installer reads it: no more than
// kMaxHandshakeFileSize bytes, a larger file being no confirmation at all.
struct Seen {
    bool exists = false;
    bool tooLarge = false;  // more than kMaxHandshakeFileSize bytes (content: nothing)
    ULONGLONG written = 0;  // FILETIME units
    std::string content;
    bool operator==(const Seen& o) const {
        return exists == o.exists && tooLarge == o.tooLarge && written == o.written && content == o.content;
    }
};

Seen look(const std::wstring& path) {
    Seen s;
    const quev::UniqueFile f(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return s;
    FILETIME written{};
    GetFileTime(f.unsafeGet(), nullptr, nullptr, &written);
    char buffer[4096];
    DWORD got = 0;
    // As the installer does: in steps, stopping one step past the limit.
    while (ReadFile(f.unsafeGet(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        if (got > quev::kMaxHandshakeFileSize - s.content.size()) {
            s.tooLarge = true;
            s.content.clear();
            break;
        }
        s.content.append(buffer, got);
    }
    s.exists = true;
    s.written = ticks(written);
    return s;
}

bool writeWhole(const std::wstring& path, const std::string& data) {
    const quev::UniqueFile f(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return f && WriteFile(f.unsafeGet(), data.data(), DWORD(data.size()), &written, nullptr) &&
           written == data.size();
}

// This process's environment with LOCALAPPDATA replaced, as a block for CreateProcessW.
std::wstring environmentWith(const std::wstring& localAppData) {
    std::wstring block;
    const quev::EnvironmentBlock env;
    for (const wchar_t* p = env.unsafeGet(); p && *p; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        if (_wcsnicmp(entry.c_str(), L"LOCALAPPDATA=", 13) == 0) continue;
        block += entry;
        block += L'\0';
    }
    block += L"LOCALAPPDATA=" + localAppData;
    block += L'\0';
    block += L'\0';
    return block;
}

std::wstring knownLocalAppData() {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path) out = path;
    CoTaskMemFree(path);
    return out;
}

std::wstring fullPath(const std::wstring& path) {
    wchar_t buffer[32768];
    const DWORD n = GetFullPathNameW(path.c_str(), 32768, buffer, nullptr);
    return n > 0 && n < 32768 ? std::wstring(buffer, n) : path;
}

std::wstring folderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// "client image: " and whether the image is signed, and by whom.
void showSignature(const std::wstring& image, const Trust& trust) {
    Verdict v;
    v.status = Verdict::Status::broken;
    v.problem = "the image cannot be read";
    if (std::FILE* f = _wfopen(image.c_str(), L"rb")) {
        if (_fseeki64(f, 0, SEEK_END) == 0)
            if (const long long size = _ftelli64(f); size >= 0)
                v = verifySignature(f, 0, std::uint64_t(size), trust);
        std::fclose(f);
    }
    std::printf("client image: %s\n", describe(v).c_str());
}

// The throw-away LOCALAPPDATA the client is given, below `root`, with
// MireloCloud\Quev made in it. Afterwards it goes, never through a link in it (one
// the client or anything else left there leads to files that are not the check's).
class ThrowAwayProfile {
public:
    explicit ThrowAwayProfile(std::wstring folder)
        : root(std::move(folder)),
          localAppData(root + L"\\AppData\\Local"),
          installDir(localAppData + L"\\MireloCloud\\Quev") {
        for (const std::wstring& d :
             {root, root + L"\\AppData", localAppData, localAppData + L"\\MireloCloud", installDir})
            CreateDirectoryW(d.c_str(), nullptr);
    }
    ThrowAwayProfile(const ThrowAwayProfile&) = delete;
    ThrowAwayProfile& operator=(const ThrowAwayProfile&) = delete;
    ~ThrowAwayProfile() {
        std::vector<quev::LinkLeft> left;
        const bool gone = quev::removeTree(root, &left);
        for (const quev::LinkLeft& link : left)
            std::fprintf(stderr,
                         "quev-pack: check-client: left %s in its throw-away folder: it leads to %s, which is not "
                         "the check's to remove\n",
                         narrow(quev::shownPath(link.path)).c_str(), narrow(quev::shownPath(link.leadsTo)).c_str());
        if (!gone)
            std::fprintf(stderr,
                         "quev-pack: check-client: could not remove its throw-away folder %s whole (a file in it "
                         "still in use, or a link the system would not remove; no link in it was followed)\n",
                         narrow(root).c_str());
    }

    const std::wstring root, localAppData, installDir;
};

// A place the client may write to instead, with what it was before the start.
struct Elsewhere {
    std::wstring folder;
    std::string reason;
    Seen before;
};

// The places a client that does not follow LOCALAPPDATA writes to, as they are
// before it starts: the user's own local application data folder (the shell's
// known folder) and the folder beside its image.
std::vector<Elsewhere> placesElsewhere(const std::wstring& image) {
    std::vector<Elsewhere> elsewhere;
    if (const std::wstring known = knownLocalAppData(); !known.empty())
        elsewhere.push_back(
            {known + L"\\MireloCloud\\Quev",
             "the user's local application data folder (the shell's known folder); the client reads "
             "the folder from elsewhere than LOCALAPPDATA",
             {}});
    elsewhere.push_back({folderOf(image),
                         "the folder of its own image; the client looks for the folder beside its "
                         "image instead of in LOCALAPPDATA",
                         {}});
    for (Elsewhere& e : elsewhere) e.before = look(e.folder + L"\\update-health.txt");
    return elsewhere;
}

// The client while it is checked: in a job that ends it and all it started when
// the check is done.
class Client {
public:
    // Starts the image with the profile's LOCALAPPDATA, in the profile's root;
    // 0, or the system's error code when it does not start.
    DWORD start(const std::wstring& image, const ThrowAwayProfile& profile) {
        // No fault or critical-error boxes for the client, which takes this
        // process's error mode: a crash ends it at once instead of waiting for
        // a dialog.
        SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        std::wstring environment = environmentWith(profile.localAppData);
        std::wstring commandLine = L"\"" + image + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION pi{};
        // Suspended until it is in the job, so that nothing it starts escapes it.
        if (!CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(), profile.root.c_str(),
                            &startup, &pi))
            return GetLastError();
        process_ = quev::UniqueHandle(pi.hProcess);
        thread_ = quev::UniqueHandle(pi.hThread);
        inJob_ = job_.assign(process_.unsafeGet());
        startTick_ = GetTickCount64();
        FILETIME created{}, exited{}, kernel{}, user{};
        GetProcessTimes(process_.unsafeGet(), &created, &exited, &kernel, &user);
        created_ = ticks(created);
        ResumeThread(thread_.unsafeGet());
        return 0;
    }

    // Milliseconds from the client's start: by this machine's clock since the
    // start, or between its creation and a file time.
    long long msSinceStart() const { return static_cast<long long>(GetTickCount64() - startTick_); }
    long long msFromStartTo(ULONGLONG fileTime) const {
        const long long d = (static_cast<long long>(fileTime) - static_cast<long long>(created_)) / 10000;
        return d < 0 ? 0 : d;
    }
    ULONGLONG startTick() const { return startTick_; }

    // Whether a debugger is attached to it (the system's crash handler).
    bool debugged() const {
        BOOL debugged = FALSE;
        return CheckRemoteDebuggerPresent(process_.unsafeGet(), &debugged) && debugged;
    }
    // True once nothing of the client runs any more: no process is left in its
    // job (or, outside a job, the client itself has ended).
    bool nothingRuns() const {
        if (!inJob_) return WaitForSingleObject(process_.unsafeGet(), 0) == WAIT_OBJECT_0;
        return job_.empty();
    }

    // Its exit status and when it ended, if it has ended; then it ends, with all
    // it started.
    void end(ClientRun& result) {
        if (WaitForSingleObject(process_.unsafeGet(), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process_.unsafeGet(), &code);
            FILETIME created{}, exited{}, kernel{}, user{};
            GetProcessTimes(process_.unsafeGet(), &created, &exited, &kernel, &user);
            result.exitedWith = code;
            result.exitedAfterMs = msFromStartTo(ticks(exited));
        }
        if (inJob_) job_.terminate();
        else TerminateProcess(process_.unsafeGet(), 1);
        WaitForSingleObject(process_.unsafeGet(), 5000);
    }

private:
    quev::KillOnCloseJob job_;
    quev::UniqueHandle process_, thread_;
    bool inJob_ = false;
    ULONGLONG startTick_ = 0;
    ULONGLONG created_ = 0;  // FILETIME units
};

// The watch of a started client: the installer's polls, then, when they saw no
// file, as long again to tell a late write from none. It ends early once the
// client has crashed or nothing of it runs any more.
class Watch {
public:
    Watch(const Client& client, std::wstring healthPath, const Options& o, ClientRun& result)
        : client_(client), healthPath_(std::move(healthPath)), o_(o), result_(result) {}

    // The polls, one a second from the start, until one confirms or the watch
    // is over; what the last look saw goes into the result.
    void polls() {
        for (int poll = 1; poll <= o_.seconds && !result_.confirmed && !over_; ++poll) {
            waitUntil(client_.startTick() + ULONGLONG(poll) * 1000);
            lookNow();  // a poll, or after the watch ended early the last look, which sees all there is
        }
        if (seen_.exists && !seen_.tooLarge) result_.health = seen_.content;
        result_.healthTooLarge = seen_.tooLarge;
    }

    // As long again after the last poll, when it saw no file: a write then is
    // late, not missing.
    void lateWrite() {
        if (seen_.exists || over_) return;
        const ULONGLONG until = GetTickCount64() + ULONGLONG(o_.seconds) * 1000;
        while (GetTickCount64() < until && !over_) {
            waitUntil(GetTickCount64() + 100);
            if (const Seen late = look(healthPath_); late.exists) {
                result_.writtenLateAfterMs = client_.msFromStartTo(late.written);
                result_.lateHealth = late.content;
                break;
            }
        }
    }

    // Whether the last poll saw update-health.txt at all.
    bool sawFile() const { return seen_.exists; }

private:
    // Between the looks, every 100 ms: has the client crashed, or has everything
    // in its job ended? Either way nothing will write the file any more, and the
    // watch is over. A crash shows as an exception's exit status, or, where the
    // system's crash handler keeps the crashed process alive under a debugger
    // (Wine's winedbg), as that debugger.
    void waitUntil(ULONGLONG due) {
        for (;;) {
            const ULONGLONG now = GetTickCount64();
            if (now >= due) return;
            Sleep(DWORD(due - now < 100 ? due - now : 100));
            if (client_.debugged()) {
                result_.debuggerAttached = true;
                result_.debuggerAfterMs = client_.msSinceStart();
                over_ = true;
                return;
            }
            if (client_.nothingRuns()) {
                result_.nothingLeft = true;
                over_ = true;
                return;
            }
        }
    }

    void lookNow() {
        seen_ = look(healthPath_);
        if (seen_.exists && !seen_.tooLarge && quev::isConfirmed(seen_.content, o_.stamp)) {
            result_.confirmed = true;
            result_.confirmedAfterMs = client_.msFromStartTo(seen_.written);
        }
    }

    const Client& client_;
    const std::wstring healthPath_;
    const Options& o_;
    ClientRun& result_;
    Seen seen_;
    bool over_ = false;
};

// Where the client wrote update-health.txt instead, when it wrote none in the
// profile: the first place elsewhere whose file is new or changed.
void lookElsewhere(const std::vector<Elsewhere>& elsewhere, const std::wstring& installDir, ClientRun& result) {
    for (const Elsewhere& e : elsewhere)
        if (_wcsicmp(e.folder.c_str(), installDir.c_str()) != 0)
            if (const Seen after = look(e.folder + L"\\update-health.txt"); after.exists && !(after == e.before)) {
                result.writtenElsewhere = narrow(e.folder);
                result.elsewhereReason = e.reason;
                return;
            }
}

int run(const Options& o) {
    const std::wstring image = fullPath(widen(o.image));
    if (GetFileAttributesW(image.c_str()) == INVALID_FILE_ATTRIBUTES)
        return fail("client image " + o.image + ": " + systemMessage(GetLastError()));
    if (!o.trust.caFile.empty())
        if (const std::optional<std::string> problem = authoritiesProblem(o.trust.caFile)) return fail(*problem);

    wchar_t temp[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, temp)) return fail("no temp folder: " + systemMessage(GetLastError()));
    const ThrowAwayProfile profile(std::wstring(temp) + L"quev-check-client-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount64()));
    if (!writeWhole(profile.installDir + L"\\version.txt", o.stamp))
        return fail("cannot lay out " + narrow(profile.installDir) +
                    "\\version.txt: " + systemMessage(GetLastError()));
    const std::vector<Elsewhere> elsewhere = placesElsewhere(image);

    Client client;
    if (const DWORD failure = client.start(image, profile))
        return fail("cannot start the client " + o.image + ": " + systemMessage(failure));
    ClientRun result;
    result.stamp = o.stamp;
    result.seconds = o.seconds;
    Watch watch(client, profile.installDir + L"\\update-health.txt", o, result);
    watch.polls();
    watch.lateWrite();
    client.end(result);

    if (!watch.sawFile() && !result.writtenLateAfterMs) lookElsewhere(elsewhere, profile.installDir, result);
    std::printf("%s\n", verdict(result).c_str());
    showSignature(image, o.trust);
    std::fflush(stdout);
    return result.confirmed ? 0 : 1;
}

#endif

}  // namespace

int checkClient(const std::vector<std::string>& args) {
    int status = 2;
    const std::optional<Options> o = parse(args, status);
    if (!o) return status;
#ifdef _WIN32
    return run(*o);
#else
    std::fprintf(stderr,
                 "quev-pack: check-client runs the client, so it needs Windows or Wine: run quev-pack.exe "
                 "check-client there (for instance: wine quev-pack.exe check-client --image %s --stamp %s)\n",
                 o->image.c_str(), o->stamp.c_str());
    return 1;
#endif
}

}  // namespace quev::pack
