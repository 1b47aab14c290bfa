#pragma once
// The signature checks: what the hand-over checks of a downloaded installer
// besides its checksum (the Authenticode signature and the pins of its signer).
#include <cstddef>
#include <string>
#include <string_view>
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
    // between them ignored (as PowerShell's GetCertHashString("SHA256") prints
    // it), or the whole line `openssl x509 -noout -fingerprint -sha256` prints
    // ("sha256 Fingerprint=49:DA:...", older versions "SHA256 Fingerprint=...").
    // A pin that is neither is refused at the hand-over: check the constants at
    // build time with isThumbprintPin (below). Empty: not pinned so.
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

namespace detail {
// The pin's 64 hex digits in lower case, into `digits`; false when the text is no
// thumbprint pin (see UpdateChecks::signerSha256). White space at its ends is
// ignored, as a line copied from a terminal brings it.
constexpr bool thumbprintDigits(std::string_view pin, char (&digits)[64]) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!pin.empty() && blank(pin.front())) pin.remove_prefix(1);
    while (!pin.empty() && blank(pin.back())) pin.remove_suffix(1);
    // openssl's line: "sha256 Fingerprint=" (OpenSSL 3), "SHA256 Fingerprint=" (1.1).
    constexpr std::string_view opensslPrefix = "sha256 fingerprint=";
    bool prefixed = pin.size() >= opensslPrefix.size();
    for (std::size_t i = 0; prefixed && i < opensslPrefix.size(); ++i) {
        const char c = pin[i] >= 'A' && pin[i] <= 'Z' ? char(pin[i] - 'A' + 'a') : pin[i];
        prefixed = c == opensslPrefix[i];
    }
    if (prefixed) pin.remove_prefix(opensslPrefix.size());
    std::size_t n = 0;
    for (const char c : pin) {
        if (c == ' ' || c == ':') continue;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex || n == 64) return false;
        digits[n++] = c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c;
    }
    return n == 64;
}
}  // namespace detail

// True when the text can be a signerSha256 pin. A constant expression, so that a
// client's build refuses a pin constant with a typo, which would otherwise be
// found only at the hand-over, on a user's machine, and keep that client from
// ever updating:
//   constexpr std::string_view kReleaseCertificateSha256 = "sha256 Fingerprint=49:DA:...";
//   static_assert(quev::client::isThumbprintPin(kReleaseCertificateSha256), "not a SHA-256 thumbprint");
constexpr bool isThumbprintPin(std::string_view pin) {
    char digits[64]{};
    return detail::thumbprintDigits(pin, digits);
}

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
