#include "process.h"

#include <windows.h>

#include <memory>
#include <optional>

#include "../win/fileops.h"
#include "../win/handle.h"
#include "../win/wstr.h"
#include "environment.h"
#include "lookup.h"
#include "quote.h"

namespace quev {

namespace {

constexpr DWORD kCreationFlags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
static_assert(kCreationFlags == 0x08080400);

std::optional<std::string> environmentValue(const wchar_t* name) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The value may change between the two calls: ask again until it fits.
    std::wstring value;
    for (;;) {
        value.assign(n, L'\0');
        const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
        if (got < n) {
            value.resize(got);
            return narrow(value);
        }
        n = got;
    }
}

std::string currentDirectory() {
    std::wstring dir(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetCurrentDirectoryW(DWORD(dir.size()), dir.data());
        if (n == 0) return std::string();
        if (n < dir.size()) {
            dir.resize(n);
            return narrow(dir);
        }
        dir.assign(n, L'\0');
    }
}

// Opened only to read the identity of the file; every sharing mode allowed so a
// running program's image can be looked at too.
UniqueFile openForIdentity(const std::string& path) {
    return UniqueFile(CreateFileW(fileops::systemPath(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

class SystemFileProbe final : public FileProbe {
public:
    bool isFile(const std::string& path) override {
        const DWORD a = GetFileAttributesW(fileops::systemPath(path).c_str());
        return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
    }

    // One file is one volume serial number and one file index, whatever the names.
    bool sameFile(const std::string& a, const std::string& b) override {
        UniqueFile fa = openForIdentity(a);
        UniqueFile fb = openForIdentity(b);
        if (!fa || !fb) return false;
        BY_HANDLE_FILE_INFORMATION ia{}, ib{};
        if (!GetFileInformationByHandle(fa.unsafeGet(), &ia) || !GetFileInformationByHandle(fb.unsafeGet(), &ib))
            return false;
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
               ia.nFileIndexLow == ib.nFileIndexLow;
    }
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
    wchar_t* block = GetEnvironmentStringsW();
    const std::wstring root = systemRoot();
    const std::u16string env =
        childEnvironment(environmentBlockView(reinterpret_cast<const char16_t*>(block)),
                         std::u16string_view(reinterpret_cast<const char16_t*>(root.data()), root.size()));
    if (block) FreeEnvironmentStringsW(block);
    return std::wstring(env.begin(), env.end());
}

}  // namespace

bool runHidden(std::string_view name, const std::vector<std::string>& args, Wait wait) {
    const std::optional<std::string> cmd = commandLine(name, args);
    if (!cmd) return false;

    LookupContext ctx;
    ctx.path = environmentValue(L"PATH");
    ctx.pathExt = environmentValue(L"PATHEXT");
    ctx.noCurrentDirectory = environmentValue(L"NoDefaultCurrentDirectoryInExePath").has_value();
    ctx.currentDirectory = currentDirectory();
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
    PROCESS_INFORMATION pi{};
    // A null directory: the child starts in the installer's own current directory.
    if (!CreateProcessW(application.c_str(), commandText.data(), nullptr, nullptr, TRUE, kCreationFlags,
                        environment.data(), nullptr, &si.StartupInfo, &pi))
        return false;
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    if (wait == Wait::untilExit) WaitForSingleObject(process.unsafeGet(), INFINITE);
    return true;
}

}  // namespace quev
