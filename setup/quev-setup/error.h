#pragma once
// A failure as a value: either nothing went wrong, or one UTF-8 text says what did.
#include <string>
#include <string_view>
#include <utility>

namespace quev {

class [[nodiscard]] Error {
public:
    Error() = default;  // success
    static Error none() { return Error(); }
    static Error failure(std::string text) { return Error(std::move(text)); }

    bool failed() const { return failed_; }
    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }

    // "prefix: <this error's text>", for the messages that wrap a system error.
    Error wrap(std::string_view prefix) const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
    bool failed_ = false;
    std::string text_;
};

// "op path: message", the text of a failed operation on one path.
Error pathError(std::string_view op, std::string_view path, std::string_view message);
// "rename old new: message".
Error renameError(std::string_view from, std::string_view to, std::string_view message);

}  // namespace quev
