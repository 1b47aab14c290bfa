#pragma once
// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/"), "=" padding and no
// line breaks: the form PowerShell's -EncodedCommand takes.
#include <string>
#include <string_view>

namespace quev {

std::string base64(std::string_view bytes);

}  // namespace quev
