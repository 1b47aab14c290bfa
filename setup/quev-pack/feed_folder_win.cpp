// The feed commands' files on Windows (quev-pack.exe): the release folder is
// opened once and its final path, from that handle, is where every name is
// taken; an entry is opened without following a reparse point, and is the entry
// itself only when its own final path is the folder's plus its name (Wine shows
// a Unix link to a file as that file, with no reparse point: its final path is
// where it leads). Deleting goes through the handle of the entry so checked.
#include <windows.h>
#include <sddl.h>

#include <memory>

#include "feed_folder.h"
#include "win/fileops.h"
#include "win/handle.h"
#include "win/syserror.h"
#include "win/wstr.h"

namespace quev::pack::feedfolder {

namespace {

// Handles opened only to look at or delete an entry let others read, write, delete and rename it
// meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The name of the file lock() makes inside the folder.
constexpr const char* kLockName = ".quev-pack-feed.lock";

// The default code is taken when the call starts, so it must come straight after the failing call.
// Callers that make other calls first pass a code they saved.
std::string failure(const std::string& what, DWORD code = GetLastError()) {
    return what + ": " + systemMessage(code);
}

// The absolute path, in the form the wide API takes at any length.
std::wstring fullPath(const std::string& path) {
    const std::wstring wide = widen(path);
    std::wstring full(32768, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return fileops::systemPath(wide);
    full.resize(n);
    return fileops::systemPath(full);
}

// n at least the buffer size means the buffer was too small, which is treated as failure.
std::optional<std::wstring> finalPathOf(HANDLE h) {
    std::wstring out(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= out.size()) return std::nullopt;
    out.resize(n);
    return out;
}

// Ordinal and ignoring case (TRUE), as file names are compared; unequal lengths are refused first.
bool sameText(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// The 64-bit index joins the two halves: high 1 and low 2 give 0x100000002.
std::optional<FileId> idOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

bool notFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// What an open handle is: a folder, a link (a reparse point), another kind of
// file (a device), or a plain file.
Kind kindOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return Kind::other;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::link;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::folder;
    return GetFileType(h) == FILE_TYPE_DISK ? Kind::file : Kind::other;
}

// A security descriptor that gives the user who runs this, and no one else,
// access to a file (a protected DACL: nothing inherited from the folder).
class OwnerOnly {
public:
    // The first GetTokenInformation only learns the size needed. Any failure leaves ok_ false, so
    // attributes() returns null, which writeNewFile turns into a failure. In the SDDL, "D:P" is a
    // protected DACL and "(A;;FA;;;sid)" allows the user all file access.
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        // Closes the token on every return below.
        const UniqueHandle owned(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // A zero size is raised to 1 so the array is never empty; the second call then fails.
        const std::unique_ptr<char[]> user(new char[size ? size : 1]);
        LocalMemory<wchar_t> sid;
        if (!GetTokenInformation(token, TokenUser, user.get(), size, &size) ||
            !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, sid.out()))
            return;
        const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid.unsafeGet()) + L")";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor_.out(),
                                                                  nullptr))
            return;
        attributes_.nLength = sizeof attributes_;
        // attributes_ points into descriptor_, so this object must outlive the CreateFileW that
        // uses it.
        attributes_.lpSecurityDescriptor = descriptor_.unsafeGet();
        ok_ = true;
    }
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

private:
    LocalMemory<void> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

// Chunks are at most 1 GiB because WriteFile takes a DWORD: 3 GiB takes three calls. A write of 0
// bytes counts as failure.
bool writeAll(HANDLE h, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    // A short write that reports success (Wine on a full disk) is followed by
    // the call that fails.
    while (size > 0) {
        DWORD done = 0;
        const DWORD n = size > (1u << 30) ? (1u << 30) : DWORD(size);
        if (!WriteFile(h, at, n, &done, nullptr) || done == 0) return false;
        at += done;
        size -= done;
    }
    return true;
}

}  // namespace

// ---- Input -------------------------------------------------------------------

struct Input::Impl {
    UniqueFile file;
    std::uint64_t size = 0, position = 0;
    FileId id;
};

Input::Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Input::Input(Input&&) noexcept = default;
Input& Input::operator=(Input&&) noexcept = default;
Input::~Input() = default;

namespace {
// The kind, the id and the size are all needed; a failure of any of them is reported as a folder
// or as not a regular file.
std::optional<Input> inputOf(UniqueFile file, const std::string& shown, std::string& error) {
    if (!file) {
        error = failure(shown);
        return std::nullopt;
    }
    const Kind kind = kindOfHandle(file.unsafeGet());
    LARGE_INTEGER size;
    const std::optional<FileId> id = idOfHandle(file.unsafeGet());
    if (kind != Kind::file || !id || !GetFileSizeEx(file.unsafeGet(), &size)) {
        error = shown + (kind == Kind::folder ? ": is a folder" : ": not a regular file");
        return std::nullopt;
    }
    auto impl = std::make_unique<Input::Impl>();
    impl->file = std::move(file);
    impl->size = std::uint64_t(size.QuadPart);
    impl->id = *id;
    return Input(std::move(impl));
}
}  // namespace

// FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, so it can be reported as a folder. With no
// FILE_FLAG_OPEN_REPARSE_POINT, links are followed.
std::optional<Input> Input::open(const std::string& path, std::string& error) {
    // Shared for reading alone: nobody changes it while it is read.
    return inputOf(
        UniqueFile(CreateFileW(fullPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)),
        path, error);
}

std::uint64_t Input::size() const { return impl_->size; }
FileId Input::id() const { return impl_->id; }

bool Input::readAt(std::uint64_t offset, void* out, std::size_t count) const {
    return impl_->file.readAt(offset, count, static_cast<char*>(out));
}

// The position kept in Impl is passed in an OVERLAPPED, as pread does on POSIX. The end comes from
// the size taken at open: at position 10 of a 10-byte file, 0 is returned with no read. Reads are
// capped at 1 GiB, and ERROR_HANDLE_EOF reads as the end.
long long Input::read(void* out, std::size_t count) {
    if (impl_->position >= impl_->size) return 0;
    OVERLAPPED at{};
    at.Offset = DWORD(impl_->position);
    at.OffsetHigh = DWORD(impl_->position >> 32);
    DWORD got = 0;
    const DWORD n = count > (1u << 30) ? (1u << 30) : DWORD(count);
    if (!ReadFile(impl_->file.unsafeGet(), out, n, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    impl_->position += got;
    return got;
}

// ---- Output ------------------------------------------------------------------

struct Output::Impl {
    UniqueFile file;
    std::string shown;
};

Output::Output(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Output::Output(Output&&) noexcept = default;
Output& Output::operator=(Output&&) noexcept = default;
Output::~Output() = default;

bool Output::write(const void* data, std::size_t size) { return writeAll(impl_->file.unsafeGet(), data, size); }

// Flushed before close, so the bytes are on the disk before a rename; a failed close is reported
// too.
Failure Output::finish() {
    if (!FlushFileBuffers(impl_->file.unsafeGet())) return failure(impl_->shown);
    if (!impl_->file.close()) return failure(impl_->shown);
    return std::nullopt;
}

// ---- Folder ------------------------------------------------------------------

struct Folder::Impl {
    UniqueFile dir;
    std::wstring final;  // "\\?\C:\...", from the handle, no separator at its end
    std::string shown;
    // The handle of the lock file; closing it, with the Folder, ends the lock.
    UniqueFile lock;

    // final never ends in a separator (open trims it), so one backslash joins it to the name.
    std::wstring pathOf(std::string_view name) const { return final + L"\\" + widen(name); }

    // The entry opened itself (no reparse point followed); nothing when it is
    // absent or cannot be opened.
    UniqueFile openEntry(std::string_view name, DWORD access) const {
        // Shared with everyone, so that looking at an entry never refuses other openers;
        // FILE_FLAG_BACKUP_SEMANTICS lets folders open too.
        return UniqueFile(CreateFileW(pathOf(name).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    // An opened entry is the folder's own entry of that name, not a file a link
    // leads to.
    bool isItself(const UniqueFile& f, std::string_view name) const {
        // Folder "\\?\C:\rel" with name "a.exe" is itself only when the handle's final path is
        // "\\?\C:\rel\a.exe" in any case; a Wine link there shows its target's path, such as
        // "\\?\C:\other\b.exe".
        const std::optional<std::wstring> p = finalPathOf(f.unsafeGet());
        return p && sameText(*p, pathOf(name));
    }
};

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

std::optional<Folder> Folder::open(const std::string& path, std::string& error) {
    // Links on the path are followed; the handle then keeps what was opened.
    UniqueFile dir(CreateFileW(fullPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) {
        error = failure(path);
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // The open alone does not check the kind, because FILE_FLAG_BACKUP_SEMANTICS opens files too;
    // the attribute does.
    if (!GetFileInformationByHandle(dir.unsafeGet(), &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = path + ": not a folder";
        return std::nullopt;
    }
    std::optional<std::wstring> final = finalPathOf(dir.unsafeGet());
    if (!final) {
        error = failure(path);
        return std::nullopt;
    }
    while (!final->empty() && final->back() == L'\\') final->pop_back();
    // A root such as "\\?\C:\" was trimmed above to "\\?\C:", so pathOf adds exactly one
    // separator.
    auto impl = std::make_unique<Impl>();
    impl->dir = std::move(dir);
    impl->final = std::move(*final);
    impl->shown = path;
    return Folder(std::move(impl));
}

// Either separator counts at the end: "rel" with "a" gives "rel\a", and "rel/" gives "rel/a".
std::string Folder::shown(std::string_view name) const {
    const std::string& p = impl_->shown;
    return p + (p.empty() || p.back() == '\\' || p.back() == '/' ? "" : "\\") + std::string(name);
}

Kind Folder::kindOf(std::string_view name) const {
    const UniqueFile f = impl_->openEntry(name, FILE_READ_ATTRIBUTES);
    // An open that fails for another reason than a missing file or path gives other.
    if (!f) return notFound(GetLastError()) ? Kind::absent : Kind::other;
    const Kind kind = kindOfHandle(f.unsafeGet());
    // An entry whose final path differs from its own name is reported as a link: the Wine case.
    if (kind != Kind::link && !impl_->isItself(f, name)) return Kind::link;
    return kind;
}

std::optional<FileId> Folder::idOf(std::string_view name) const {
    // No FILE_FLAG_OPEN_REPARSE_POINT, so links are followed; a missing target gives nothing.
    const UniqueFile f(CreateFileW(impl_->pathOf(name).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f) return std::nullopt;
    return idOfHandle(f.unsafeGet());
}

std::vector<std::string> Folder::names() const {
    std::vector<std::string> out;
    WIN32_FIND_DATAW data;
    // Listed through the final path, not the handle. A failed FindFirstFileW gives an empty list.
    const UniqueFind find(FindFirstFileW((impl_->final + L"\\*").c_str(), &data));
    if (!find) return out;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") out.push_back(narrow(name));
    } while (FindNextFileW(find.unsafeGet(), &data));
    return out;
}

bool Folder::holds(const std::string& path) const {
    // The path is opened following links, and its final path must be strictly longer than the
    // folder's plus "\": the folder itself is not held, and "\\?\C:\rel2\x" does not match
    // "\\?\C:\rel\".
    const UniqueFile f(CreateFileW(fullPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::optional<std::wstring> p = f ? finalPathOf(f.unsafeGet()) : std::nullopt;
    const std::wstring prefix = impl_->final + L"\\";
    return p && p->size() > prefix.size() && sameText(std::wstring_view(*p).substr(0, prefix.size()), prefix);
}

std::optional<Input> Folder::openInput(std::string_view name, std::string& error) const {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so it can be refused; sharing for reading
    // alone keeps writers out while it is read.
    UniqueFile f(CreateFileW(impl_->pathOf(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                             nullptr));
    // A failed open passes on to inputOf, which reports its error.
    if (f && (kindOfHandle(f.unsafeGet()) == Kind::link || !impl_->isItself(f, name))) {
        error = shown(name) + ": is a link";
        return std::nullopt;
    }
    return inputOf(std::move(f), shown(name), error);
}

std::optional<Output> Folder::create(std::string_view name, std::string& error) const {
    // CREATE_NEW fails where anything stands under the name; share mode 0 lets no one else open it
    // while it is written.
    UniqueFile f(CreateFileW(impl_->pathOf(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
        error = failure(shown(name));
        return std::nullopt;
    }
    auto impl = std::make_unique<Output::Impl>();
    impl->file = std::move(f);
    impl->shown = shown(name);
    return Output(std::move(impl));
}

Failure Folder::replace(std::string_view from, std::string_view to) const {
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk, which is why sync() does
    // nothing.
    if (!MoveFileExW(impl_->pathOf(from).c_str(), impl_->pathOf(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return failure("rename " + shown(from) + " " + shown(to));
    return std::nullopt;
}

Failure Folder::moveNew(std::string_view from, std::string_view to) const {
    // Without MOVEFILE_REPLACE_EXISTING the move fails where `to` exists.
    if (!MoveFileExW(impl_->pathOf(from).c_str(), impl_->pathOf(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return failure("rename " + shown(from) + " " + shown(to));
    return std::nullopt;
}

Failure Folder::remove(std::string_view name) const {
    // A missing entry counts as removed. The delete is set on this very handle after the isItself
    // check, so the entry that was checked is the one deleted.
    const UniqueFile f = impl_->openEntry(name, DELETE | FILE_READ_ATTRIBUTES);
    if (!f) {
        const DWORD code = GetLastError();
        return notFound(code) ? std::nullopt : Failure(failure(shown(name), code));
    }
    if (!impl_->isItself(f, name)) return shown(name) + ": is a link to another file; left as it is";
    // The entry goes away once every handle to it is closed; f closes on return.
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(f.unsafeGet(), FileDispositionInfo, &gone, sizeof gone))
        return failure(shown(name));
    return std::nullopt;
}

// Renames are written through (MOVEFILE_WRITE_THROUGH): nothing more to do.
Failure Folder::sync() const { return std::nullopt; }

Failure Folder::lock() {
    // A file made new, shared with no one and deleted when this run's handle
    // closes, however the run ends; a second run cannot open it.
    const std::wstring path = impl_->pathOf(kLockName);
    // The first try creates the file. If it exists, an open shared with no one fails with a
    // sharing violation only while a live run holds it; otherwise it is a leftover, and it is
    // removed and tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFile f(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                 nullptr));
        if (f) {
            impl_->lock = std::move(f);
            return std::nullopt;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return failure(shown(kLockName));
        // Held by another run, or left by a system that went down during one.
        const UniqueFile held(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!held && GetLastError() == ERROR_SHARING_VIOLATION)
            return impl_->shown + ": another quev-pack feed command is changing this folder";
        // remove refuses a name that leads to another file, so a link under the lock's name ends
        // the attempt with that failure.
        if (const Failure f = remove(kLockName)) return f;
    }
    // A lock file found again on the second try is reported as existing.
    return failure(shown(kLockName), ERROR_FILE_EXISTS);
}

// ---- outside the folder ------------------------------------------------------

Kind kindOfPath(const std::string& path) {
    // The link itself is reported; unlike Folder::kindOf, there is no final-path check.
    const UniqueFile f(CreateFileW(fullPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return notFound(GetLastError()) ? Kind::absent : Kind::other;
    return kindOfHandle(f.unsafeGet());
}

std::optional<FileId> idOfPath(const std::string& path) {
    // Links are followed, as idOf does.
    const UniqueFile f(CreateFileW(fullPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f) return std::nullopt;
    return idOfHandle(f.unsafeGet());
}

Failure writeNewFile(const std::string& path, std::string_view bytes, bool onlyOwner) {
    // Built even without onlyOwner; its failure matters only with onlyOwner.
    OwnerOnly security;
    if (onlyOwner && !security.attributes()) return failure(path + ": its access list");
    // CREATE_NEW fails where anything stands under the name.
    UniqueFile f(CreateFileW(fullPath(path).c_str(), GENERIC_WRITE, 0, onlyOwner ? security.attributes() : nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return failure(path);
    if (!writeAll(f.unsafeGet(), bytes.data(), bytes.size()) || !FlushFileBuffers(f.unsafeGet())) {
        // The code is saved before reset and DeleteFileW, which may change the last error.
        const DWORD code = GetLastError();
        f.reset();
        DeleteFileW(fullPath(path).c_str());
        return failure(path, code);
    }
    if (!f.close()) return failure(path);
    return std::nullopt;
}

// Failures are ignored.
void removeFile(const std::string& path) { DeleteFileW(fullPath(path).c_str()); }

// The access list keygen gives a private key is the user's alone; an access
// list is not checked here.
Failure privateFileAccess(const std::string&) { return std::nullopt; }

// "C:\a\b" gives "C:\a", "C:\b" gives "C:\", "\b" gives "\", "C:b" gives "C:", and "b" gives ".".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

}  // namespace quev::pack::feedfolder
