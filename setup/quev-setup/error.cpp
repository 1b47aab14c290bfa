/*
 * Builds the texts of failures, each keeping the system's error code, and a small decimal writer.
 */
#include "error.h"

namespace quev {

Error Error::wrap(std::string_view prefix) const {
    std::string out(prefix);
    out += ": ";
    out += text_;
    // The prefix changes only the text; callers still decide on the original code.
    return failure(std::move(out), code_);
}

Error pathError(std::string_view op, std::string_view path, std::string_view message, unsigned long code) {
    std::string out(op);
    out += ' ';
    out += path;
    out += ": ";
    out += message;
    return Error::failure(std::move(out), code);
}

Error renameError(std::string_view from, std::string_view to, std::string_view message, unsigned long code) {
    std::string out = "rename ";
    out += from;
    out += ' ';
    out += to;
    out += ": ";
    out += message;
    return Error::failure(std::move(out), code);
}

std::string decimal(unsigned long long value) {
    // The largest unsigned long long has 20 digits, so the buffer always suffices.
    char digits[20];
    size_t n = 0;
    // Digits come out lowest first and are reversed below; the do-while makes zero give "0".
    do digits[n++] = char('0' + value % 10);
    while ((value /= 10) != 0);
    std::string out;
    while (n > 0) out += digits[--n];
    return out;
}

}  // namespace quev
