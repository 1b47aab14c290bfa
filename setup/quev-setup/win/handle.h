#pragma once
// Owning wrappers for Windows handles and the memory the system hands out.
// Process and thread handles use null as the invalid value, file handles
// INVALID_HANDLE_VALUE: one type for each, so the two conventions cannot be
// mixed up.
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace quev {

// The owner of one value the system hands out and that must be given back: T is
// the value's type, Invalid() the value that owns nothing (besides null), Close
// what gives it back. Moved, never copied.
//
// The value is lent out by unsafeGet(), a name that warns: the owner still
// closes it, so the caller neither closes it nor keeps it past the owner. A
// close that the owner makes by itself (reset, the destructor, a move onto it,
// out()) keeps the thread's last error as it was, so an error code read after
// an owner went out of scope is still the failed call's; close() is the one
// that reports its own result.
template <typename T, T (*Invalid)(), auto Close>
class BasicHandle {
public:
    BasicHandle() = default;
    explicit BasicHandle(T h) : h_(h) {}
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
    T unsafeGet() const { return h_; }
    // The slot for a call that writes a new value into it (an out parameter).
    // What the owner held is closed first, so a second use leaks nothing.
    T* out() {
        reset();
        return &h_;
    }
    T release() {
        T h = h_;
        h_ = Invalid();
        return h;
    }
    void reset() {
        if (valid()) {
            const DWORD lastError = GetLastError();
            Close(h_);
            SetLastError(lastError);
        }
        h_ = Invalid();
    }
    // Closes now and says whether the system accepted the close.
    bool close() {
        if (!valid()) return true;
        const BOOL ok = Close(h_);
        h_ = Invalid();
        return ok != 0;
    }

private:
    T h_ = Invalid();
};

template <typename T>
T nullValue() {
    return nullptr;
}
inline HANDLE invalidHandleValue() { return INVALID_HANDLE_VALUE; }
inline BOOL closeHandle(HANDLE h) { return CloseHandle(h); }
inline BOOL findClose(HANDLE h) { return FindClose(h); }
inline void localFree(void* p) { LocalFree(p); }
inline void freeEnvironmentStrings(wchar_t* p) { FreeEnvironmentStringsW(p); }

using UniqueHandle = BasicHandle<HANDLE, nullValue<HANDLE>, closeHandle>;  // processes, threads

// CreateFileW results.
class UniqueFile final : public BasicHandle<HANDLE, invalidHandleValue, closeHandle> {
public:
    using BasicHandle::BasicHandle;

    // Exactly count bytes from offset: each read names its offset, and ReadFile
    // may return less than asked for, so it is called until all have come. False
    // with the last error set when a read fails; ERROR_HANDLE_EOF when the file
    // ends first (it was cut short after it was opened).
    bool readAt(uint64_t offset, size_t count, char* out) const;
};

// Memory the system allocated for the caller and that goes back with LocalFree
// (FormatMessageW's buffer, CommandLineToArgvW's array).
template <typename T>
using LocalMemory = BasicHandle<T*, nullValue<T*>, localFree>;

// The process's environment block (GetEnvironmentStringsW).
struct EnvironmentBlock : BasicHandle<wchar_t*, nullValue<wchar_t*>, freeEnvironmentStrings> {
    EnvironmentBlock() : BasicHandle(GetEnvironmentStringsW()) {}
};

// A FindFirstFileW search.
using UniqueFind = BasicHandle<HANDLE, invalidHandleValue, findClose>;

}  // namespace quev
