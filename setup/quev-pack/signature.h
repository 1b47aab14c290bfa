#pragma once
// The Authenticode signature of a Windows program, read with the standard
// library alone, the same way on the build machine and on Windows: whether a
// client image (or an installer) carries one, whether it is intact, and who
// signed it. What "intact" checks (docs/releasing.md, "What quev-pack checks of
// a signature"):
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
//     signature's certificates: its subject is "who signed".
// Not checked: the signature value itself (RSA or ECDSA), the certificate
// chain, its validity period and revocation, and the time stamp (only its
// presence is reported). Windows checks those where the program starts.
#include <cstdint>
#include <cstdio>
#include <string>

namespace quev::pack {

struct Signature {
    enum class Status {
        none,    // no certificate table: not signed
        intact,  // every check above holds
        broken,  // a signature is there but a check fails: `problem` says which
    };
    Status status = Status::none;
    std::string signer;  // the signer certificate's subject, "CN=..., O=..." in the certificate's order
    std::string issuer;  // that certificate's issuer
    bool timeStamped = false;
    std::string problem;
};

// The signature of the program that lies in bytes [offset, offset + size) of
// the open file (a client image inside an installer, or a whole file). A read
// that fails is a broken signature that says so.
Signature readSignature(std::FILE* file, std::uint64_t offset, std::uint64_t size);

// One line for people: "signed by <subject> (issued by <issuer>; time-stamped
// or not), the Authenticode digest matches the file", "not signed (no
// Authenticode signature)" or "signature not intact: <problem>".
std::string describe(const Signature& s);

}  // namespace quev::pack
