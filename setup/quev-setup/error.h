#pragma once
// A failure as a value: either nothing went wrong, or one UTF-8 text says what did.
// A failure of a system call also keeps the system's error code, for the callers
// that decide on it; the text alone is what a user sees.
#include <string>
#include <string_view>
#include <utility>

namespace quev {

class [[nodiscard]] Error {
public:
    Error() = default;  // success
    static Error none() { return Error(); }
    // A failure; code is the Windows error code behind it, when there is one.
    static Error failure(std::string text, unsigned long code = 0) { return Error(std::move(text), code); }

    // True when nothing went wrong.
    bool ok() const { return !failed_; }
    // True for a failure, so that `if (Error e = step())` reads "if step failed".
    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }
    // The Windows error code of the failed call; 0 when none is known.
    unsigned long systemCode() const { return code_; }

    // "prefix: <this error's text>", for the messages that wrap a system error;
    // the code stays.
    Error wrap(std::string_view prefix) const;

    // Two errors are equal when they say the same.
    friend bool operator==(const Error& a, const Error& b) { return a.failed_ == b.failed_ && a.text_ == b.text_; }

private:
    Error(std::string text, unsigned long code) : failed_(true), text_(std::move(text)), code_(code) {}
    bool failed_ = false;
    std::string text_;
    unsigned long code_ = 0;
};

// The Windows error codes the install sequence decides on.
inline constexpr unsigned long kFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr unsigned long kPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
inline constexpr unsigned long kAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr unsigned long kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
inline constexpr unsigned long kLockViolation = 33;     // ERROR_LOCK_VIOLATION

// The failure says only that another program holds the file for now.
inline bool isBusy(const Error& e) {
    return e && (e.systemCode() == kSharingViolation || e.systemCode() == kLockViolation);
}

// Codes of other failures of the file operations, which nothing decides on: the
// errors carry them as the system gives them (and the tests' in-memory system
// gives them where the real calls would).
inline constexpr unsigned long kReadFault = 30;  // ERROR_READ_FAULT
inline constexpr unsigned long kHandleEof = 38;  // ERROR_HANDLE_EOF
inline constexpr unsigned long kDiskFull = 112;  // ERROR_DISK_FULL

// "op path: message", the text of a failed operation on one path, with the
// system's error code when there is one.
Error pathError(std::string_view op, std::string_view path, std::string_view message, unsigned long code = 0);
// "rename old new: message".
Error renameError(std::string_view from, std::string_view to, std::string_view message, unsigned long code = 0);

// The number in decimal digits (one small writer for every number in a message,
// instead of the library's, which brings a table per integer type).
std::string decimal(unsigned long long value);

}  // namespace quev
