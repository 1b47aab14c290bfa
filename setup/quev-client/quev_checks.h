#pragma once
// The signature checks: what the hand-over checks of a downloaded installer
// besides its checksum (the Authenticode signature and the pins of its signer).
#include <string>
#include <vector>

namespace quev::client {

// What startUpdate checks besides the checksum. The .sha256 text usually comes
// from the same server as the installer, so it tells a damaged download, not a
// changed one: release builds ask for the signature too (and pin the signer).
//
// The signature: WinVerifyTrust with Windows' Authenticode policy
// (WINTRUST_ACTION_GENERIC_VERIFY_V2) on the held file. The file's bytes must
// match its signature, and the signing certificate must be valid for code
// signing and chain to a root this machine trusts, as that policy decides
// (validity period, a time stamp, the machine's policy settings). Revocation is
// checked for every certificate of the chain but the root
// (WTD_REVOKE_WHOLECHAIN, WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) against what
// Windows has cached alone (WTD_CACHE_ONLY_URL_RETRIEVAL: revocation lists and
// OCSP answers it fetched before), never over the network, so the check never
// waits on a server: a certificate the cache shows revoked is refused; one of
// which the cache knows nothing is taken as it would be without a revocation
// check.
//
// The signer: the signature alone lets any certificate that a trusted
// authority issued pass. The release's own certificate is pinned exactly by its
// SHA-256 thumbprint (one certificate and no other; several, so that a client
// carries the old and the renewed certificate through a renewal), or by its
// subject and issuer names together (every certificate of that subject from an
// authority of that name). Each kind of pin given must match (the thumbprint
// pin when any one of its thumbprints does), and a pin has the signature
// checked whether or not `signature` is set.
struct UpdateChecks {
    // The Authenticode signature, as above.
    bool signature = false;
    // The older, weaker pin, kept as it was: with `signature`, the signing
    // certificate's simple display name (its common name, as the file's
    // properties show it) must be this text exactly. Any certificate issued
    // under that name by any trusted authority passes, whoever holds it: use
    // signerSha256 or the two names below instead.
    std::string signerSubject;
    // The SHA-256 thumbprints of the certificates that may sign the installer (the
    // SHA-256 of a certificate's DER encoding), any one of which must be the
    // signing certificate's: each 64 hex digits in either case, blanks and colons
    // between them ignored (as PowerShell's GetCertHashString("SHA256") or
    // `openssl x509 -fingerprint -sha256` print it). Empty: not pinned so.
    std::vector<std::string> signerSha256;
    // The signing certificate's subject and its issuer's name, both given or
    // neither, each compared whole and byte for byte (case counts) with the
    // name as Windows writes it: the most specific part first, ", " between the
    // parts, a value with a comma, quote or other special character in double
    // quotes (CertNameToStr, X.500 form, reversed: the Subject and Issuer that
    // PowerShell shows of the certificate), for example
    // `CN=Mirelo Ltd, O="Mirelo Ltd, Shanghai", C=CN`.
    std::string signerSubjectDn;
    std::string signerIssuerDn;
};

#ifdef _WIN32
namespace detail {
// True when the checks pin the signer (which has the signature checked too).
bool pinsSigner(const UpdateChecks& checks);
// The Authenticode check of the open file (`file`, opened from `path`) and the pins
// of its signer; the refusal's text, beginning with `what` (the file as the texts
// name it), or nothing when it passes.
std::string signatureError(const std::wstring& path, void* file, const std::string& what,
                           const UpdateChecks& checks);
// The same with the call that stands for WinVerifyTrust (window, action, data:
// its HWND, GUID* and WINTRUST_DATA*), so that a test sees what each
// verification asks for and answers it (Wine ignores the revocation flags).
using VerifyTrustCall = long (*)(void* window, void* action, void* data);
std::string signatureError(const std::wstring& path, void* file, const std::string& what,
                           const UpdateChecks& checks, VerifyTrustCall verifyTrust);
}  // namespace detail
#endif

}  // namespace quev::client
