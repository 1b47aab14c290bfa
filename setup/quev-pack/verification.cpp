#include "verification.h"

#include <utility>

namespace quev::pack {

namespace {

// "<subject> (issued by <issuer>; time-stamped)".
std::string named(const Signature& s) {
    return s.signer + " (issued by " + s.issuer + "; " + (s.timeStamped ? "time-stamped" : "no time stamp") + ")";
}

}  // namespace

std::optional<Verdict> readersVerdict(const Signature& block) {
    if (block.status == Signature::Status::intact) return std::nullopt;
    Verdict v;
    v.status = block.status == Signature::Status::none ? Verdict::Status::none : Verdict::Status::broken;
    v.problem = block.problem;
    v.block = block;
    return v;
}

Verdict brokenVerdict(const Signature& block, std::string problem) {
    Verdict v;
    v.status = Verdict::Status::broken;
    v.block = block;
    v.problem = std::move(problem);
    return v;
}

Verdict unverifiedVerdict(const Signature& block, std::string why) {
    Verdict v;
    v.status = Verdict::Status::unverified;
    v.block = block;
    v.problem = std::move(why);
    return v;
}

Verdict verifiedVerdict(const Signature& block, std::string by) {
    Verdict v;
    v.status = Verdict::Status::verified;
    v.block = block;
    v.by = std::move(by);
    return v;
}

std::string againstAuthorities(const Trust& trust) {
    return "against the certificate authorities in " + trust.caFile;
}

std::string describe(const Verdict& v) {
    switch (v.status) {
        case Verdict::Status::none:
            return "not signed (no Authenticode signature)";
        case Verdict::Status::verified:
            return "signed by " + named(v.block) + ", verified " + v.by;
        case Verdict::Status::unverified:
            return "a signature block that names " + named(v.block) + ", not verified: " + v.problem;
        case Verdict::Status::broken:
            break;
    }
    return "signature not intact: " + v.problem;
}

bool meetsRequirement(const Verdict& v, const Trust& trust) {
    return v.status == Verdict::Status::verified ||
           (v.status == Verdict::Status::unverified && trust.caFile.empty());
}

}  // namespace quev::pack
