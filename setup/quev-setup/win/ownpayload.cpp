#include "ownpayload.h"

#include <windows.h>

#include "fileops.h"
#include "handle.h"
#include "syserror.h"
#include "wstr.h"

namespace quev {

namespace {

// The running program's file, or "" (with the last error set).
std::string ownPath() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return narrow(buf);
}

class OwnFileReader final : public PayloadFile {
public:
    OwnFileReader(const std::string& path, HANDLE f, uint64_t size) : path_(path), f_(f), size_(size) {}

    uint64_t size() override { return size_; }

    Error readAt(uint64_t offset, size_t count, char* out) override {
        // Each read says where it reads; ReadFile may return less than asked
        // for, and nothing at the end of the file.
        for (size_t done = 0; done < count;) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset + done);
            at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
            const size_t left = count - done;
            DWORD got = 0;
            if (!ReadFile(f_, out + done, left > (1u << 20) ? (1u << 20) : DWORD(left), &got, &at))
                return systemPathError("read", path_, GetLastError());
            if (got == 0) return systemPathError("read", path_, ERROR_HANDLE_EOF);
            done += got;
        }
        return Error::none();
    }

private:
    const std::string& path_;
    HANDLE f_;  // owned by the OwnFile
    uint64_t size_;
};

}  // namespace

Error OwnFile::open() {
    path_ = ownPath();
    if (path_.empty()) return systemPathError("read", "", GetLastError());
    // No FILE_SHARE_WRITE or FILE_SHARE_DELETE: see the class comment.
    file_ = UniqueFile(CreateFileW(fileops::systemPath(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file_) return systemPathError("read", path_, GetLastError());
    return Error::none();
}

Error readOwnPayload(const OwnFile& own, Payload& out) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(own.file().unsafeGet(), &size)) return systemPathError("read", own.path(), GetLastError());
    OwnFileReader file(own.path(), own.file().unsafeGet(), static_cast<uint64_t>(size.QuadPart));
    return readPayload(file, own.path(), out);
}

}  // namespace quev
