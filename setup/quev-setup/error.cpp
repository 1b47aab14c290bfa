#include "error.h"

namespace quev {

Error Error::wrap(std::string_view prefix) const {
    std::string out(prefix);
    out += ": ";
    out += text_;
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

}  // namespace quev
