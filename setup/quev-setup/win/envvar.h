#pragma once
// Reading one variable of the process environment.
#include <optional>
#include <string>

namespace quev {

// The variable's value as UTF-8 (names match without regard to case, as Windows
// has it); nothing when it is unset, "" when it is set but empty.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace quev
