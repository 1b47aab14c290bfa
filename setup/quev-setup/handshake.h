#pragma once
// The installer's side of the health handshake with the client.
#include <string>
#include <string_view>

namespace quev {

// Removes every Unicode White_Space character at both ends (U+FEFF is not one).
std::string_view trimWhiteSpace(std::string_view text);

// The client confirms a start by echoing the version stamp into update-health.txt:
// after trimming, the content must equal the stamp byte for byte.
bool isConfirmed(std::string_view healthContent, std::string_view versionStamp);

}  // namespace quev
