#pragma once
// The installer's side of the health handshake with the client.
#include <cstddef>
#include <string>
#include <string_view>

#include "whitespace.h"  // trimWhiteSpace

namespace quev {

// The most the installer reads of update-health.txt, in bytes (64 KiB): a larger
// file is no confirmation. The client writes the stamp alone there, so a stamp
// longer than this could never be confirmed (quev-pack refuses one), and
// quev-pack check-client reads the file with the same limit.
inline constexpr std::size_t kMaxHandshakeFileSize = 64 * 1024;

// The client confirms a start by echoing the version stamp into update-health.txt:
// after trimming (trimWhiteSpace, whitespace.h), the content must equal the stamp
// byte for byte.
bool isConfirmed(std::string_view healthContent, std::string_view versionStamp);

}  // namespace quev
