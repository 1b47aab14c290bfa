#pragma once
// The environment handed to a child process: the installer's own, with
// SYSTEMROOT added when it is missing (many system tools fail without it).
// The block stays in UTF-16 from end to end, so no name or value is altered on
// its way through.
#include <string>
#include <string_view>

namespace quev {

// The entries of a Windows environment block ("NAME=value", each ending in a
// NUL, an empty entry at the end) up to and including the final NUL.
std::u16string_view environmentBlockView(const char16_t* block);

// The block with "SYSTEMROOT=<systemRoot>" appended when no entry has that name
// (names compared without regard to case); always ends in two NULs.
std::u16string childEnvironment(std::u16string_view parentBlock, std::u16string_view systemRoot);

}  // namespace quev
