#pragma once
// Owning wrappers for Windows handles and the memory the system hands out.
// Process and thread handles use null as the invalid value, file handles
// INVALID_HANDLE_VALUE: one type for each, so the two conventions cannot be
// mixed up.
#include <windows.h>

#include <cstddef>
#include <cstdint>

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

using UniqueHandle = BasicHandle<nullHandleValue>;  // processes, threads

// CreateFileW results.
class UniqueFile final : public BasicHandle<invalidHandleValue> {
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
class LocalMemory {
public:
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (p_) LocalFree(p_);
    }
    T* get() const { return p_; }
    // Where the allocating call writes the pointer.
    T** out() { return &p_; }

private:
    T* p_ = nullptr;
};

// The process's environment block (GetEnvironmentStringsW).
class EnvironmentBlock {
public:
    EnvironmentBlock() : p_(GetEnvironmentStringsW()) {}
    EnvironmentBlock(const EnvironmentBlock&) = delete;
    EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
    ~EnvironmentBlock() {
        if (p_) FreeEnvironmentStringsW(p_);
    }
    const wchar_t* get() const { return p_; }

private:
    wchar_t* p_;
};

// A FindFirstFileW search.
class UniqueFind {
public:
    explicit UniqueFind(HANDLE h) : h_(h) {}
    UniqueFind(const UniqueFind&) = delete;
    UniqueFind& operator=(const UniqueFind&) = delete;
    ~UniqueFind() {
        if (valid()) FindClose(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE unsafeGet() const { return h_; }

private:
    HANDLE h_;
};

}  // namespace quev
