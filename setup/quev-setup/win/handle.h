#pragma once
// Owning wrappers for Windows handles. Process and thread handles use null as the
// invalid value, file handles INVALID_HANDLE_VALUE: one type for each, so the two
// conventions cannot be mixed up.
#include <windows.h>

namespace quev {

template <HANDLE (*Invalid)()>
class BasicHandle {
public:
    BasicHandle() = default;
    explicit BasicHandle(HANDLE h) : h_(h) {}
    BasicHandle(const BasicHandle&) = delete;
    BasicHandle& operator=(const BasicHandle&) = delete;
    BasicHandle(BasicHandle&& o) noexcept : h_(o.release()) {}
    BasicHandle& operator=(BasicHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    ~BasicHandle() { reset(); }

    bool valid() const { return h_ != Invalid() && h_ != nullptr; }
    explicit operator bool() const { return valid(); }
    HANDLE unsafeGet() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = Invalid();
        return h;
    }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = Invalid();
    }
    // Closes now and says whether the system accepted the close.
    bool close() {
        if (!valid()) return true;
        const BOOL ok = CloseHandle(h_);
        h_ = Invalid();
        return ok != 0;
    }

private:
    HANDLE h_ = Invalid();
};

inline HANDLE nullHandleValue() { return nullptr; }
inline HANDLE invalidHandleValue() { return INVALID_HANDLE_VALUE; }

using UniqueHandle = BasicHandle<nullHandleValue>;   // processes, threads
using UniqueFile = BasicHandle<invalidHandleValue>;  // CreateFileW results

}  // namespace quev
