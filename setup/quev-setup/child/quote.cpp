#include "child/quote.h"

namespace quev {

std::string quoteArgument(std::string_view arg) {
    // A comma too: explorer.exe reads an unquoted comma as the end of one of its
    // own switches, so a path with one would not reach it whole. No other tool
    // the installer runs is given one.
    const bool enclose = arg.empty() || arg.find_first_of(" \t,") != std::string_view::npos;
    std::string out;
    if (enclose) out.push_back('"');
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            out.push_back(c);
            continue;
        }
        if (c == '"') {
            // The run before the quote doubled, then the quote escaped.
            out.append(backslashes + 1, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    if (enclose) {
        // A run at the end would otherwise escape the closing quote.
        out.append(backslashes, '\\');
        out.push_back('"');
    }
    return out;
}

std::optional<std::string> commandLine(std::string_view name, const std::vector<std::string>& args) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out(name);
    for (const std::string& a : args) {
        if (a.find('\0') != std::string::npos) return std::nullopt;
        out.push_back(' ');
        out += quoteArgument(a);
    }
    return out;
}

}  // namespace quev
