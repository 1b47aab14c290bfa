/*
 * Judges whether an "access denied" failure on an existing, replaceable target is worth another
 * try.
 */
#include "retry.h"

namespace quev {

bool isStillMapped(System& sys, const Error& e, const std::string& target) {
    return e.systemCode() == kAccessDenied && sys.exists(target) && !sys.refusesReplace(target);
}

}  // namespace quev
