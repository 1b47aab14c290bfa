#pragma once
// The Authenticode signature block of a Windows program, read with the standard
// library alone, the same way on the build machine and on Windows: whether a
// client image (or an installer) carries one, whether its digests hold, and
// whom it names. This reader decides no signature good: the signature value and
// the certificate chain are verified by a well-kept library (verification.h),
// which it hands the block's parts to. What it checks (docs/releasing.md, "What
// quev-pack checks of a signature"):
//   - the PE certificate table (data directory 4) lies inside the file, ends
//     where the file does, and starts with a WIN_CERTIFICATE of revision 2.0
//     and type PKCS#7 SignedData;
//   - that SignedData is DER, its content is Authenticode's indirect data, and
//     the digest it carries is SHA-256 and equals the file's Authenticode
//     digest (every byte of the file but the checksum field, the certificate
//     table's directory entry and the table itself), computed here;
//   - its first signer uses SHA-256 and its signed attributes hold the SHA-256
//     of that indirect data, so the file's digest is the one that was signed;
//   - the signer's certificate (by issuer and serial number) is among the
//     signature's certificates: its subject is whom the block names.
// Not checked here: the signature value itself (RSA or ECDSA), the certificate
// chain, its validity period and revocation, and the time stamp (only its
// presence is reported).
#include <cstdint>
#include <cstdio>
#include <string>

namespace quev::pack {

struct Signature {
    enum class Status {
        none,    // no certificate table: not signed
        intact,  // every check above holds (which says nothing yet of who made it)
        broken,  // a signature is there but a check fails: `problem` says which
    };
    Status status = Status::none;
    std::string signer;  // the signer certificate's subject, "CN=..., O=..." in the certificate's order
    std::string issuer;  // that certificate's issuer
    bool timeStamped = false;
    std::string problem;
    // For the verification, when intact: the PKCS#7 ContentInfo (DER, as the
    // table holds it), the content its signer signed (the indirect data's
    // content octets, whose digest of the file was checked above) and the
    // signer's certificate (DER).
    std::string pkcs7, signedContent, signerCertificate;
};

// The signature of the program that lies in bytes [offset, offset + size) of
// the open file (a client image inside an installer, or a whole file). A read
// that fails is a broken signature that says so.
Signature readSignature(std::FILE* file, std::uint64_t offset, std::uint64_t size);

}  // namespace quev::pack
