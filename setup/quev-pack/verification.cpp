/*
 * Turns the block that readSignature returns into a Verdict and a line for people. Absent and
 * broken blocks become verdicts directly; only an intact block goes to libraryVerdict, which is
 * the platform's verifier.
 */
#include "verification.h"

#include <utility>

namespace quev::pack {

namespace {

// "<subject> (issued by <issuer>; time-stamped)".
std::string named(const Signature& s) {
    // Reports only whether a time stamp is present; the stamp itself is not verified.
    return s.signer + " (issued by " + s.issuer + "; " + (s.timeStamped ? "time-stamped" : "no time stamp") + ")";
}

}  // namespace

Verdict verdict(Verdict::Status status, const Signature& block, std::string text) {
    Verdict v;
    v.status = status;
    v.block = block;
    (status == Verdict::Status::verified ? v.by : v.problem) = std::move(text);
    return v;
}

Verdict verifySignature(std::FILE* file, std::uint64_t offset, std::uint64_t size, const Trust& trust) {
    const Signature block = readSignature(file, offset, size);
    switch (block.status) {
        case Signature::Status::none:
            return verdict(Verdict::Status::none, block);
        case Signature::Status::broken:
            return verdict(Verdict::Status::broken, block, block.problem);
        case Signature::Status::intact:
            break;
    }
    return libraryVerdict(block, file, offset, size, trust);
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
    // Without a CA file, an unverified signature is enough; with one, only a verified chain
    // counts. Broken and unsigned verdicts never pass.
    return v.status == Verdict::Status::verified ||
           (v.status == Verdict::Status::unverified && trust.caFile.empty());
}

}  // namespace quev::pack
