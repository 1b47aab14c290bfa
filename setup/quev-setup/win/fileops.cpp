#include "win/fileops.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <vector>

#include "win/handle.h"
#include "win/syserror.h"
#include "win/wstr.h"
#include "winpath.h"

namespace quev::fileops {

namespace {

// CreateDirectoryW refuses paths past MAX_PATH - 12 without the prefix.
constexpr size_t kLongPathFrom = 240;

bool isDirectory(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Opened only to read what the path leads to; every sharing mode allowed so a
// running program's image can be looked at too, and folders open as well.
UniqueFile openForIdentity(const std::wstring& systemPath) {
    return UniqueFile(CreateFileW(systemPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The security of a folder the installer creates: a protected DACL (nothing
// inherited from above) that gives full control to the user, SYSTEM and the
// Administrators, inherited by every file and folder below. Under the profile that
// is what the folder would inherit anyway; under a LOCALAPPDATA elsewhere (a drive
// root, a share) it keeps other accounts from replacing the client.
class PrivateFolderSecurity {
public:
    PrivateFolderSecurity() {
        if (build()) return;
        const DWORD code = GetLastError();
        error_ = code ? code : ERROR_INVALID_SECURITY_DESCR;
    }
    PrivateFolderSecurity(const PrivateFolderSecurity&) = delete;
    PrivateFolderSecurity& operator=(const PrivateFolderSecurity&) = delete;

    // Nothing when the descriptor could not be built; error() then says why.
    SECURITY_ATTRIBUTES* attributes() { return error_ ? nullptr : &attributes_; }
    DWORD error() const { return error_; }

private:
    bool build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        const UniqueHandle owned(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        const std::unique_ptr<char[]> user(new char[size]);
        if (!GetTokenInformation(token, TokenUser, user.get(), size, &size)) return false;
        LocalMemory<wchar_t> sid;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, sid.out())) return false;
        const std::wstring sddl =
            L"D:P(A;OICI;FA;;;" + std::wstring(sid.unsafeGet()) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor_.out(),
                                                                  nullptr))
            return false;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_.unsafeGet();
        return true;
    }

    LocalMemory<void> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

// A file with one name that is neither a folder nor a link of any kind.
bool isPlainFile(const UniqueFile& f) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(f.unsafeGet(), &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           info.nNumberOfLinks == 1;
}

// Eight upper-case hex digits.
std::string hex(DWORD value) {
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) out[i] = "0123456789ABCDEF"[value & 0xF];
    return out;
}

// The 32-bit volume serial number and the 64-bit file index: the form every
// volume gives, and the only one an installer from before the 128-bit IDs knew.
std::string indexKey(const BY_HANDLE_FILE_INFORMATION& info) {
    return hex(info.dwVolumeSerialNumber) + "-" + hex(info.nFileIndexHigh) + hex(info.nFileIndexLow);
}

// The 64-bit volume serial number and the 128-bit file ID.
std::string idKey(const FILE_ID_INFO& id) {
    std::string key = hex(DWORD(id.VolumeSerialNumber >> 32)) + hex(DWORD(id.VolumeSerialNumber)) + "-";
    for (int i = 15; i >= 0; --i) key += hex(id.FileId.Identifier[i]).substr(6);
    return key;
}

// Which file an open handle is: the volume and the file's ID on it. The 64-bit
// file index is not unique on every file system (ReFS, Dev Drives among them,
// give 128-bit IDs), so the 128-bit ID is taken where the volume gives one and
// the index only where it does not (before Windows 8, or a file system that
// answers no ID). The two forms differ in length, so they never match each
// other.
std::string fileKey(const UniqueFile& f, const BY_HANDLE_FILE_INFORMATION& info) {
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(f.unsafeGet(), FileIdInfo, &id, sizeof id)) return idKey(id);
    return indexKey(info);
}

}  // namespace

std::wstring systemPath(const std::string& path) { return systemPath(widen(path)); }

std::wstring systemPath(std::wstring w) {
    if (w.size() < kLongPathFrom) return w;
    // A path already in a device or object form ("\\?\", "\\.\", "\??\") goes
    // as it is: a second prefix would make another path of it.
    const std::wstring_view head = std::wstring_view(w).substr(0, 4);
    if (head == L"\\\\?\\" || head == L"\\\\.\\" || head == L"\\??\\") return w;
    if (w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
    if (w[0] == L'\\' && w[1] == L'\\') return L"\\\\?\\UNC\\" + w.substr(2);
    return w;
}

Error makeDirs(const std::string& path) {
    const std::string clean = cleanPath(path);
    // Each prefix of the path that ends at a separator, from the volume on; the
    // volume root itself is taken as present.
    size_t pos = volumeLength(clean);
    if (pos < clean.size() && clean[pos] == '\\') ++pos;
    std::unique_ptr<PrivateFolderSecurity> security;
    while (pos <= clean.size()) {
        size_t next = clean.find('\\', pos);
        if (next == std::string::npos) next = clean.size();
        const std::string prefix = clean.substr(0, next);
        pos = next + 1;
        if (prefix.empty()) continue;
        const std::wstring wp = systemPath(prefix);
        if (GetFileAttributesW(wp.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        // Only folders made here get the private security; existing ones keep theirs.
        if (!security) security = std::make_unique<PrivateFolderSecurity>();
        SECURITY_ATTRIBUTES* const attributes = security->attributes();
        if (!attributes) return systemPathError("mkdir", prefix, security->error());
        if (!CreateDirectoryW(wp.c_str(), attributes)) {
            const DWORD code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS && isDirectory(wp)) continue;
            return systemPathError("mkdir", prefix, code);
        }
    }
    // Something that is not a folder stands where the install folder must be.
    if (!isDirectory(systemPath(clean))) return systemPathError("mkdir", clean, ERROR_PATH_NOT_FOUND);
    return Error::none();
}

bool exists(const std::string& path) {
    const std::wstring wp = systemPath(path);
    const DWORD a = GetFileAttributesW(wp.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // A link or junction counts only when its target is there.
    return openForIdentity(wp).valid();
}

namespace {

Removal removal(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Removal::absent;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return Removal::busy;
        default:
            return Removal::refused;
    }
}

}  // namespace

Removal remove(const std::string& path) {
    const std::wstring wp = systemPath(path);
    if (DeleteFileW(wp.c_str())) return Removal::removed;
    const DWORD fileError = GetLastError();
    if (RemoveDirectoryW(wp.c_str())) return Removal::removed;
    const DWORD folderError = GetLastError();
    const DWORD a = GetFileAttributesW(wp.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return removal(folderError);
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY)) return removal(fileError);
    if (!SetFileAttributesW(wp.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY))) return removal(GetLastError());
    return DeleteFileW(wp.c_str()) ? Removal::removed : removal(GetLastError());
}

bool truncate(const std::string& path) {
    // Every sharing mode asked for, so only a holder that refuses writing stops
    // it; a link is opened itself and left whole, so what it points to is never
    // cut.
    UniqueFile f(CreateFileW(systemPath(path).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return f && isPlainFile(f) && SetEndOfFile(f.unsafeGet()) && f.close();
}

// The error code is read before anything else runs (freeing the wide paths may
// touch it).
Error rename(const std::string& from, const std::string& to) {
    const std::wstring wfrom = systemPath(from), wto = systemPath(to);
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return Error::none();
    return systemRenameError(from, to, GetLastError());
}

namespace {

// The destination of a whole-file write: created or opened, then truncated. A
// link is opened itself, and an existing file that is not a plain file with
// one name (a symbolic link, a junction, a hard link to another file) is
// refused before anything is cut, as access denied: a write never goes through
// one into a file elsewhere. Errors name `shown`.
UniqueFile openForWrite(const std::string& path, Error& error, const std::string& shown) {
    const std::wstring wp = systemPath(path);
    UniqueFile f(CreateFileW(wp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) {
        error = systemPathError("open", shown, GetLastError());
        return f;
    }
    if (!isPlainFile(f)) {
        error = systemPathError("open", shown, ERROR_ACCESS_DENIED);
        f.reset();
        return f;
    }
    // Truncation belongs to opening the file for a fresh write.
    if (!SetEndOfFile(f.unsafeGet())) {
        error = systemPathError("open", shown, GetLastError());
        f.reset();
    }
    return f;
}

// Every byte, in as many calls as the system needs (a disk that fills may take
// part of a write and fail only the next one).
Error writeAll(const UniqueFile& f, const std::string& path, const char* p, size_t left) {
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(f.unsafeGet(), p, chunk, &written, nullptr))
            return systemPathError("write", path, GetLastError());
        if (written == 0) return pathError("write", path, "short write");
        p += written;
        left -= written;
    }
    return Error::none();
}

// The copy goes through one buffer of this size, whatever the size of the range.
constexpr DWORD kCopyChunk = 1u << 20;

}  // namespace

Error writeFile(const std::string& path, const void* data, size_t size) {
    Error error;
    UniqueFile f = openForWrite(path, error, path);
    if (!f) return error;
    if (Error e = writeAll(f, path, static_cast<const char*>(data), size)) return e;
    if (!f.close()) return systemPathError("close", path, GetLastError());
    return Error::none();
}

Error stageCopy(const std::string& path, const FileRange& source, const std::string& staged) {
    UniqueFile in(CreateFileW(systemPath(source.path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) return systemPathError("read", source.path, GetLastError());
    return stageCopy(path, in, source, staged);
}

Error stageCopy(const std::string& path, const UniqueFile& in, const FileRange& source, const std::string& staged) {
    // Whatever an earlier run (or anybody) left under the staged name goes, and
    // the staged file is made new: an existing one, or a link planted there, is
    // never opened.
    (void)remove(staged);
    UniqueFile out(CreateFileW(systemPath(staged).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return systemPathError("open", path, GetLastError());
    const std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    for (uint64_t done = 0; done < source.size;) {
        const uint64_t left = source.size - done;
        const DWORD chunk = left < kCopyChunk ? static_cast<DWORD>(left) : kCopyChunk;
        // A file that ends before the range does was cut short after the start.
        if (!in.readAt(source.offset + done, chunk, buffer.get()))
            return systemPathError("read", source.path, GetLastError());
        if (Error e = writeAll(out, path, buffer.get(), chunk)) return e;
        done += chunk;
    }
    // On the disk before it is moved over the client: a crash after the move
    // must not find a name that points at bytes never written.
    if (!FlushFileBuffers(out.unsafeGet())) return systemPathError("write", path, GetLastError());
    if (!out.close()) return systemPathError("close", path, GetLastError());
    return Error::none();
}

Error replaceFile(const std::string& staged, const std::string& path) {
    const std::wstring wfrom = systemPath(staged), wto = systemPath(path);
    // A read-only client stays, as it could not be opened for writing: Windows
    // refuses to replace it by a rename too, but not every file system does.
    const DWORD a = GetFileAttributesW(wto.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY))
        return systemPathError("open", path, ERROR_ACCESS_DENIED);
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Error::none();
    return systemPathError("open", path, GetLastError());
}

// Reads in steps and stops one byte past the limit, so a huge file, or one that
// grows while it is read, costs no more memory than the limit.
std::optional<std::string> readFile(const std::string& path, size_t maxSize) {
    UniqueFile f(CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(f.unsafeGet(), buf, sizeof buf, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        if (got > maxSize - out.size()) return std::nullopt;
        out.append(buf, got);
    }
    return out;
}

std::optional<std::uint64_t> lastWriteTime(const std::string& path) {
    // Attribute access only: no holder's sharing mode can refuse it.
    const UniqueFile f(CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILETIME written;
    if (!f || !GetFileTime(f.unsafeGet(), nullptr, nullptr, &written)) return std::nullopt;
    return (std::uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

std::string identityOf(const BY_HANDLE_FILE_INFORMATION& info, const FILE_ID_INFO* id) {
    // The last-write time too: a file system may give a file made new the
    // index of one just deleted (Windows' own keeps a sequence number in it),
    // but not the time of another write.
    const std::string written =
        "-" + hex(info.ftLastWriteTime.dwHighDateTime) + hex(info.ftLastWriteTime.dwLowDateTime);
    const std::string older = indexKey(info) + written;
    return id ? idKey(*id) + written + " " + older : older;
}

std::optional<std::string> fileIdentity(const std::string& path) {
    const UniqueFile f = openForIdentity(systemPath(path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!f || !GetFileInformationByHandle(f.unsafeGet(), &info)) return std::nullopt;
    FILE_ID_INFO id{};
    const bool hasId = GetFileInformationByHandleEx(f.unsafeGet(), FileIdInfo, &id, sizeof id);
    return identityOf(info, hasId ? &id : nullptr);
}

bool refusesReplace(const std::string& path) {
    const DWORD a = GetFileAttributesW(systemPath(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

bool isFile(const std::string& path) {
    const DWORD a = GetFileAttributesW(systemPath(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool isLinkedFile(const std::string& path) {
    // The attributes tell a link of another kind and a path that names nothing
    // or a folder; only another name of the file needs it opened.
    const std::wstring wp = systemPath(path);
    const DWORD a = GetFileAttributesW(wp.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    const UniqueFile f(CreateFileW(wp.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return f && GetFileInformationByHandle(f.unsafeGet(), &info) && info.nNumberOfLinks > 1;
}

bool sameFile(const std::string& a, const std::string& b) {
    UniqueFile fa = openForIdentity(systemPath(a));
    UniqueFile fb = openForIdentity(systemPath(b));
    if (!fa || !fb) return false;
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!GetFileInformationByHandle(fa.unsafeGet(), &ia) || !GetFileInformationByHandle(fb.unsafeGet(), &ib))
        return false;
    return fileKey(fa, ia) == fileKey(fb, ib);
}

}  // namespace quev::fileops
