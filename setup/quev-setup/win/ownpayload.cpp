#include "ownpayload.h"

#include <windows.h>

#include <utility>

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
    OwnFile(std::string path, UniqueFile f, uint64_t size) : path_(std::move(path)), f_(std::move(f)), size_(size) {}

    uint64_t size() override { return size_; }

    Error readAt(uint64_t offset, size_t count, char* out) override {
        if (!f_.readAt(offset, count, out)) return systemPathError("read", path_, GetLastError());
        return Error::none();
    }

private:
    std::string path_;
    UniqueFile f_;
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
    OwnFile file(path, std::move(f), static_cast<uint64_t>(size.QuadPart));
    return readPayload(file, path, out);
}

}  // namespace quev
