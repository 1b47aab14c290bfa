// The feed commands' files on the build machine (POSIX): the release folder is
// an open descriptor and every name is taken relative to it (openat, renameat,
// unlinkat), with O_NOFOLLOW wherever a name in it is opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "feed_folder.h"

namespace quev::pack::feedfolder {

namespace {

// errno is read when this runs, so it must come straight after the failing call, before anything
// else that may set errno; it yields lines such as "out/a: File exists".
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A descriptor, closed with its owner.
class Fd {
public:
    // -1 stands for no descriptor; a move leaves the source at -1, so exactly one owner closes
    // each descriptor.
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    // The self-move check matters: without it reset() would close the descriptor and release()
    // would then hand back -1.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it, for a caller that closes it another way
    // (closedir, or close in finish, where the result is checked).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A link is tested first; only an lstat or AT_SYMLINK_NOFOLLOW result can be a link, so callers
// that follow links never get Kind::link.
Kind kindOfStat(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return Kind::link;
    if (S_ISDIR(st.st_mode)) return Kind::folder;
    if (S_ISREG(st.st_mode)) return Kind::file;
    return Kind::other;
}

// Device and inode together: two names of one file (hard links, or a link and its target) give
// equal ids.
FileId idOfStat(const struct stat& st) { return FileId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}; }

// The path without links, ".." or "." (realpath); nothing when it leads nowhere.
std::optional<std::string> realPath(const std::string& path) {
    // With nullptr, realpath allocates the result with malloc, so it is copied and then freed
    // here.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

// Loops over short writes: 10 bytes written 4 and then 6 succeed. EINTR is retried, and a return
// of 0 counts as failure so the loop cannot spin.
bool writeAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

// ---- Input -------------------------------------------------------------------

struct Input::Impl {
    // position serves read() alone; readAt never moves it.
    Fd fd;
    std::uint64_t size = 0, position = 0;
    FileId id;
};

Input::Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Input::Input(Input&&) noexcept = default;
Input& Input::operator=(Input&&) noexcept = default;
Input::~Input() = default;

namespace {
// Takes the descriptor whether or not the open worked. Size and id are taken once, here, so a file
// that grows later keeps its first size.
std::optional<Input> inputOf(Fd fd, const std::string& shown, std::string& error) {
    struct stat st;
    // The descriptor is tested first, so errno still holds the failed open's code.
    if (!fd || fstat(fd.get(), &st) != 0) {
        error = systemError(shown);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = shown + (S_ISDIR(st.st_mode) ? ": is a folder" : ": not a regular file");
        return std::nullopt;
    }
    auto impl = std::make_unique<Input::Impl>();
    impl->fd = std::move(fd);
    impl->size = std::uint64_t(st.st_size);
    impl->id = idOfStat(st);
    return Input(std::move(impl));
}
}  // namespace

// Links are followed, since no O_NOFOLLOW is given; the path as given names the file in errors.
std::optional<Input> Input::open(const std::string& path, std::string& error) {
    // O_NONBLOCK: a pipe named as an input does not block the open.
    return inputOf(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), path, error);
}

std::uint64_t Input::size() const { return impl_->size; }
FileId Input::id() const { return impl_->id; }

// pread leaves the descriptor's offset alone, so readAt and read do not disturb each other. A 0
// means the file ended: for a 100-byte file, readAt(90, 20) reads 10 bytes, then gets 0 and
// returns false.
bool Input::readAt(std::uint64_t offset, void* out, std::size_t count) const {
    char* at = static_cast<char*>(out);
    while (count > 0) {
        const ssize_t n = ::pread(impl_->fd.get(), at, count, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        offset += std::uint64_t(n);
        count -= std::size_t(n);
    }
    return true;
}

// Also pread, at the kept position; a failure returns -1 as pread gave it, and EINTR is retried.
long long Input::read(void* out, std::size_t count) {
    for (;;) {
        const ssize_t n = ::pread(impl_->fd.get(), out, count, off_t(impl_->position));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) impl_->position += std::uint64_t(n);
        return n;
    }
}

// ---- Output ------------------------------------------------------------------

struct Output::Impl {
    Fd fd;
    std::string shown;
};

Output::Output(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Output::Output(Output&&) noexcept = default;
Output& Output::operator=(Output&&) noexcept = default;
Output::~Output() = default;

// True only when every byte went out.
bool Output::write(const void* data, std::size_t size) { return writeAll(impl_->fd.get(), data, size); }

// fsync comes before close, so the bytes are on the disk before a caller renames the file into
// place. The descriptor is released before close, so the destructor never closes it a second time,
// even when close fails.
Failure Output::finish() {
    if (fsync(impl_->fd.get()) != 0) return systemError(impl_->shown);
    if (::close(impl_->fd.release()) != 0) return systemError(impl_->shown);
    return std::nullopt;
}

// ---- Folder ------------------------------------------------------------------

struct Folder::Impl {
    Fd dir;
    std::string path;  // as given
    std::string real;  // without links, for holds()
};

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

// O_DIRECTORY makes any non-folder fail with ENOTDIR. The descriptor stays on the folder it
// opened, whatever later happens to links on the path.
std::optional<Folder> Folder::open(const std::string& path, std::string& error) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        error = errno == ENOTDIR ? path + ": not a folder" : systemError(path);
        return std::nullopt;
    }
    // The real path of what was opened, through the descriptor itself.
    std::optional<std::string> real = realPath("/proc/self/fd/" + std::to_string(dir.get()));
    // Where /proc/self/fd cannot be resolved, the given path is resolved instead.
    if (!real) real = realPath(path);
    if (!real) {
        error = systemError(path);
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->dir = std::move(dir);
    impl->path = path;
    impl->real = *real;
    return Folder(std::move(impl));
}

// "rel" with "a" gives "rel/a", "rel/" gives "rel/a", and "" gives "a".
std::string Folder::shown(std::string_view name) const {
    const std::string& p = impl_->path;
    return p + (p.empty() || p.back() == '/' ? "" : "/") + std::string(name);
}

// Any fstatat failure, not only a missing name, reads as absent.
Kind Folder::kindOf(std::string_view name) const {
    struct stat st;
    if (fstatat(impl_->dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::absent;
    return kindOfStat(st);
}

// Flags 0 follow links, so a link whose target is gone gives nothing.
std::optional<FileId> Folder::idOf(std::string_view name) const {
    struct stat st;
    if (fstatat(impl_->dir.get(), std::string(name).c_str(), &st, 0) != 0) return std::nullopt;
    return idOfStat(st);
}

// "." is opened again through the folder's descriptor because closedir closes the descriptor the
// DIR owns; handing it dir itself would close the Folder's own descriptor. A failure gives the
// names read so far, or none.
std::vector<std::string> Folder::names() const {
    std::vector<std::string> out;
    Fd copy(::openat(impl_->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = copy ? fdopendir(copy.get()) : nullptr;
    if (!d) return out;
    copy.release();  // the DIR owns it now
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// The resolved path must be strictly longer and continue with '/': with the folder "/r/a",
// "/r/ab/x" matches as a prefix but continues with 'b' and is refused, and "/r/a" itself is not
// held. For the folder "/", back() == '/' decides.
bool Folder::holds(const std::string& path) const {
    const std::optional<std::string> real = realPath(path);
    if (!real) return false;
    const std::string& folder = impl_->real;
    return real->size() > folder.size() && real->compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || (*real)[folder.size()] == '/');
}

// O_NOFOLLOW makes a link under the name fail to open, and that error is reported. O_NONBLOCK
// keeps a FIFO from blocking the open, and inputOf then refuses it as not a regular file.
std::optional<Input> Folder::openInput(std::string_view name, std::string& error) const {
    return inputOf(
        Fd(::openat(impl_->dir.get(), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)),
        shown(name), error);
}

// O_CREAT|O_EXCL fails with EEXIST where anything stands, a dangling link included. 0666 is
// reduced by the umask.
std::optional<Output> Folder::create(std::string_view name, std::string& error) const {
    Fd fd(::openat(impl_->dir.get(), std::string(name).c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        error = systemError(shown(name));
        return std::nullopt;
    }
    auto impl = std::make_unique<Output::Impl>();
    impl->fd = std::move(fd);
    impl->shown = shown(name);
    return Output(std::move(impl));
}

// renameat puts `to` in place in one step; both names are taken in the opened folder.
Failure Folder::replace(std::string_view from, std::string_view to) const {
    if (renameat(impl_->dir.get(), std::string(from).c_str(), impl_->dir.get(), std::string(to).c_str()) != 0)
        return systemError("rename " + shown(from) + " " + shown(to));
    return std::nullopt;
}

Failure Folder::moveNew(std::string_view from, std::string_view to) const {
    // A new name for the file, then the old name gone: never over anything
    // (linkat fails where something stands), on every file system.
    const int dir = impl_->dir.get();
    if (linkat(dir, std::string(from).c_str(), dir, std::string(to).c_str(), 0) != 0)
        return systemError("rename " + shown(from) + " " + shown(to));
    // When this fails the file stands under both names, and the error names `from`.
    if (unlinkat(dir, std::string(from).c_str(), 0) != 0) return systemError(shown(from));
    return std::nullopt;
}

// ENOENT counts as done, so a second remove of one name succeeds. With flags 0, a folder is not
// removed.
Failure Folder::remove(std::string_view name) const {
    if (unlinkat(impl_->dir.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
        return systemError(shown(name));
    return std::nullopt;
}

// fsync on the folder's descriptor puts creations and renames on the disk; it belongs after
// replace or moveNew.
Failure Folder::sync() const {
    if (fsync(impl_->dir.get()) != 0) return systemError(impl_->path);
    return std::nullopt;
}

// The flock is tied to the folder's open descriptor, so it is released when the Folder is
// destroyed or the process ends. LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead
// of waiting.
Failure Folder::lock() {
    if (flock(impl_->dir.get(), LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    if (errno == EWOULDBLOCK) return impl_->path + ": another quev-pack feed command is changing this folder";
    return systemError(impl_->path);
}

// ---- outside the folder ------------------------------------------------------

Kind kindOfPath(const std::string& path) {
    struct stat st;
    // lstat: a link is reported as a link, not as what it leads to.
    if (lstat(path.c_str(), &st) != 0) return Kind::absent;
    return kindOfStat(st);
}

std::optional<FileId> idOfPath(const std::string& path) {
    struct stat st;
    // stat follows links, as idOf does.
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return idOfStat(st);
}

Failure writeNewFile(const std::string& path, std::string_view bytes, bool onlyOwner) {
    // The mode given to open is reduced by the umask.
    const mode_t mode = onlyOwner ? 0600 : 0666;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return systemError(path);
    // (Only ever fewer bits than asked for: the umask takes some away.)
    if ((onlyOwner && fchmod(fd.get(), 0600) != 0) || !writeAll(fd.get(), bytes.data(), bytes.size()) ||
        fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        // The message is built before reset and unlink, which may change errno.
        const std::string error = systemError(path);
        // Closes the descriptor if close was not reached; when close itself failed, the descriptor
        // was already released and reset does nothing. The partly written file is then unlinked.
        fd.reset();
        ::unlink(path.c_str());
        return error;
    }
    return std::nullopt;
}

// Failures are ignored.
void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// stat follows links, so it is the mode of the file the key is read from. Mask 077 is any group or
// other bit: mode 0644 gives 044 and the message shows "mode 0644".
Failure privateFileAccess(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return systemError(path);
    if (st.st_mode & 077) {
        char mode[8];
        // Eight bytes hold "%04o" of at most 07777: four digits and the NUL.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return path + ": others than its owner may read or change it (mode " + mode + "; chmod 600 " + path + ")";
    }
    return std::nullopt;
}

// "a/b/c" gives "a/b", "/c" gives "/", "c" gives ".", and "a/" gives "a".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace quev::pack::feedfolder
