/*
 * Decides whether the client's health file content confirms the expected version stamp.
 */
#include "handshake.h"

namespace quev {

bool isConfirmed(std::string_view healthContent, std::string_view versionStamp) {
    // Only the trimmed content is compared, and it must match the stamp exactly.
    return trimWhiteSpace(healthContent) == versionStamp;
}

}  // namespace quev
