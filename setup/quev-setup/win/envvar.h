#pragma once
// Reading one variable of the process environment.
#include <optional>
#include <string>

namespace quev {

// The variable's value as UTF-8 (names match without regard to case, as Windows
// has it); nothing when it is unset, "" when it is set but empty.
std::optional<std::string> environmentVariable(const std::string& name);

// The same, except that a value with an unpaired surrogate reads as unset: UTF-8
// cannot carry it, so a path made from the converted text would name another
// folder than the one the value names for other programs.
std::optional<std::string> exactEnvironmentVariable(const std::string& name);

}  // namespace quev
