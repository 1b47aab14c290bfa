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

class OwnFile final : public PayloadFile {
public:
    OwnFile(const std::string& path, HANDLE f, uint64_t size) : path_(path), f_(f), size_(size) {}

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
    HANDLE f_;  // owned by the caller
    uint64_t size_;
};

}  // namespace

Error readOwnPayload(Payload& out) {
    const std::string path = ownPath();
    if (path.empty()) return systemPathError("read", "", GetLastError());
    UniqueFile f(CreateFileW(fileops::systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return systemPathError("read", path, GetLastError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f.unsafeGet(), &size)) return systemPathError("read", path, GetLastError());
    OwnFile file(path, f.unsafeGet(), static_cast<uint64_t>(size.QuadPart));
    return readPayload(file, path, out);
}

}  // namespace quev
