// quev-pack check-client --image CLIENT.exe --stamp 1.2.3 [--seconds N]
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
// one on the client image's Authenticode signature (signature.h). The
// throw-away folder is removed afterwards without following any link in it.
#include "check_client.h"

#include <cstdio>
#include <optional>
#include <string>

#include "client_verdict.h"
#include "signature.h"
#include "verify.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>

#include "handshake.h"
#include "utf.h"
#include "win/handle.h"
#include "win/removetree.h"
#endif

namespace quev::pack {

namespace {

constexpr const char* kUsage = "usage: quev-pack check-client --image CLIENT.exe --stamp TEXT [--seconds N]";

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
};

std::optional<Options> parse(const std::vector<std::string>& args, int& status) {
    Options o;
    bool haveImage = false, haveStamp = false, haveSeconds = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (name == "--image" || name == "--stamp" || name == "--seconds") {
            if (i + 1 == args.size()) {
                status = usageError(name + " needs a value");
                return std::nullopt;
            }
            value = args[++i];
        }
        bool* seen = name == "--image"     ? &haveImage
                     : name == "--stamp"   ? &haveStamp
                     : name == "--seconds" ? &haveSeconds
                                           : nullptr;
        if (!seen) {
            status = usageError((name.rfind("--", 0) == 0 ? "unknown option " : "unexpected argument ") + name);
            return std::nullopt;
        }
        if (*seen) {
            status = usageError(name + " given twice");
            return std::nullopt;
        }
        *seen = true;
        if (name == "--image") o.image = value;
        if (name == "--stamp") o.stamp = value;
        if (name == "--seconds") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > 600) {
                status = usageError("--seconds takes a whole number from 1 to 600, not \"" + value + "\"");
                return std::nullopt;
            }
            o.seconds = int(n);
        }
    }
    if (!haveImage || o.image.empty()) {
        status = usageError("--image is missing");
        return std::nullopt;
    }
    if (!haveStamp || o.stamp.empty()) {
        status = usageError("--stamp is missing");
        return std::nullopt;
    }
    return o;
}

#ifdef _WIN32

std::wstring wide(const std::string& s) {
    const std::u16string u = quev::utf8ToUtf16(s);
    return std::wstring(u.begin(), u.end());
}
std::string utf8(const std::wstring& s) { return quev::utf16ToUtf8(std::u16string(s.begin(), s.end())); }

std::string systemText(DWORD code) {
    quev::LocalMemory<wchar_t> buffer;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
    const std::string text = n ? utf8(std::wstring(buffer.unsafeGet(), n)) : "error " + std::to_string(code);
    return std::string(quev::trimWhiteSpace(text));
}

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
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            const std::wstring entry = p;
            if (_wcsnicmp(entry.c_str(), L"LOCALAPPDATA=", 13) == 0) continue;
            block += entry;
            block += L'\0';
        }
        FreeEnvironmentStringsW(env);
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

// True once nothing of the client runs any more: no process is left in its job
// (or, outside a job, the client itself has ended).
bool nothingRuns(HANDLE job, bool inJob, HANDLE process) {
    if (!inJob) return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
           info.ActiveProcesses == 0;
}

// "client image: " and whether the image is signed, and by whom.
void showSignature(const std::wstring& image) {
    Signature s;
    s.status = Signature::Status::broken;
    s.problem = "the image cannot be read";
    if (std::FILE* f = _wfopen(image.c_str(), L"rb")) {
        if (_fseeki64(f, 0, SEEK_END) == 0)
            if (const long long size = _ftelli64(f); size >= 0) s = readSignature(f, 0, std::uint64_t(size));
        std::fclose(f);
    }
    std::printf("client image: %s\n", describe(s).c_str());
}

// A place the client may write to instead, with what it was before the start.
struct Elsewhere {
    std::wstring folder;
    std::string reason;
    Seen before;
};

int run(const Options& o) {
    const std::wstring image = fullPath(wide(o.image));
    if (GetFileAttributesW(image.c_str()) == INVALID_FILE_ATTRIBUTES)
        return fail("client image " + o.image + ": " + systemText(GetLastError()));

    wchar_t temp[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, temp)) return fail("no temp folder: " + systemText(GetLastError()));
    const std::wstring root = std::wstring(temp) + L"quev-check-client-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(GetTickCount64());
    const std::wstring localAppData = root + L"\\AppData\\Local";
    const std::wstring installDir = localAppData + L"\\MireloCloud\\Quev";
    for (const std::wstring& d :
         {root, root + L"\\AppData", localAppData, localAppData + L"\\MireloCloud", installDir})
        CreateDirectoryW(d.c_str(), nullptr);
    // Afterwards the folder goes, never through a link in it (one the client or
    // anything else left there leads to files that are not the check's).
    struct Cleanup {
        std::wstring root;
        ~Cleanup() {
            if (!quev::removeTree(root))
                std::fprintf(
                    stderr,
                    "quev-pack: check-client: could not remove its throw-away folder %s whole (a file in it "
                    "still in use, or a link the system would not remove; no link in it was followed)\n",
                    utf8(root).c_str());
        }
    } cleanup{root};
    if (!writeWhole(installDir + L"\\version.txt", o.stamp))
        return fail("cannot lay out " + utf8(installDir) + "\\version.txt: " + systemText(GetLastError()));
    const std::wstring healthPath = installDir + L"\\update-health.txt";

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

    // The client in a job that ends it and all it started when the check is done.
    const quev::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.unsafeGet(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    // No fault or critical-error boxes for the client, which takes this process's
    // error mode: a crash ends it at once instead of waiting for a dialog.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    std::wstring environment = environmentWith(localAppData);
    std::wstring commandLine = L"\"" + image + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(), root.c_str(), &startup,
                        &pi))
        return fail("cannot start the client " + o.image + ": " + systemText(GetLastError()));
    const quev::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    const bool inJob = job && AssignProcessToJobObject(job.unsafeGet(), process.unsafeGet());
    const ULONGLONG startTick = GetTickCount64();
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(process.unsafeGet(), &created, &exited, &kernel, &user);
    ResumeThread(thread.unsafeGet());
    const auto sinceStart = [&](ULONGLONG fileTime) {
        const long long d = (static_cast<long long>(fileTime) - static_cast<long long>(ticks(created))) / 10000;
        return d < 0 ? 0 : d;
    };

    ClientRun result;
    result.stamp = o.stamp;
    result.seconds = o.seconds;
    // Between the looks, every 100 ms: has the client crashed, or has everything in
    // its job ended? Either way nothing will write the file any more, and the
    // watch ends. A crash shows as an exception's exit status, or, where the
    // system's crash handler keeps the crashed process alive under a debugger
    // (Wine's winedbg), as that debugger.
    bool over = false;
    const auto watchUntil = [&](ULONGLONG due) {
        for (;;) {
            const ULONGLONG now = GetTickCount64();
            if (now >= due) return;
            Sleep(DWORD(due - now < 100 ? due - now : 100));
            BOOL debugged = FALSE;
            if (CheckRemoteDebuggerPresent(process.unsafeGet(), &debugged) && debugged) {
                result.debuggerAttached = true;
                result.debuggerAfterMs = static_cast<long long>(GetTickCount64() - startTick);
                over = true;
                return;
            }
            if (nothingRuns(job.unsafeGet(), inJob, process.unsafeGet())) {
                result.nothingLeft = true;
                over = true;
                return;
            }
        }
    };
    Seen seen;
    const auto lookNow = [&] {
        seen = look(healthPath);
        if (seen.exists && !seen.tooLarge && quev::isConfirmed(seen.content, o.stamp)) {
            result.confirmed = true;
            result.confirmedAfterMs = sinceStart(seen.written);
        }
    };
    for (int poll = 1; poll <= o.seconds && !result.confirmed && !over; ++poll) {
        watchUntil(startTick + ULONGLONG(poll) * 1000);
        lookNow();  // a poll, or after the watch ended early the last look, which sees all there is
    }
    if (seen.exists && !seen.tooLarge) result.health = seen.content;
    result.healthTooLarge = seen.tooLarge;
    if (!seen.exists && !over) {
        // As long again after the last poll: a write then is late, not missing.
        const ULONGLONG until = GetTickCount64() + ULONGLONG(o.seconds) * 1000;
        while (GetTickCount64() < until && !over) {
            watchUntil(GetTickCount64() + 100);
            if (const Seen late = look(healthPath); late.exists) {
                result.writtenLateAfterMs = sinceStart(late.written);
                result.lateHealth = late.content;
                break;
            }
        }
    }
    if (WaitForSingleObject(process.unsafeGet(), 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.unsafeGet(), &code);
        GetProcessTimes(process.unsafeGet(), &created, &exited, &kernel, &user);
        result.exitedWith = code;
        result.exitedAfterMs = sinceStart(ticks(exited));
    }
    if (inJob) TerminateJobObject(job.unsafeGet(), 1);
    else TerminateProcess(process.unsafeGet(), 1);
    WaitForSingleObject(process.unsafeGet(), 5000);

    if (!seen.exists && !result.writtenLateAfterMs)
        for (const Elsewhere& e : elsewhere)
            if (_wcsicmp(e.folder.c_str(), installDir.c_str()) != 0)
                if (const Seen after = look(e.folder + L"\\update-health.txt");
                    after.exists && !(after == e.before)) {
                    result.writtenElsewhere = utf8(e.folder);
                    result.elsewhereReason = e.reason;
                    break;
                }
    std::printf("%s\n", verdict(result).c_str());
    showSignature(image);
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
