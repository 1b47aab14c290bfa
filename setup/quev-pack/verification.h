#pragma once
// Whether a Windows program's Authenticode signature holds, and who vouches for
// its signer. The block is read first (signature.h: its layout, the file's
// digest, whom it names); the verdict on the signature itself comes from a
// well-kept library, never from code of this tool: OpenSSL's libcrypto on the
// build machine (verification_openssl.cpp: the PKCS#7 signature over the signed
// attributes, their message digest of the signed content, and with certificate
// authorities given, the certificate chain), WinVerifyTrust on Windows
// (verification_windows.cpp: the same, and the chain to the machine's trusted
// roots, or to the authorities given). "signed by" is said only of a signer
// that the authorities given, or Windows, vouch for.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "signature.h"

namespace quev::pack {

// What vouches for a signer besides the signature itself: certificate
// authorities in a PEM file (--ca FILE), or none.
struct Trust {
    std::string caFile;  // empty: none given
};

struct Verdict {
    enum class Status {
        none,        // no certificate table: not signed
        broken,      // the block does not read, a digest differs, or the signature does not verify
        unverified,  // the signature holds for the certificate it carries; nothing vouches for that certificate
        verified,    // and its chain leads to an authority given, or Windows trusts it
    };
    Status status = Status::none;
    Signature block;      // what the block names
    std::string problem;  // broken: what does not hold; unverified: why it is not verified
    std::string by;       // verified: who vouches ("against the certificate authorities in FILE", ...)
};

// The signature of the program in bytes [offset, offset + size) of the open
// file (a client image inside an installer, or a whole file).
Verdict verifySignature(std::FILE* file, std::uint64_t offset, std::uint64_t size, const Trust& trust);

// What is wrong with a certificate authority file, before anything is verified
// against it: "certificate authority file FILE: ..."; nothing when it gives at
// least one certificate.
std::optional<std::string> authoritiesProblem(const std::string& caFile);

// One line for people: "signed by <subject> (issued by <issuer>; time-stamped
// or not), verified <by>", "a signature block that names <subject> (...), not
// verified: <why>", "not signed (no Authenticode signature)" or "signature not
// intact: <problem>".
std::string describe(const Verdict& v);

// What --require-signed-client takes: a signature that holds, and with
// authorities given, one they vouch for.
bool meetsRequirement(const Verdict& v, const Trust& trust);

// "against the certificate authorities in FILE".
std::string againstAuthorities(const Trust& trust);

// ---- for the two verifiers -----------------------------------------------------

// The library's verdict on a block that reads and whose digests hold, of the
// program in bytes [offset, offset + size) of the file (one per platform).
Verdict libraryVerdict(const Signature& block, std::FILE* file, std::uint64_t offset, std::uint64_t size,
                       const Trust& trust);

// A verdict on the block: `text` is the problem (broken, unverified) or who
// vouches (verified).
Verdict verdict(Verdict::Status status, const Signature& block, std::string text = {});

}  // namespace quev::pack
