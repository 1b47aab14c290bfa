#include "shell/process.h"

#include <windows.h>

#include <memory>
#include <optional>

#include "child/environment.h"
#include "child/lookup.h"
#include "child/quote.h"
#include "win/envvar.h"
#include "win/fileops.h"
#include "win/handle.h"
#include "win/job.h"
#include "win/wstr.h"

namespace quev {

namespace {

constexpr DWORD kCreationFlags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
static_assert(kCreationFlags == 0x08080400);

// How long a child that was ended at the bound is given to go.
constexpr DWORD kEndedChildWaitMs = 5000;

// The installer's current directory; nothing when UTF-8 cannot carry it exactly
// (an unpaired surrogate), since the lookup would then look into another folder
// than the one the system searches.
std::optional<std::string> currentDirectory() {
    std::wstring dir(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetCurrentDirectoryW(DWORD(dir.size()), dir.data());
        if (n == 0) return std::string();
        if (n < dir.size()) {
            dir.resize(n);
            if (!isWellFormedUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(dir.data()), n)))
                return std::nullopt;
            return narrow(dir);
        }
        dir.assign(n, L'\0');
    }
}

// The system folder, where a child's current directory is set: a DLL that a tool
// loads by name and does not find beside itself or among the system's is then
// never taken from the folder the installer was started in (usually Downloads).
std::wstring systemDirectory() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return (n > 0 && n < MAX_PATH) ? std::wstring(buf, n) : std::wstring();
}

class SystemFileProbe final : public FileProbe {
public:
    bool isFile(const std::string& path) override { return fileops::isFile(path); }
    bool sameFile(const std::string& a, const std::string& b) override { return fileops::sameFile(a, b); }
};

UniqueFile openNul(DWORD access) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return UniqueFile(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A process-thread attribute list that names the only handles a child inherits.
class InheritList {
public:
    explicit InheritList(HANDLE* handles, size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        ok_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                        count * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return ok_ ? list_ : nullptr; }

private:
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ok_ = false;
};

std::wstring systemRoot() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH);
    return (n > 0 && n < MAX_PATH) ? std::wstring(buf, n) : std::wstring(L"C:\\Windows");
}

std::wstring environmentForChild() {
    const EnvironmentBlock block;
    const std::wstring root = systemRoot();
    const std::u16string env =
        childEnvironment(environmentBlockView(reinterpret_cast<const char16_t*>(block.unsafeGet())),
                         std::u16string_view(reinterpret_cast<const char16_t*>(root.data()), root.size()));
    return std::wstring(env.begin(), env.end());
}

}  // namespace

bool ProcessRunner::run(std::string_view name, const std::vector<std::string>& args, Wait wait) const {
    const std::optional<std::string> cmd = commandLine(name, args);
    if (!cmd) return false;

    // Read exactly: a name with an unpaired surrogate must not turn into another
    // name on its way through UTF-8 (such a PATH or PATHEXT reads as unset).
    LookupContext ctx;
    ctx.path = exactEnvironmentVariable("PATH");
    ctx.pathExt = exactEnvironmentVariable("PATHEXT");
    ctx.noCurrentDirectory = environmentVariable("NoDefaultCurrentDirectoryInExePath").has_value();
    const std::optional<std::string> current = currentDirectory();
    if (!current) return false;
    ctx.currentDirectory = *current;
    SystemFileProbe probe;
    const std::optional<std::string> exe = findExecutable(name, ctx, probe);
    if (!exe) return false;

    UniqueFile in = openNul(GENERIC_READ);
    UniqueFile out = openNul(GENERIC_WRITE);
    UniqueFile err = openNul(GENERIC_WRITE);
    if (!in || !out || !err) return false;
    HANDLE inherited[] = {in.unsafeGet(), out.unsafeGet(), err.unsafeGet()};
    InheritList inheritList(inherited, 3);
    if (!inheritList.get()) return false;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in.unsafeGet();
    si.StartupInfo.hStdOutput = out.unsafeGet();
    si.StartupInfo.hStdError = err.unsafeGet();
    si.lpAttributeList = inheritList.get();

    const std::wstring application = widen(*exe);
    std::wstring commandText = widen(*cmd);  // CreateProcessW may write into it
    std::wstring environment = environmentForChild();
    // A waited-for child (taskkill, PowerShell) starts in the system folder, and
    // suspended: it runs only once it is in its job, so nothing it starts can
    // escape the job. explorer is in neither: the client it starts must outlive
    // the installer, and it inherits explorer's current directory, which stays
    // the installer's own as it always was.
    const bool waited = wait == Wait::untilExit;
    std::wstring directory;
    // Ended when the child's wait ends at the bound, when the call returns, and
    // when the installer itself ends for any reason: nothing the child started
    // goes on running on the installer's behalf.
    std::optional<KillOnCloseJob> job;
    if (waited) {
        directory = systemDirectory();
        if (directory.empty()) return false;
        job.emplace();
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application.c_str(), commandText.data(), nullptr, nullptr, TRUE,
                        kCreationFlags | (waited ? CREATE_SUSPENDED : 0), environment.data(),
                        waited ? directory.c_str() : nullptr, &si.StartupInfo, &pi))
        return false;
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    if (!waited) return true;
    // Without a job (none could be made, or the installer's own job allows none
    // below it) the child still runs, and is ended alone at the bound.
    const bool inJob = job->assign(process.unsafeGet());
    if (ResumeThread(thread.unsafeGet()) == DWORD(-1)) {
        TerminateProcess(process.unsafeGet(), 1);
        return false;
    }
    if (WaitForSingleObject(process.unsafeGet(), exitBoundMs_) != WAIT_OBJECT_0) {
        // Ended through our own handles, so only this child and what it started
        // are touched; the short wait lets it go before the caller goes on (its
        // files, its image).
        if (inJob) job->terminate();
        else TerminateProcess(process.unsafeGet(), 1);
        WaitForSingleObject(process.unsafeGet(), kEndedChildWaitMs);
        return false;
    }
    return true;
}

}  // namespace quev
