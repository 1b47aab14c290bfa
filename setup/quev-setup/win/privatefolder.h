#pragma once
// The security of a folder made below LOCALAPPDATA: a protected DACL (nothing
// inherited from above) that gives full control to the user, SYSTEM and the
// Administrators, inherited by every file and folder below. Under the profile
// that is what the folder would inherit anyway; under a LOCALAPPDATA elsewhere (a
// drive root, a share) it keeps other accounts from replacing the client. One
// source for the installer's folders (win/fileops) and the client library's,
// which may make the same folders first: Win32 and the standard library only,
// C++17, header-only, and shipped as it is in the release kit beside the library
// (a client's build lines name no file for it).
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <string>

// MSVC links the library the descriptor comes from by this line; mingw-w64
// links it by default.
#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif

namespace quev {

// The descriptor, built for the user this process runs as.
class PrivateFolderSecurity {
public:
    PrivateFolderSecurity() {
        if (build()) return;
        const DWORD code = GetLastError();
        error_ = code ? code : ERROR_INVALID_SECURITY_DESCR;
    }
    PrivateFolderSecurity(const PrivateFolderSecurity&) = delete;
    PrivateFolderSecurity& operator=(const PrivateFolderSecurity&) = delete;
    ~PrivateFolderSecurity() {
        if (descriptor_) LocalFree(descriptor_);
    }

    // What CreateDirectoryW takes; nothing when the descriptor could not be
    // built, and error() then says why.
    SECURITY_ATTRIBUTES* attributes() { return error_ ? nullptr : &attributes_; }
    DWORD error() const { return error_; }

private:
    bool build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        const struct Closer {
            HANDLE h;
            ~Closer() { CloseHandle(h); }
        } closer{token};
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        const std::unique_ptr<char[]> user(new char[size ? size : 1]);
        if (!GetTokenInformation(token, TokenUser, user.get(), size, &size)) return false;
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, &sid)) return false;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr))
            return false;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        return true;
    }

    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

}  // namespace quev
