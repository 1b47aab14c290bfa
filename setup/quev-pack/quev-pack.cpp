// quev-pack: makes an installer from the installer program, a client image and a
// version stamp, checks an image and a stamp before they go into one, shows what
// an installer file holds and takes the image back out of it. The standard
// library (on Windows also Win32 and the installer's win/ layer), and for the
// verification of signatures OpenSSL's libcrypto on the build machine and
// WinVerifyTrust on Windows (verification.h): built for the build machine and,
// from the same source, as a Windows console program for release engineers who
// pack on Windows. The layout is in setup/quev-setup/payload/format.h.
// `quev-pack --help` lists the commands.
//
// Packing writes PROGRAM, header, stamp, IMAGE into a new file beside OUTPUT
// (OUTPUT.quev-pack-partial) and renames it over OUTPUT once it is whole, as
// extract does with the image: OUTPUT's name gets the new file, so whatever
// stood there is never written to. Another name of that file (a hard link to a
// released installer) and what a symbolic link there leads to keep their bytes
// and times; so does what a link at the partial name leads to (on Windows one
// that the system does not show as a link is refused: win/removetree.h). The
// header goes in last: until everything after it is written, its
// place holds a placeholder that no installer takes for a header, so a pack
// stopped anywhere (killed, a full disk) leaves a partial file that no installer
// accepts, and OUTPUT as it was; a failure the tool sees removes the partial file.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "check_client.h"
#include "feed.h"
#include "handshake.h"
#include "options.h"
#include "payload/format.h"
#include "payload/sha256.h"
#include "utf.h"
#include "verification.h"

#ifdef _WIN32
#include "win/handle.h"
#include "win/removetree.h"
#include "win/wstr.h"
#endif

// The version as the build gives it (-DQUEV_PACK_VERSION=1.0.0), as text.
#ifndef QUEV_PACK_VERSION
#define QUEV_PACK_VERSION 0
#endif
#define QUEV_TEXT_OF(x) #x
#define QUEV_TEXT(x) QUEV_TEXT_OF(x)

namespace {

using quev::package::Header;

constexpr const char* kUsage =
    "usage: quev-pack pack --program PROGRAM --image CLIENT.exe (--stamp TEXT | --stamp-file FILE) --output INSTALLER\n"
    "                      [--require-signed-client [--ca FILE]]\n"
    "       quev-pack check [--image CLIENT.exe [--require-signed-client [--ca FILE]]]\n"
    "                       [--stamp TEXT | --stamp-file FILE]\n"
    "       quev-pack info INSTALLER [--ca FILE]\n"
    "       quev-pack extract INSTALLER --output CLIENT.exe\n"
    "       quev-pack check-client --image CLIENT.exe --stamp TEXT [--seconds N] [--ca FILE]\n"
    "       quev-pack feed keygen|add|rollout|pause|resume|pull|minimum|signers|refresh|list|verify ...\n"
    "                 (release feeds: below)\n"
    "       quev-pack --help | --version\n"
    "\n"
    "pack     writes INSTALLER: the installer program PROGRAM (quev-setup-program.exe,\n"
    "         or quev-setup-program-own.exe, which never starts PowerShell; as built,\n"
    "         unsigned) with the stamp and the client image after it; the image and\n"
    "         the stamp are checked first. Sign INSTALLER afterwards, then write its\n"
    "         checksum (signing changes the file).\n"
    "check    only the checks: the image must be a 64-bit Windows program (PE32+,\n"
    "         x86-64), not an installer; the stamp must be non-empty, on one line\n"
    "         and without white space at either end, since the client trims what\n"
    "         it echoes back, well-formed UTF-8 without control characters or a\n"
    "         byte-order mark, and at most 65536 bytes (64 KiB): no more of what\n"
    "         the client echoes is read.\n"
    "info     where the program, header, stamp and image lie in INSTALLER, and the\n"
    "         image's SHA-256 from the header; exit status 1 when the file does not\n"
    "         hold all of them. Then which program it is (who writes the shortcuts),\n"
    "         and whether the client image and the installer are signed, and by whom.\n"
    "extract  the client image of INSTALLER, byte for byte, into CLIENT.exe.\n"
    "check-client  (quev-pack.exe, on Windows or under Wine) starts CLIENT.exe as the\n"
    "         installer would, with a throw-away LOCALAPPDATA whose version.txt holds\n"
    "         the stamp, reads update-health.txt N times (default 20), 1 s apart, and\n"
    "         says whether the start is confirmed, or why not. Exit status 0 only\n"
    "         when confirmed.\n"
    "An output that is one of the inputs (by any name or link) is refused.\n"
    "--require-signed-client refuses a client image without a present and intact\n"
    "Authenticode signature (SHA-256; the signature verified by OpenSSL's libcrypto,\n"
    "on Windows by WinVerifyTrust); with --ca FILE (certificate authorities, PEM)\n"
    "also one whose signer's chain leads to none of them. info and check-client say\n"
    "\"signed by\" only of a signer that the authorities given, or Windows, vouch for.\n"
    "\n"
    "--stamp gives the stamp as text; --stamp-file takes a file's bytes as they are\n"
    "(no line break at its end). The older form \"quev-pack pack PROGRAM IMAGE\n"
    "STAMP_FILE OUTPUT\" is the same as the options --program, --image, --stamp-file\n"
    "and --output. Exit status: 0 done, 1 refused or failed, 2 wrong use.\n";

// ---- files -----------------------------------------------------------------
// Paths are UTF-8 throughout; on Windows they become UTF-16 only at the open.

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr size_t kChunk = 1 << 20;

// Which file a path names: two paths with the same identity are one file.
struct FileId {
    uint64_t volume = 0, index = 0;
    bool folder = false;
    bool other = false;  // neither a plain file nor a folder (a pipe, a device)
    bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
};

#ifdef _WIN32
// The full path, with the prefix that lifts the length limit of the Windows file
// functions when it is long (relative paths and "/" are resolved first).
std::wstring windowsPath(const std::string& path) {
    std::wstring wide = quev::widen(path);
    // (as long as a path can be: a shorter buffer fails on the long ones)
    std::wstring full(32768, L'\0');
    if (!_wfullpath(full.data(), wide.c_str(), full.size())) return wide;
    wide = full.c_str();
    if (wide.size() < 248) return wide;
    for (const wchar_t* prefix : {L"\\\\?\\", L"\\\\.\\", L"\\??\\"})
        if (wide.rfind(prefix, 0) == 0) return wide;
    if (wide.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + wide.substr(2);
    return L"\\\\?\\" + wide;
}
std::FILE* openPath(const std::string& path, const char* mode) {
    const std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(windowsPath(path).c_str(), wmode.c_str());
}
// A file made new for writing: it fails where anything stands under the name.
std::FILE* createPath(const std::string& path) {
    const int fd = _wopen(windowsPath(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}
// Removes the file at the path itself, never what a link there leads to: a name
// that leads to another file without showing as a link (as Wine shows a Unix
// link to a file) stays as it is, and so does that file, whose path goes into
// `leadsTo`. A failure leaves errno set as the C library's own calls would.
bool removePath(const std::string& path, std::string* leadsTo = nullptr) {
    std::wstring target;
    switch (quev::removeFileItself(windowsPath(path), &target)) {
        case quev::FileRemoval::removed:
            return true;
        case quev::FileRemoval::leadsElsewhere:
            if (leadsTo) *leadsTo = quev::narrow(quev::shownPath(target));
            errno = EEXIST;
            return false;
        case quev::FileRemoval::failed:
            break;
    }
    errno = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return false;
}
bool seekTo(std::FILE* f, uint64_t at) { return _fseeki64(f, int64_t(at), SEEK_SET) == 0; }
std::optional<uint64_t> sizeOf(std::FILE* f) {
    if (_fseeki64(f, 0, SEEK_END) != 0) return std::nullopt;
    const int64_t size = _ftelli64(f);
    if (size < 0 || _fseeki64(f, 0, SEEK_SET) != 0) return std::nullopt;
    return uint64_t(size);
}
// Windows has no mode bits to carry over.
bool copyModes(const std::string&, std::FILE*) { return true; }
// A failure leaves errno set as the C library's own calls would, for the message.
bool renamePath(const std::string& from, const std::string& to) {
    if (MoveFileExW(windowsPath(from).c_str(), windowsPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD e = GetLastError();
    errno = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND                                  ? ENOENT
            : e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL                                   ? ENOSPC
            : e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? EACCES
                                                                                                    : EIO;
    return false;
}
// What a path names, by the volume's serial number and the file's index on it
// (the same for every spelling and link of one file); nothing when it names
// nothing. Opened with no access at all, so also a file or folder that is
// locked, and never one that would block.
std::optional<FileId> identityOf(const std::string& path) {
    const quev::UniqueFile f(CreateFileW(windowsPath(path).c_str(), 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f.unsafeGet(), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}
#else
std::FILE* openPath(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
// A file made new for writing: it fails where anything stands under the name, a
// symbolic link too (which is never followed).
std::FILE* createPath(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}
// (A symbolic link goes as the link; what it leads to stays.)
bool removePath(const std::string& path, std::string* = nullptr) { return std::remove(path.c_str()) == 0; }
bool seekTo(std::FILE* f, uint64_t at) { return fseeko(f, off_t(at), SEEK_SET) == 0; }
std::optional<uint64_t> sizeOf(std::FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return uint64_t(st.st_size);
}
bool renamePath(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}
// What a path names, by device and inode (the same through every link and
// spelling); nothing when it names nothing. stat never opens, so a pipe does
// not block.
std::optional<FileId> identityOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino), S_ISDIR(st.st_mode),
                  !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)};
}
// The installer is executable like the program it starts with.
bool copyModes(const std::string& from, std::FILE* to) {
    struct stat st;
    return stat(from.c_str(), &st) == 0 && fchmod(fileno(to), st.st_mode & 07777) == 0;
}
#endif

// Unbuffered: the large copies go straight from one buffer to the system.
File open(const std::string& path, const char* mode) {
    File f(openPath(path, mode));
    if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);
    return f;
}

// A failure as a value: the one line the tool prints, naming the file.
struct Failure {
    std::string message;
};
template <typename T>
struct Result {
    std::optional<T> value;
    Failure failure;
    Result(T v) : value(std::move(v)) {}
    Result(Failure f) : failure(std::move(f)) {}
    explicit operator bool() const { return value.has_value(); }
};

Failure systemError(const std::string& what) { return {what + ": " + std::strerror(errno)}; }

// A new file under the name, for writing, unbuffered: whatever stood there (a
// file or link that an earlier run left) is removed first and never opened. A
// name that leads to another file without showing as a link is refused, and
// both stay as they are.
Result<File> createNew(const std::string& path) {
    std::string leadsTo;
    if (!removePath(path, &leadsTo) && !leadsTo.empty())
        return Failure{path + ": a link to " + leadsTo +
                       "; quev-pack leaves both as they are (remove the link, then run it again)"};
    File f(createPath(path));
    if (!f) return systemError(path);
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    return f;
}

// Up to `count` bytes from the current position.
std::string readSome(std::FILE* f, size_t count) {
    std::string out(count, '\0');
    out.resize(std::fread(out.data(), 1, count, f));
    return out;
}

Result<std::string> readWhole(const std::string& what, const std::string& path) {
    File f = open(path, "rb");
    if (!f) return systemError(what + path);
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.append(buf, n);
    if (std::ferror(f.get())) return systemError(what + path);
    return out;
}

bool writeAll(std::FILE* f, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

// Copies `size` bytes from `in` (at its current position) to `out`, and into
// `hash` when one is given.
std::optional<Failure> copyBytes(std::FILE* in, const std::string& inName, uint64_t size, std::FILE* out,
                                 const std::string& outName, quev::Sha256* hash = nullptr) {
    const std::unique_ptr<char[]> buf(new char[kChunk]);
    for (uint64_t left = size; left > 0;) {
        const size_t want = size_t(left < kChunk ? left : kChunk);
        const size_t n = std::fread(buf.get(), 1, want, in);
        if (n == 0) {
            if (std::ferror(in)) return systemError(inName);
            return Failure{inName + ": changed while it was read"};
        }
        if (hash) hash->update(buf.get(), n);
        if (std::fwrite(buf.get(), 1, n, out) != n) return systemError(outName);
        left -= n;
    }
    return std::nullopt;
}

// ---- the checks ------------------------------------------------------------

uint64_t le(std::string_view b, size_t at, size_t size) {
    uint64_t v = 0;
    for (size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

// A payload header where a program's sections end (`end`, from its PE headers):
// of either version, or none.
std::optional<Header> payloadHeaderAt(std::FILE* f, uint64_t end) {
    if (!seekTo(f, end)) return std::nullopt;
    const std::string bytes = readSome(f, quev::package::kHeaderSize);
    if (auto h = quev::package::parseHeader(bytes)) return h;
    return quev::package::parseHeaderV1(std::string_view(bytes).substr(0, quev::package::kHeaderSizeV1));
}

// An image the installer can carry: a PE32+ program for x86-64, and not an
// installer (which would install an installer).
std::optional<Failure> checkImage(const std::string& path) {
    const std::string what = "client image " + path;
    if (const std::optional<FileId> id = identityOf(path); id && id->folder) return Failure{what + ": is a folder"};
    File f = open(path, "rb");
    if (!f || !sizeOf(f.get())) return Failure{what + ": no such file"};
    const std::string dos = readSome(f.get(), 64);
    if (dos.size() < 64 || dos.compare(0, 2, "MZ") != 0)
        return Failure{what + ": not a Windows program (no MZ header)"};
    // PE signature (4), file header (20, machine first), optional header magic (2).
    std::string nt;
    if (seekTo(f.get(), le(dos, 60, 4))) nt = readSome(f.get(), 26);
    if (nt.size() < 26 || nt.compare(0, 4, std::string_view("PE\0\0", 4)) != 0)
        return Failure{what + ": not a Windows program (no PE signature)"};
    if (const uint64_t machine = le(nt, 4, 2); machine != 0x8664)
        return Failure{what + ": not built for x86-64 (machine " + hex(machine) + ", expected 0x8664)"};
    if (const uint64_t magic = le(nt, 24, 2); magic != 0x20b)
        return Failure{what + ": not a PE32+ program (optional header magic " + hex(magic) + ", expected 0x20b)"};
    std::optional<uint64_t> end;
    if (seekTo(f.get(), 0)) end = quev::package::endOfSections(readSome(f.get(), quev::package::kPeHeadSize));
    if (end && payloadHeaderAt(f.get(), *end))
        return Failure{what + ": is an installer (it already carries a client)"};
    return std::nullopt;
}

// Text for a one-line message: control characters as escapes (\n, \x1b,
// \u0085), a byte of no well-formed UTF-8 sequence as \xNN, and the byte-order
// mark as \ufeff, so that no text shown can move the terminal's cursor, change
// its colours or hide a character.
std::string printable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t n = quev::decodeUtf8At(text, i, cp);
        char buf[16] = {};
        if (n == 0) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(static_cast<unsigned char>(text[i])));
        else if (cp == '\n') std::snprintf(buf, sizeof buf, "\\n");
        else if (cp == '\r') std::snprintf(buf, sizeof buf, "\\r");
        else if (cp == '\t') std::snprintf(buf, sizeof buf, "\\t");
        else if (cp < 0x20 || cp == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
        else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xFEFF)
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
        if (buf[0]) out += buf;
        else out.append(text.substr(i, n));
        i += n ? n : 1;
    }
    return out;
}

// A stamp the client can confirm: it echoes the stamp back and the installer
// compares what it reads, trimmed of white space, with the stamp byte for byte.
// A text file written by a client carries no NUL, control character or
// byte-order mark of the stamp intact, and only well-formed UTF-8; and the
// installer reads no more of it than kMaxHandshakeFileSize bytes.
std::optional<Failure> checkStamp(std::string_view stamp) {
    if (stamp.empty()) return Failure{"version stamp is empty"};
    static_assert(quev::kMaxHandshakeFileSize == 64 * 1024, "the texts say 64 KiB");
    if (stamp.size() > quev::kMaxHandshakeFileSize)
        return Failure{"version stamp is " + std::to_string(stamp.size()) + " bytes long, longer than the " +
                       std::to_string(quev::kMaxHandshakeFileSize) +
                       " bytes (64 KiB) of update-health.txt the installer reads: no client could confirm it"};
    const std::string what = "version stamp \"" + printable(stamp) + "\"";
    for (const std::string_view lineBreak : {"\n", "\r", "\u0085", "\u2028", "\u2029"})
        if (stamp.find(lineBreak) != std::string_view::npos) return Failure{what + " contains a line break"};
    std::vector<char32_t> codePoints;
    for (size_t i = 0, n = 0; i < stamp.size(); i += n) {
        char32_t cp = 0;
        n = quev::decodeUtf8At(stamp, i, cp);
        if (n == 0) return Failure{what + " is not well-formed UTF-8"};
        codePoints.push_back(cp);
    }
    if (quev::trimWhiteSpace(stamp) != stamp) return Failure{what + " has white space at its start or end"};
    for (const char32_t cp : codePoints) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return Failure{what + " contains a control character"};
        if (cp == 0xFEFF) return Failure{what + " contains a byte-order mark (U+FEFF)"};
    }
    return std::nullopt;
}

// The installer program: a quev-setup program as linked, with nothing after its
// last section (that is where the installer looks for its header).
std::optional<Failure> checkProgram(const std::string& path, std::string_view program) {
    const std::string what = "installer program " + path;
    const std::optional<uint64_t> end = quev::package::endOfSections(program.substr(0, quev::package::kPeHeadSize));
    if (!end) return Failure{what + ": not a PE program"};
    if (*end < program.size() && (quev::package::parseHeader(program.substr(*end, quev::package::kHeaderSize)) ||
                                  quev::package::parseHeaderV1(program.substr(*end, quev::package::kHeaderSizeV1))))
        return Failure{what + ": already carries a payload (an installer, not the program it is made from)"};
    if (*end != program.size())
        return Failure{what + ": " + std::to_string(program.size()) + " bytes, but its last section ends at " +
                       std::to_string(*end) + " (symbols or a signature after the sections?)"};
    // The installer's reader of the header holds its template; any other program
    // (one made before this header version too) would never find the client.
    if (program.find(quev::package::kHeaderTemplate) == std::string_view::npos)
        return Failure{what + ": not a quev-setup installer program (it has no payload reader)"};
    return std::nullopt;
}

// ---- what a release carries ------------------------------------------------

// Who writes an installer program's shortcuts. A program that starts PowerShell
// names it: the word "powershell" is in its bytes, in ASCII or UTF-16, in some
// case. The program of QUEV_SHORTCUTS=own carries no such word (a test of its
// bytes makes sure), nor did any program before it that did not start PowerShell.
std::string linksOf(std::string_view program) {
    std::string lower(program);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    const std::string_view word = "powershell";
    std::string wide;
    for (const char c : word) wide.append({c, '\0'});
    if (lower.find(word) != std::string::npos || lower.find(wide) != std::string::npos)
        return "PowerShell first, then the installer's own link writer (quev-setup-program)";
    return "the installer's own link writer alone, never PowerShell (quev-setup-program-own)";
}

// A refusal of a certificate authority file given (--ca) that gives no authority.
std::optional<Failure> refuseAuthorities(const quev::pack::Trust& trust) {
    if (trust.caFile.empty()) return std::nullopt;
    if (const std::optional<std::string> problem = quev::pack::authoritiesProblem(trust.caFile))
        return Failure{*problem};
    return std::nullopt;
}

// A refusal of a client image without a present and intact Authenticode
// signature (--require-signed-client), or with authorities given, one they do
// not vouch for.
std::optional<Failure> refuseUnsignedClient(const std::string& path, const quev::pack::Trust& trust) {
    if (const std::optional<Failure> f = refuseAuthorities(trust)) return f;
    File f = open(path, "rb");
    std::optional<uint64_t> size;
    if (f) size = sizeOf(f.get());
    if (!size) return systemError("client image " + path);
    const quev::pack::Verdict v = quev::pack::verifySignature(f.get(), 0, *size, trust);
    if (quev::pack::meetsRequirement(v, trust)) return std::nullopt;
    return Failure{"client image " + path + ": " + printable(quev::pack::describe(v)) +
                   (trust.caFile.empty() ? "; --require-signed-client wants a present and intact signature"
                                         : "; --require-signed-client wants a signature verified " +
                                               quev::pack::againstAuthorities(trust))};
}

// ---- the commands ----------------------------------------------------------

int fail(const Failure& f) {
    std::fflush(stdout);  // what was shown so far comes first
    std::fprintf(stderr, "quev-pack: %s\n", f.message.c_str());
    return 1;
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "quev-pack: %s (quev-pack --help shows the usage)\n", what.c_str());
    return 2;
}

struct Options {
    std::vector<std::string> positional;
    std::optional<std::string> program, image, stamp, stampFile, output, ca;
    bool requireSignedClient = false;
    quev::pack::Trust trust() const { return {ca.value_or("")}; }
};

// Takes every `flag` (an option without a value) out of the arguments; true
// when there was one.
bool takeFlag(std::vector<std::string>& args, std::string_view flag) {
    const size_t before = args.size();
    args.erase(std::remove(args.begin(), args.end(), flag), args.end());
    return args.size() != before;
}

// The options a command takes (of --program, --image, --stamp, --stamp-file,
// --output and --ca); nothing when the command line is wrong (after saying why).
std::optional<Options> parse(const std::string& command, const std::vector<std::string>& args,
                             std::initializer_list<std::string_view> allowed, int& status) {
    Options o;
    const quev::pack::OptionSlot all[] = {{"--program", &o.program}, {"--image", &o.image},
                                          {"--stamp", &o.stamp},     {"--stamp-file", &o.stampFile},
                                          {"--output", &o.output},   {"--ca", &o.ca}};
    std::vector<quev::pack::OptionSlot> slots;
    for (const quev::pack::OptionSlot& slot : all)
        if (std::find(allowed.begin(), allowed.end(), slot.name) != allowed.end()) slots.push_back(slot);
    if (const std::optional<std::string> wrong = quev::pack::readOptions(args, slots, &o.positional)) {
        status = usageError(command + ": " + *wrong);
        return std::nullopt;
    }
    if (o.stamp && o.stampFile) {
        status = usageError(command + ": --stamp and --stamp-file both given");
        return std::nullopt;
    }
    return o;
}

// The stamp's bytes, from the text or the file, checked; a refusal of a stamp
// from a file names the file.
Result<std::string> checkedStamp(const Options& o) {
    if (o.stamp) {
        if (const auto f = checkStamp(*o.stamp)) return *f;
        return *o.stamp;
    }
    Result<std::string> stamp = readWhole("stamp file ", *o.stampFile);
    if (stamp)
        if (const auto f = checkStamp(*stamp.value))
            return Failure{"stamp file " + *o.stampFile + ": " + f->message};
    return stamp;
}

// A refusal when `outputPath` names the same file as one of the inputs (path,
// what it is) or a folder.
std::optional<Failure> refuseAnInput(const std::string& outputPath,
                                     const std::vector<std::pair<std::string, const char*>>& inputs) {
    const std::optional<FileId> out = identityOf(outputPath);
    if (!out) return std::nullopt;
    if (out->folder) return Failure{outputPath + ": is a folder"};
    for (const auto& [path, what] : inputs)
        if (identityOf(path) == out) return Failure{outputPath + ": is " + what + " itself"};
    return std::nullopt;
}

int pack(const std::string& programPath, const std::string& imagePath, const Options& o,
         const std::string& outputPath) {
    const Result<std::string> program = readWhole("installer program ", programPath);
    if (!program) return fail(program.failure);
    if (const auto f = checkProgram(programPath, *program.value)) return fail(*f);
    if (const auto f = checkImage(imagePath)) return fail(*f);
    if (o.requireSignedClient)
        if (const auto f = refuseUnsignedClient(imagePath, o.trust())) return fail(*f);
    const Result<std::string> stamp = checkedStamp(o);
    if (!stamp) return fail(stamp.failure);

    File image = open(imagePath, "rb");
    std::optional<uint64_t> imageSize;
    if (image) imageSize = sizeOf(image.get());
    if (!imageSize) return fail(systemError(imagePath));

    // Never one of the inputs, whatever the spelling or link, neither the
    // output nor the partial file beside it (checked before anything is
    // written); and only a plain file is replaced, never a pipe or a device.
    std::vector<std::pair<std::string, const char*>> inputs = {{programPath, "the installer program"},
                                                               {imagePath, "the client image"}};
    if (o.stampFile) inputs.emplace_back(*o.stampFile, "the stamp file");
    const std::string temporary = outputPath + ".quev-pack-partial";
    for (const std::string& path : {outputPath, temporary})
        if (const auto f = refuseAnInput(path, inputs)) return fail(*f);
    if (const std::optional<FileId> existing = identityOf(outputPath); existing && existing->other)
        return fail(Failure{outputPath + ": not a regular file"});
    Result<File> created = createNew(temporary);
    if (!created) return fail(created.failure);
    File out = std::move(*created.value);
    // (A failure while it is written names the output, whose bytes they are.)
    const auto abandon = [&](const Failure& f) {
        out.reset();
        removePath(temporary);
        return fail(f);
    };
    const uint64_t headerAt = program.value->size();
    for (const std::string_view part :
         {std::string_view(*program.value), std::string_view(quev::package::kHeaderTemplate),
          std::string_view(*stamp.value)})
        if (!writeAll(out.get(), part)) return abandon(systemError(outputPath));
    quev::Sha256 imageHash;
    if (const auto f = copyBytes(image.get(), imagePath, *imageSize, out.get(), outputPath, &imageHash))
        return abandon(*f);
    if (std::fgetc(image.get()) != EOF) return abandon(Failure{imagePath + ": changed while it was read"});
    // Then the header, with the digests of the bytes just written: only now is
    // the file an installer, and only then does it take the output's name.
    Header fields;
    fields.stampSize = stamp.value->size();
    fields.imageSize = *imageSize;
    fields.stampSha256 = quev::sha256(stamp.value->data(), stamp.value->size());
    fields.imageSha256 = imageHash.finish();
    const std::string header = quev::package::formatHeader(fields);
    if (std::fflush(out.get()) != 0 || !seekTo(out.get(), headerAt) || !writeAll(out.get(), header) ||
        !copyModes(programPath, out.get()))
        return abandon(systemError(outputPath));
    if (std::fclose(out.release()) != 0) return abandon(systemError(outputPath));
    if (!renamePath(temporary, outputPath)) return abandon(systemError(outputPath));
    return 0;
}

// The layout of an installer file; nothing when it is not a whole one (after
// saying why). Headers of both versions are read.
struct Layout {
    uint64_t size = 0, programEnd = 0, stampAt = 0, imageAt = 0;
    Header header;
};
Result<Layout> layoutOf(std::FILE* f, const std::string& path, bool show) {
    Layout l;
    const std::optional<uint64_t> size = sizeOf(f);
    if (!size) return systemError(path);
    l.size = *size;
    const std::optional<uint64_t> end = quev::package::endOfSections(readSome(f, quev::package::kPeHeadSize));
    if (show) std::printf("file     %s, %llu bytes\n", printable(path).c_str(), (unsigned long long)l.size);
    if (!end) return Failure{path + ": not a PE program"};
    l.programEnd = *end;
    if (show) std::printf("program  bytes 0 to %llu (where its last section ends)\n", (unsigned long long)*end);
    std::optional<Header> header;
    if (*end <= l.size) header = payloadHeaderAt(f, *end);
    if (!header) return Failure{path + ": no payload header at byte " + std::to_string(*end)};
    l.header = *header;
    const size_t headerSize = header->version == 1 ? quev::package::kHeaderSizeV1 : quev::package::kHeaderSize;
    l.stampAt = *end + headerSize;
    l.imageAt = l.stampAt + header->stampSize;
    const uint64_t imageEnd = l.imageAt + header->imageSize;
    if (show) {
        std::printf("header   bytes %llu to %llu (version %d%s)\n", (unsigned long long)*end,
                    (unsigned long long)l.stampAt, header->version, header->version == 1 ? ", no checksums" : "");
        std::string stamp;
        if (seekTo(f, l.stampAt)) stamp = readSome(f, size_t(header->stampSize < 4096 ? header->stampSize : 4096));
        std::printf("stamp    bytes %llu to %llu: \"%s\"\n", (unsigned long long)l.stampAt,
                    (unsigned long long)l.imageAt, printable(stamp).c_str());
        std::printf("image    bytes %llu to %llu (%llu bytes)\n", (unsigned long long)l.imageAt,
                    (unsigned long long)imageEnd, (unsigned long long)header->imageSize);
        if (header->version != 1)
            std::printf("sha256   %s (the image's, as the header gives it)\n",
                        quev::toHex(header->imageSha256).c_str());
    }
    if (imageEnd > l.size)
        return Failure{path + ": incomplete, " + std::to_string(imageEnd - l.size) + " bytes missing"};
    if (show)
        std::printf("after    %llu bytes (a signature, or nothing)\n", (unsigned long long)(l.size - imageEnd));
    return l;
}

// What info shows after the layout of a whole installer: who writes the
// shortcuts, and whether the client image and the installer itself are signed.
void showWhatItCarries(std::FILE* f, const Layout& l, const quev::pack::Trust& trust) {
    constexpr uint64_t kMaxProgram = 16u << 20;  // a program is some ten KiB
    std::string program;
    if (l.programEnd <= kMaxProgram && seekTo(f, 0)) program = readSome(f, size_t(l.programEnd));
    std::printf("links    %s\n",
                program.size() == l.programEnd ? linksOf(program).c_str() : "(the program cannot be read)");
    std::printf(
        "client   %s\n",
        printable(quev::pack::describe(quev::pack::verifySignature(f, l.imageAt, l.header.imageSize, trust)))
            .c_str());
    std::printf("installer %s\n",
                printable(quev::pack::describe(quev::pack::verifySignature(f, 0, l.size, trust))).c_str());
}

int info(const std::string& path, const quev::pack::Trust& trust) {
    if (const std::optional<Failure> f = refuseAuthorities(trust)) return fail(*f);
    File f = open(path, "rb");
    if (!f) return fail(systemError(path));
    const Result<Layout> l = layoutOf(f.get(), path, true);
    if (!l) return fail(l.failure);
    showWhatItCarries(f.get(), *l.value, trust);
    return 0;
}

// The image goes to a temporary beside the output, renamed over it once whole:
// a refusal or failure leaves the output as it was (and an output that is the
// installer itself is refused before anything is written).
int extract(const std::string& path, const std::string& outputPath) {
    if (const auto f = refuseAnInput(outputPath, {{path, "the installer"}})) return fail(*f);
    File f = open(path, "rb");
    if (!f) return fail(systemError(path));
    const Result<Layout> l = layoutOf(f.get(), path, false);
    if (!l) return fail(l.failure);
    if (!seekTo(f.get(), l.value->imageAt)) return fail(systemError(path));
    const std::string temporary = outputPath + ".quev-pack-partial";
    if (const auto f = refuseAnInput(temporary, {{path, "the installer"}})) return fail(*f);
    Result<File> created = createNew(temporary);
    if (!created) return fail(created.failure);
    File out = std::move(*created.value);
    std::optional<Failure> failure = copyBytes(f.get(), path, l.value->header.imageSize, out.get(), temporary);
    if (!failure && std::fclose(out.release()) != 0) failure = systemError(temporary);
    if (!failure && !renamePath(temporary, outputPath)) failure = systemError(outputPath);
    if (!failure) return 0;
    out.reset();
    removePath(temporary);
    return fail(*failure);
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usageError("no command");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        std::fputs(quev::pack::feedUsage(), stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("quev-pack %s\n", QUEV_TEXT(QUEV_PACK_VERSION));
        return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    int status = 2;
    if (command == "pack") {
        std::vector<std::string> options = rest;
        const bool requireSigned = takeFlag(options, "--require-signed-client");
        auto o = parse(command, options, {"--program", "--image", "--stamp", "--stamp-file", "--output", "--ca"},
                       status);
        if (!o) return status;
        if (o->ca && !requireSigned) return usageError("pack: --ca goes with --require-signed-client");
        o->requireSignedClient = requireSigned;
        if (o->positional.size() == 4 && !o->program && !o->image && !o->stamp && !o->stampFile && !o->output) {
            Options old;
            old.stampFile = o->positional[2];
            old.requireSignedClient = requireSigned;
            old.ca = o->ca;
            return pack(o->positional[0], o->positional[1], old, o->positional[3]);
        }
        if (!o->positional.empty()) return usageError("pack: unexpected argument " + o->positional[0]);
        for (const auto& [name, value] : {std::pair{"--program", &o->program}, std::pair{"--image", &o->image},
                                          std::pair{"--output", &o->output}})
            if (!*value) return usageError(std::string("pack: ") + name + " is missing");
        if (!o->stamp && !o->stampFile) return usageError("pack: --stamp or --stamp-file is missing");
        return pack(*o->program, *o->image, *o, *o->output);
    }
    if (command == "check") {
        std::vector<std::string> options = rest;
        const bool requireSigned = takeFlag(options, "--require-signed-client");
        const auto o = parse(command, options, {"--image", "--stamp", "--stamp-file", "--ca"}, status);
        if (!o) return status;
        if (!o->positional.empty()) return usageError("check: unexpected argument " + o->positional[0]);
        if (!o->image && !o->stamp && !o->stampFile) return usageError("check: nothing to check");
        if (requireSigned && !o->image) return usageError("check: --require-signed-client needs --image");
        if (o->ca && !requireSigned) return usageError("check: --ca goes with --require-signed-client");
        if (o->image)
            if (const auto f = checkImage(*o->image)) return fail(*f);
        if (requireSigned)
            if (const auto f = refuseUnsignedClient(*o->image, o->trust())) return fail(*f);
        if (o->stamp || o->stampFile) {
            const Result<std::string> stamp = checkedStamp(*o);
            if (!stamp) return fail(stamp.failure);
        }
        return 0;
    }
    if (command == "info") {
        const auto o = parse(command, rest, {"--ca"}, status);
        if (!o) return status;
        if (o->positional.size() != 1) return usageError("info: one installer file expected");
        return info(o->positional[0], o->trust());
    }
    if (command == "extract") {
        const auto o = parse(command, rest, {"--output"}, status);
        if (!o) return status;
        if (o->positional.size() != 1) return usageError("extract: one installer file expected");
        if (!o->output) return usageError("extract: --output is missing");
        return extract(o->positional[0], *o->output);
    }
    if (command == "check-client") return quev::pack::checkClient(rest);
    if (command == "feed") return quev::pack::feedCommand(rest);
    return usageError("unknown command " + command);
}

}  // namespace

#ifdef _WIN32
// The wide command line, so that every path and stamp arrives whole as UTF-8.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(quev::narrow(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
