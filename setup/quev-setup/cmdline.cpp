/*
 * Turns one raw command line into the argument list and picks the two known flags out of it, with
 * no system call.
 */
#include "cmdline.h"

namespace quev {

std::vector<std::string> splitCommandLine(std::string_view cmd) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = cmd.size();
    while (i < n) {
        // Blanks and tabs between arguments only separate them; a line that holds nothing else
        // gives no arguments.
        if (cmd[i] == ' ' || cmd[i] == '\t') {
            ++i;
            continue;
        }
        std::string arg;
        bool inQuote = false;
        size_t slashes = 0;
        for (; i < n; ++i) {
            const char c = cmd[i];
            if ((c == ' ' || c == '\t') && !inQuote) break;
            if (c == '\\') {
                ++slashes;
                continue;
            }
            if (c == '"') {
                // Backslashes are counted until their next character decides them: before a quote,
                // three give one backslash and a literal quote, and two give one backslash and
                // toggle quoting.
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 0) {
                    // Inside quotes "" pushes one quote, and the toggle below then ends the
                    // quoting; a bare "" outside quotes still yields an empty argument.
                    if (inQuote && i + 1 < n && cmd[i + 1] == '"') {
                        arg.push_back('"');
                        ++i;
                    }
                    inQuote = !inQuote;
                } else {
                    arg.push_back('"');
                }
                slashes = 0;
                continue;
            }
            arg.append(slashes, '\\');
            slashes = 0;
            arg.push_back(c);
        }
        // A run of backslashes at the end of an argument is kept literally.
        arg.append(slashes, '\\');
        args.push_back(std::move(arg));
    }
    return args;
}

Flags parseFlags(const std::vector<std::string>& argv) {
    Flags f;
    // Index 0 is the program name; a flag given twice sets the same field again.
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--no-launch") f.noLaunch = true;
        if (argv[i] == "--update") f.update = true;
    }
    return f;
}

}  // namespace quev
