#pragma once
// The process command line: split into arguments and scanned for the two flags.
#include <string>
#include <string_view>
#include <vector>

namespace quev {

// Splits by the classic Windows rule: blanks and tabs separate arguments outside
// double quotes; 2n backslashes before a quote give n and toggle quoting, 2n+1
// give n and a literal quote; inside quotes "" gives one quote and ends quoting.
std::vector<std::string> splitCommandLine(std::string_view cmdline);

struct Flags {
    bool noLaunch = false;
    bool update = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};

// The arguments after the program name, matched byte for byte on the whole
// argument; everything else is ignored.
Flags parseFlags(const std::vector<std::string>& argv);

}  // namespace quev
