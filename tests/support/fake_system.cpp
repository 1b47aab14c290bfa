#include "fake_system.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include "winpath.h"

namespace quevtest {

using quev::Error;

using quev::kAccessDenied;
using quev::kDiskFull;
using quev::kHandleEof;
using quev::kLockViolation;
using quev::kReadFault;
using quev::kSharingViolation;

namespace fakecalls {

namespace {
// The first argument always follows the name after one space, and later arguments follow
// `between`: message("Cap", "Text") gives the message name, then " Cap | Text".
std::string call(const char* name, std::initializer_list<std::string_view> args, const char* between = " ") {
    std::string record = name;
    const char* sep = " ";
    for (const std::string_view arg : args) {
        record += sep;
        record += arg;
        sep = between;
    }
    return record;
}
}  // namespace

// A record with no space, such as the bare name from unlockInstallFolder, comes back whole,
// because find returns npos.
std::string operation(const std::string& record) { return record.substr(0, record.find(' ')); }

std::string getEnv(std::string_view name) { return call(kGetEnv, {name}); }
std::string makeDirs(std::string_view path) { return call(kMakeDirs, {path}); }
std::string exists(std::string_view path) { return call(kExists, {path}); }
std::string remove(std::string_view path) { return call(kRemove, {path}); }
std::string truncate(std::string_view path) { return call(kTruncate, {path}); }
std::string rename(std::string_view from, std::string_view to) { return call(kRename, {from, to}); }
std::string writeFile(std::string_view path) { return call(kWriteFile, {path}); }
std::string stageCopy(std::string_view path, std::string_view staged) { return call(kStageCopy, {path, staged}); }
std::string replaceFile(std::string_view staged, std::string_view path) {
    return call(kReplaceFile, {staged, path});
}
std::string readFile(std::string_view path) { return call(kReadFile, {path}); }
std::string lastWriteTime(std::string_view path) { return call(kLastWriteTime, {path}); }
std::string fileIdentity(std::string_view path) { return call(kFileIdentity, {path}); }
std::string refusesReplace(std::string_view path) { return call(kRefusesReplace, {path}); }
std::string sleep(unsigned ms) { return call(kSleep, {std::to_string(ms)}); }
std::string lockInstallFolder(std::string_view installDir) { return call(kLockInstallFolder, {installDir}); }
// Calls without arguments record just their name, so a test matches them by the constant alone.
std::string unlockInstallFolder() { return kUnlockInstallFolder; }
std::string endProcesses(std::string_view imageName) { return call(kEndProcesses, {imageName}); }
std::string launchViaShell(std::string_view path) { return call(kLaunchViaShell, {path}); }
std::string message(std::string_view caption, std::string_view text) {
    return call(kMessage, {caption, text}, " | ");
}
std::string createShortcut(std::string_view target, std::string_view workDir, std::string_view linkPath) {
    return call(kCreateShortcut, {target, workDir, linkPath}, " | ");
}
std::string beginLinks() { return kBeginLinks; }
std::string endLinks() { return kEndLinks; }
std::string readShortcut(std::string_view linkPath) { return call(kReadShortcut, {linkPath}); }
std::string writeShortcut(std::string_view target, std::string_view workDir, std::string_view linkPath) {
    return call(kWriteShortcut, {target, workDir, linkPath}, " | ");
}

}  // namespace fakecalls

namespace {

// An empty optional equals neither kind, so a call without a fault is not transient.
bool isTransient(std::optional<FaultKind> kind) {
    return kind == FaultKind::busy || kind == FaultKind::lockViolation;
}

// The failure of a file another program holds for the moment.
Error transient(FaultKind kind, const std::string& op, const std::string& path) {
    // A lock violation and plain busyness differ only in text and code; every other kind falls to
    // the busy form.
    if (kind == FaultKind::lockViolation) return quev::pathError(op, path, kLockViolationText, kLockViolation);
    return quev::pathError(op, path, kBusyText, kSharingViolation);
}

Error busy(const std::string& op, const std::string& path) { return transient(FaultKind::busy, op, path); }

}  // namespace

// The switch names every enumerator; the last return only serves a value outside the enum.
const char* failureText(FaultKind kind) {
    switch (kind) {
        case FaultKind::fail:
            return "fails";
        case FaultKind::openFails:
            return "fails to open";
        case FaultKind::writeFails:
            return "fails to write";
        case FaultKind::closeFails:
            return "fails to close";
        case FaultKind::readFails:
            return "fails to read its source";
        case FaultKind::busy:
            return "is busy";
        case FaultKind::lockViolation:
            return "meets a lock";
    }
    return "fails in an unnamed way";
}

// Each char goes through unsigned char because std::toupper is undefined for negative values other
// than EOF.
std::string FakeSystem::upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Only remove, rename, write, stage and replace calls can meet another program's hold; at() throws
// on an index past the recorded calls.
std::vector<FaultKind> FakeSystem::transientKinds(size_t index) const {
    const std::string op = fakecalls::operation(calls_.at(index));
    for (const char* fileOp : {fakecalls::kRemove, fakecalls::kRename, fakecalls::kWriteFile, fakecalls::kStageCopy,
                               fakecalls::kReplaceFile})
        if (op == fileOp) return {FaultKind::busy, FaultKind::lockViolation};
    return {};
}

// Leaving out `except` lets a rewrite of a file ignore its own old bytes when measuring free room.
std::uint64_t FakeSystem::used(const std::string& except) const {
    std::uint64_t bytes = 0;
    for (const auto& [path, content] : files)
        if (path != except) bytes += content.size();
    return bytes;
}

// An index fault hits exactly the call at that position in calls_, counted from zero.
void FakeSystem::failAt(size_t index, FaultKind kind) {
    Fault f;
    f.index = index;
    f.kind = kind;
    faults_.push_back(f);
}

// The occurrence counts from one: record compares it with the count after pushing, so occurrence 1
// hits the first matching call.
void FakeSystem::failCall(std::string call, FaultKind kind, int occurrence) {
    Fault f;
    f.call = std::move(call);
    f.occurrence = occurrence;
    f.kind = kind;
    faults_.push_back(f);
}

// False with no faults at all, so a test cannot pass just because nothing was injected.
bool FakeSystem::faultHit() const {
    return !faults_.empty() && std::all_of(faults_.begin(), faults_.end(), [](const Fault& f) { return f.hit; });
}

// Both modes end at the call with index `calls`: with endRunAfter(3), calls 0 to 2 are complete in
// the snapshot. With midWrite, the snapshot is taken only if call 3 reaches store, and holds half
// of that write.
void FakeSystem::endRunAfter(size_t calls, bool midWrite) {
    endAfter_ = calls;
    endMidWrite_ = midWrite;
}

// Only the first snapshot is kept, so calls after the end never change what ended() reports.
void FakeSystem::snapshot() {
    if (!ended_) ended_ = Disk{files, dirs, writeTimes, ids};
}

// Without an end point the live disk is returned, as if the run had ended at its last call.
FakeSystem::Disk FakeSystem::ended() const { return ended_ ? *ended_ : Disk{files, dirs, writeTimes, ids}; }

// Example: ids holding 7 while nextId_ is 3 gives 8 and leaves nextId_ at 9.
std::uint64_t FakeSystem::freshId() {
    // Never one a file of a copied disk has.
    for (const auto& [_, id] : ids) nextId_ = std::max(nextId_, id + 1);
    return nextId_++;
}

// Whatever identity the destination had is dropped first; if `from` had none, `to` stays without
// one until fileIdentity assigns a fresh id.
void FakeSystem::carryIdentity(const std::string& from, const std::string& to) {
    ids.erase(to);
    const auto id = ids.find(from);
    if (id == ids.end()) return;
    ids[to] = id->second;
    ids.erase(id);
}

// Several faults may match one call: all are marked hit, and the earliest in faults_ decides the
// result. Callers treat any returned kind as a failure.
std::optional<FaultKind> FakeSystem::record(std::string call, std::vector<FaultKind> kinds) {
    // Every call before this one has done all it does.
    if (!endMidWrite_ && calls_.size() == endAfter_) snapshot();
    calls_.push_back(std::move(call));
    kinds_.push_back(std::move(kinds));
    const size_t index = calls_.size() - 1;
    std::optional<FaultKind> result;
    for (Fault& f : faults_) {
        if (f.hit) continue;
        const bool match = f.index != SIZE_MAX
                               ? f.index == index
                               : calls_.back() == f.call && std::count(calls_.begin(), calls_.end(), f.call) ==
                                                                static_cast<long>(f.occurrence);
        if (!match) continue;
        f.hit = true;
        if (!result) result = f.kind;
    }
    return result;
}

// Paths of three characters or fewer, such as "C:\", count as folders without being in dirs.
bool FakeSystem::isDir(const std::string& path) const {
    return dirs.count(path) > 0 || path.size() <= 3;  // a volume root is always there
}

std::optional<std::string> FakeSystem::getEnv(const std::string& name) {
    if (record(fakecalls::getEnv(name))) return std::nullopt;
    auto it = env_.find(upper(name));
    if (it == env_.end()) return std::nullopt;
    return it->second;
}

Error FakeSystem::makeDirs(const std::string& path) {
    // Example: making "C:\a\b" while "C:\a" is a file gives the chain "C:\a\b", "C:\a", "C:\",
    // walked from the root. The root passes, "C:\a" is a file, so the error names "C:\a\b".
    // Folders made before the failure stay.
    if (record(fakecalls::makeDirs(path))) return quev::pathError("mkdir", path, "injected failure", kAccessDenied);
    // Every prefix that is not there yet becomes a folder; a file in the way fails.
    std::vector<std::string> chain;
    for (std::string p = quev::cleanPath(path);; p = quev::parentPath(p)) {
        chain.push_back(p);
        if (quev::parentPath(p) == p) break;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (isDir(*it)) continue;
        if (files.count(*it)) {
            // The child below the file is the first folder that cannot be made.
            const std::string failed = it + 1 != chain.rend() ? *(it + 1) : *it;
            return quev::pathError("mkdir", failed, "The system cannot find the path specified.",
                                   quev::kPathNotFound);
        }
        dirs.insert(*it);
    }
    return Error::none();
}

// More hops than there are links means a cycle: with a pointing to b and b to a, all three tries
// find a link and nullopt comes back.
std::optional<std::string> FakeSystem::resolve(const std::string& path) const {
    std::string p = path;
    for (size_t hops = 0; hops <= links.size(); ++hops) {
        const auto link = links.find(p);
        if (link == links.end()) return p;
        p = link->second;
    }
    return std::nullopt;
}

// A dangling link or a cycle reads as absent.
bool FakeSystem::exists(const std::string& path) {
    if (record(fakecalls::exists(path))) return false;
    const std::optional<std::string> target = resolve(path);
    return target && (files.count(*target) > 0 || isDir(*target));
}

// Order decides the answer: injected fault, then scanned or sealed (busy), then held (refused). A
// link is removed as itself and never its target, and a folder goes only when no file or folder
// lies under it.
quev::Removal FakeSystem::remove(const std::string& path) {
    using quev::Removal;
    // Busy and lock faults report busy, so callers may retry; any other fault reports refused.
    if (const auto fail = record(fakecalls::remove(path))) return isTransient(fail) ? Removal::busy : Removal::refused;
    if (scanned.count(path) || sealed.count(path)) return Removal::busy;
    if (held(path)) return Removal::refused;  // access denied
    if (links.erase(path)) return Removal::removed;
    // The read-only mark is dropped before knowing whether a file is there at all.
    readOnly.erase(path);
    if (files.erase(path)) {
        ids.erase(path);
        return Removal::removed;
    }
    if (!dirs.count(path)) return Removal::absent;
    // An empty folder goes too.
    const std::string prefix = path + "\\";
    // The trailing backslash keeps "C:\ab" from counting as inside "C:\a".
    for (const auto& [p, _] : files)
        if (p.rfind(prefix, 0) == 0) return Removal::refused;
    for (const auto& d : dirs)
        if (d.rfind(prefix, 0) == 0) return Removal::refused;
    dirs.erase(path);
    return Removal::removed;
}

// A missing, held, read-only or sealed file is left as it is, silently; a real truncation moves
// its write time forward.
void FakeSystem::truncate(const std::string& path) {
    if (record(fakecalls::truncate(path))) return;
    const auto it = files.find(path);
    if (it == files.end() || held(path) || readOnly.count(path) || sealed.count(path)) return;
    it->second.clear();
    writeTimes[path] = ++clock_;
}

// Faults map to sharing violation, lock violation, or access denied for any other kind.
Error FakeSystem::rename(const std::string& from, const std::string& to) {
    // An injected failure is the usual one of a file in use or protected.
    if (const auto fail = record(fakecalls::rename(from, to))) {
        if (*fail == FaultKind::busy) return quev::renameError(from, to, kBusyText, kSharingViolation);
        if (*fail == FaultKind::lockViolation) return quev::renameError(from, to, kLockViolationText, kLockViolation);
        return quev::renameError(from, to, "injected failure", kAccessDenied);
    }
    // A file a scanner holds can be neither moved nor replaced.
    if (scanned.count(from) || scanned.count(to) || sealed.count(from) || sealed.count(to))
        return quev::renameError(from, to, kBusyText, kSharingViolation);
    // A link is moved as itself, over whatever the destination is.
    if (const auto link = links.find(from); link != links.end()) {
        // Moving a link replaces a file at the destination and drops that file's id and time; the
        // link's target is untouched.
        if (isDir(to) || held(to)) return quev::renameError(from, to, "Access is denied.", kAccessDenied);
        const std::string target = link->second;
        links.erase(link);
        files.erase(to);
        ids.erase(to);
        writeTimes.erase(to);
        links[to] = target;
        return Error::none();
    }
    auto it = files.find(from);
    // A missing source whose parent folder is also missing reports path-not-found rather than
    // file-not-found.
    if (it == files.end()) {
        if (!isDir(quev::parentPath(from)))
            return quev::renameError(from, to, "The system cannot find the path specified.", quev::kPathNotFound);
        return quev::renameError(from, to, "The system cannot find the file specified.", quev::kFileNotFound);
    }
    if (isDir(to) || held(to) || readOnly.count(to))
        return quev::renameError(from, to, "Access is denied.", kAccessDenied);
    std::string content = std::move(it->second);
    files.erase(it);
    // A link at the destination is replaced by the moved file.
    links.erase(to);
    files[to] = std::move(content);
    carryIdentity(from, to);
    // A rename keeps the file's last-write time.
    const auto t = writeTimes.find(from);
    const std::uint64_t time = t != writeTimes.end() ? t->second : 0;
    writeTimes.erase(from);
    writeTimes[to] = time;
    // Lock, mapping, read-only mark, id and write time all follow the file to its new name; a name
    // in sealWhenMade is sealed on arrival.
    if (locked.erase(from)) locked.insert(to);  // a running image keeps running under its new name
    if (const auto m = mapped.find(from); m != mapped.end()) {
        const int left = m->second;
        mapped.erase(m);
        mapped[to] = left;
    }
    if (readOnly.erase(from)) readOnly.insert(to);
    if (sealWhenMade.count(to)) sealed.insert(to);
    return Error::none();
}

// Busy and lock faults fail at open, as do fail, openFails and readFails; writeFails and
// closeFails go on to store, which acts on them.
Error FakeSystem::writeFile(const std::string& path, const void* data, size_t size) {
    const std::optional<FaultKind> fail =
        record(fakecalls::writeFile(path), {FaultKind::openFails, FaultKind::writeFails, FaultKind::closeFails});
    if (isTransient(fail)) return transient(*fail, "open", path);
    if (fail && *fail != FaultKind::writeFails && *fail != FaultKind::closeFails)
        return quev::pathError("open", path, "injected failure", kAccessDenied);
    if (sealed.count(path)) return busy("open", path);
    return store(path, std::string(static_cast<const char*>(data), size), fail, path);
}

// Example: asking for 10 bytes where only 6 follow the offset leaves those 6 under the staged name
// and reports end of file; a readFails fault leaves half of the bytes and reports a read fault.
Error FakeSystem::stageCopy(const std::string& path, const quev::FileRange& source, const std::string& staged) {
    // The bytes are copied from another file: its read can fail too.
    const std::optional<FaultKind> fail =
        record(fakecalls::stageCopy(path, staged),
               {FaultKind::openFails, FaultKind::readFails, FaultKind::writeFails, FaultKind::closeFails});
    if (isTransient(fail)) return transient(*fail, "open", path);
    if (fail && *fail != FaultKind::writeFails && *fail != FaultKind::closeFails && *fail != FaultKind::readFails)
        return quev::pathError("open", path, "injected failure", kAccessDenied);
    // Errors name the destination path, even when the staged name is the one sealed.
    if (sealed.count(staged)) return busy("open", path);
    // The source is opened first: without it the destination is not touched.
    auto src = files.find(source.path);
    if (src == files.end())
        return quev::pathError("read", source.path, "The system cannot find the file specified.",
                               quev::kFileNotFound);
    const std::string& all = src->second;
    const std::string bytes = source.offset < all.size() ? all.substr(source.offset, source.size) : std::string();
    if (fail == FaultKind::readFails || bytes.size() < source.size) {
        // The destination holds what came before the read that failed.
        const std::string got = fail == FaultKind::readFails ? bytes.substr(0, bytes.size() / 2) : bytes;
        ids.erase(staged);
        files.erase(staged);
        // The partial copy is stored without the fault, so writeFails or closeFails cannot replace
        // the read error.
        if (Error e = store(staged, got, std::nullopt, path)) return e;
        return fail == FaultKind::readFails
                   ? quev::pathError("read", source.path, "injected failure", kReadFault)
                   : quev::pathError("read", source.path, "Reached the end of the file.", kHandleEof);
    }
    // Whatever was under the staged name is removed first and the file made
    // new: another file, whatever stood there.
    ids.erase(staged);
    files.erase(staged);
    return store(staged, bytes, fail, path);
}

// Unlike rename, only the content, id and write time move; the lock, mapping and read-only mark of
// the staged name are not carried.
Error FakeSystem::replaceFile(const std::string& staged, const std::string& path) {
    if (const auto fail = record(fakecalls::replaceFile(staged, path))) {
        if (isTransient(fail)) return transient(*fail, "open", path);
        return quev::pathError("open", path, "injected failure", kAccessDenied);
    }
    if (scanned.count(staged) || scanned.count(path) || sealed.count(staged) || sealed.count(path))
        return busy("open", path);
    auto it = files.find(staged);
    if (it == files.end())
        return quev::pathError("open", path, "The system cannot find the file specified.", quev::kFileNotFound);
    if (held(path) || readOnly.count(path) || isDir(path))
        return quev::pathError("open", path, "Access is denied.", kAccessDenied);
    files[path] = std::move(it->second);
    files.erase(it);
    carryIdentity(staged, path);
    // A staged file without a recorded time gives the destination time 0, since operator[] inserts
    // it.
    writeTimes[path] = writeTimes[staged];
    writeTimes.erase(staged);
    if (sealWhenMade.count(path)) sealed.insert(path);
    return Error::none();
}

// `shown` is the path named in errors: stageCopy passes the destination path while bytes go under
// the staged name.
Error FakeSystem::store(const std::string& path, const std::string& bytes, std::optional<FaultKind> fail,
                        const std::string& shown) {
    if (held(path) || readOnly.count(path) || isDir(path))
        return quev::pathError("open", shown, "Access is denied.", kAccessDenied);
    if (!isDir(quev::parentPath(path)))
        return quev::pathError("open", shown, "The system cannot find the path specified.", quev::kPathNotFound);
    // The write time and a new id are set before the write can fail, so a half-written file still
    // looks newly written.
    writeTimes[path] = ++clock_;
    if (!files.count(path)) ids[path] = freshId();
    if (sealWhenMade.count(path)) sealed.insert(path);
    // The snapshot keeps half the bytes, while the live disk goes on to the full write below.
    if (endMidWrite_ && calls_.size() == endAfter_ + 1) {
        // Ended half way through this write.
        files[path] = bytes.substr(0, bytes.size() / 2);
        snapshot();
    }
    if (fail == FaultKind::writeFails) {
        files[path] = bytes.substr(0, bytes.size() / 2);
        return quev::pathError("write", shown, kDiskFullText, kDiskFull);
    }
    // Example: capacity 100 with 70 bytes in other files leaves room 30, so a 50-byte write keeps
    // 30 bytes and reports disk full.
    if (capacity) {
        const std::uint64_t taken = used(path);
        const std::uint64_t room = *capacity > taken ? *capacity - taken : 0;
        if (bytes.size() > room) {
            files[path] = bytes.substr(0, room);
            return quev::pathError("write", shown, kDiskFullText, kDiskFull);
        }
    }
    files[path] = bytes;
    // A fault left here, closeFails in practice, fails at close after the full bytes are stored.
    if (fail) return quev::pathError("close", shown, "injected failure", kAccessDenied);
    return Error::none();
}

// A file larger than maxSize reads as missing; links are not followed here.
std::optional<std::string> FakeSystem::readFile(const std::string& path, size_t maxSize) {
    if (record(fakecalls::readFile(path))) return std::nullopt;
    auto it = files.find(path);
    if (it == files.end() || it->second.size() > maxSize) return std::nullopt;
    return it->second;
}

// A file placed directly in files without a time reports 0.
std::optional<std::uint64_t> FakeSystem::lastWriteTime(const std::string& path) {
    if (record(fakecalls::lastWriteTime(path))) return std::nullopt;
    if (!files.count(path)) return std::nullopt;
    const auto it = writeTimes.find(path);
    return it != writeTimes.end() ? it->second : 0;
}

// Ids are handed out lazily for files tests planted directly; with olderIdentityForm the id is
// written twice, as in "id4 old4".
std::optional<std::string> FakeSystem::fileIdentity(const std::string& path) {
    if (record(fakecalls::fileIdentity(path))) return std::nullopt;
    const std::optional<std::string> target = resolve(path);
    if (!target || !files.count(*target)) return std::nullopt;
    auto [id, fresh] = ids.try_emplace(*target, 0);
    if (fresh) id->second = freshId();
    const std::string n = std::to_string(id->second);
    return olderIdentityForm ? "id" + n + " old" + n : "id" + n;
}

// A fault makes the answer false, as if replacing were allowed.
bool FakeSystem::refusesReplace(const std::string& path) {
    if (record(fakecalls::refusesReplace(path))) return false;
    return readOnly.count(path) > 0 || isDir(path);
}

// Each mapped value counts the sleeps left before the mapping ends: 2 lasts through one sleep and
// is gone after the second. An injected fault here is marked hit but changes nothing.
void FakeSystem::sleepMs(unsigned ms) {
    record(fakecalls::sleep(ms), {});
    for (auto it = mapped.begin(); it != mapped.end();) it = --it->second <= 0 ? mapped.erase(it) : std::next(it);
    sleptMs_ += ms;
    ++sleeps_;
    if (onSleep) onSleep(*this, sleeps_);
}

// Only paths whose final component is exactly imageName match, case-sensitive: "C:\x\quev.exe"
// matches "quev.exe", "C:\x\myquev.exe" does not. With mappedAfterEnd set, the ended image stays
// mapped for that many sleeps.
void FakeSystem::endProcesses(const std::string& imageName) {
    if (record(fakecalls::endProcesses(imageName))) return;
    // The running image is no longer locked.
    for (auto it = locked.begin(); it != locked.end();) {
        const std::string& p = *it;
        if (p.size() >= imageName.size() + 1 &&
            p.compare(p.size() - imageName.size(), imageName.size(), imageName) == 0 &&
            p[p.size() - imageName.size() - 1] == '\\') {
            if (mappedAfterEnd > 0) mapped[p] = mappedAfterEnd;
            it = locked.erase(it);
        } else
            ++it;
    }
}

// lockHeldElsewhere stands for another installer holding the folder.
bool FakeSystem::lockInstallFolder(const std::string& installDir) {
    if (record(fakecalls::lockInstallFolder(installDir))) return false;
    return !lockHeldElsewhere;
}

void FakeSystem::unlockInstallFolder() { record(fakecalls::unlockInstallFolder(), {}); }

// Each successful launch is counted, and onLaunch may change the fake as the launched program
// would.
bool FakeSystem::launchViaShell(const std::string& path) {
    if (record(fakecalls::launchViaShell(path))) return false;
    ++launches_;
    if (onLaunch) onLaunch(*this, path);
    return true;
}

// A message is kept even when a fault is injected on it.
void FakeSystem::message(const std::string& caption, const std::string& text) {
    record(fakecalls::message(caption, text), {});
    messages_.emplace_back(caption, text);
}

// Nothing is written here: the powerShell hook, if set, makes the shortcut, and without it true
// still comes back.
bool FakeSystem::createShortcut(const std::string& target, const std::string& workDir,
                                const std::string& linkPath) {
    if (record(fakecalls::createShortcut(target, workDir, linkPath)) || !powerShellFound) return false;
    if (powerShell) powerShell(*this, target, workDir, linkPath);
    return true;
}

bool FakeSystem::beginLinks() { return !record(fakecalls::beginLinks()); }

void FakeSystem::endLinks() { record(fakecalls::endLinks(), {}); }

// A link marked unloadable reads as missing even when a shortcut is stored under it.
std::optional<quev::ShortcutLink> FakeSystem::readShortcut(const std::string& linkPath) {
    if (record(fakecalls::readShortcut(linkPath)) || unloadableShortcuts.count(linkPath)) return std::nullopt;
    const auto it = shortcuts.find(linkPath);
    if (it == shortcuts.end()) return std::nullopt;
    return it->second;
}

// Writing clears the unloadable mark; the target fills three of the stored fields and the last is
// 0.
void FakeSystem::writeShortcut(const std::string& target, const std::string& workDir, const std::string& linkPath) {
    if (record(fakecalls::writeShortcut(target, workDir, linkPath))) return;
    unloadableShortcuts.erase(linkPath);
    shortcuts[linkPath] = {target, target, workDir, target, 0};
}

namespace {
// Constant-initialised: tests build payloads in their own static initialisers.
constexpr std::string_view kProgramAndHeader = "MZ program, then the header|";
}  // namespace

// A link reads as "<link>" and a missing file as "<absent>", so a file holding exactly that text
// looks the same.
std::string content(const FakeSystem& sys, const std::string& path) {
    if (sys.links.count(path)) return "<link>";
    const auto it = sys.files.find(path);
    return it == sys.files.end() ? "<absent>" : it->second;
}

// A snapshot holds no links, so only "<absent>" marks a missing file.
std::string content(const FakeSystem::Disk& disk, const std::string& path) {
    const auto it = disk.files.find(path);
    return it == disk.files.end() ? "<absent>" : it->second;
}

// A missing call gives calls.size(), which compares greater than any found index.
size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
    return size_t(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

// Counts calls whose text starts with prefix, such as every write whatever its path.
size_t countPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
    return size_t(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// The image starts right after the header, the offset installerPayload gives.
void plantInstaller(FakeSystem& sys, const std::string& image) {
    sys.files[kInstallerPath] = std::string(kProgramAndHeader) + image;
}

// Example: a 5-byte image gives the range offset 28, size 5 within the 33-byte file plantInstaller
// writes.
quev::Payload installerPayload(const std::string& image, const std::string& stamp) {
    return quev::Payload{{kInstallerPath, kProgramAndHeader.size(), image.size()}, stamp};
}

}  // namespace quevtest
