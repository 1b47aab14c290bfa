#pragma once
// Child processes under the hidden-child settings: the tool is looked up by name,
// its command line quoted by one rule, started without a window, with the NUL
// device as its only inherited handles.
#include <string>
#include <string_view>
#include <vector>

namespace quev {

enum class Wait { no, untilExit };

// True when the child process was created (and, with Wait::untilExit, has ended).
// The exit status is never looked at: every caller ignores it.
bool runHidden(std::string_view name, const std::vector<std::string>& args, Wait wait);

}  // namespace quev
