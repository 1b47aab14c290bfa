#pragma once
// The command line of a child process, built by one quoting rule that the
// standard Windows argument splitter reads back into the same arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quev {

// The argument as it stands on a command line: in double quotes only when it
// holds a blank, a tab or a comma or is empty; a double quote inside gets a backslash
// before it, and a run of backslashes is doubled where it stands before a double
// quote or before the closing quote (elsewhere backslashes are literal).
std::string quoteArgument(std::string_view arg);

// The name exactly as given, then each quoted argument, joined by single blanks.
// Nothing when the name or an argument holds a NUL byte: such a text cannot
// reach the child intact.
std::optional<std::string> commandLine(std::string_view name, const std::vector<std::string>& args);

}  // namespace quev
