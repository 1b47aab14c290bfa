// The signature checks of a downloaded installer (quev_checks.h). Win32.
#include "quev_checks.h"

#ifdef _WIN32
#include "quev_win.h"

#include <memory>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

// MSVC links the signature check's libraries by these lines; other compilers are
// given -lwintrust -lcrypt32.
#ifdef _MSC_VER
#pragma comment(lib, "wintrust.lib")
#pragma comment(lib, "crypt32.lib")
#endif

namespace quev::client {

// The library's Windows helpers (quev_win.h), in every function below.
using namespace win;

namespace {

// The pinned thumbprint as 64 lower-case hex digits; nothing when it is not one.
std::optional<std::string> thumbprintPin(std::string_view text) {
    char digits[64];
    if (!detail::thumbprintDigits(text, digits)) return std::nullopt;
    return std::string(digits, sizeof digits);
}

// A distinguished name as Windows writes it: X.500 form, the most specific part
// first (what PowerShell shows as a certificate's Subject and Issuer).
std::string nameText(CERT_NAME_BLOB& name) {
    const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name, flags, nullptr, 0);
    if (n <= 1) return {};
    std::wstring text(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &name, flags, text.data(), n);
    text.resize(n - 1);
    return narrow(text);
}

// The certificate's simple display name (its common name, as the file's
// properties show it).
std::string displayName(PCCERT_CONTEXT cert) {
    const DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (n <= 1) return {};
    std::wstring name(n, L'\0');
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
    name.resize(n - 1);
    return narrow(name);
}

// One WinVerifyTrust verification of the open file (Authenticode policy), its
// state kept for a look at the signer and closed at the end of the scope.
class Verification {
public:
    Verification(detail::VerifyTrustCall verifyTrust, const std::wstring& path, HANDLE file, DWORD revocationChecks)
        : verifyTrust_(verifyTrust) {
        fileInfo_.cbStruct = sizeof fileInfo_;
        fileInfo_.pcwszFilePath = path.c_str();
        fileInfo_.hFile = file;
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = revocationChecks;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &fileInfo_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        // Revocation from the cache alone, the root's left out (it has no issuer
        // to revoke it).
        data_.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
        status_ = verifyTrust(INVALID_HANDLE_VALUE, &action_, &data_);
    }
    Verification(const Verification&) = delete;
    Verification& operator=(const Verification&) = delete;
    ~Verification() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        verifyTrust_(INVALID_HANDLE_VALUE, &action_, &data_);
    }
    LONG status() const { return status_; }
    // The signing certificate (the first of the signer's chain); null when none.
    PCCERT_CONTEXT signer() const {
        if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData))
            if (CRYPT_PROVIDER_SGNR* s = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0))
                if (s->csCertChain > 0 && s->pasCertChain) return s->pasCertChain[0].pCert;
        return nullptr;
    }

private:
    detail::VerifyTrustCall verifyTrust_;
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO fileInfo_{};
    WINTRUST_DATA data_{};
    LONG status_ = 0;
};

// WinVerifyTrust itself.
long systemVerifyTrust(void* window, void* action, void* data) {
    return WinVerifyTrust(static_cast<HWND>(window), static_cast<GUID*>(action), data);
}

}  // namespace

namespace detail {

bool pinsSigner(const UpdateChecks& checks) {
    return !checks.signerSha256.empty() || !checks.signerSubjectDn.empty() || !checks.signerIssuerDn.empty();
}

std::string signatureError(const std::wstring& path, void* file, const std::string& what,
                           const UpdateChecks& checks) {
    return signatureError(path, file, what, checks, systemVerifyTrust);
}

// The Authenticode check of the open file and the pins of its signer (see
// UpdateChecks); the refusal's text, or nothing.
std::string signatureError(const std::wstring& path, void* file, const std::string& what,
                           const UpdateChecks& checks, VerifyTrustCall verifyTrust) {
    std::vector<std::string> thumbprints;
    for (const std::string& pin : checks.signerSha256) {
        const std::optional<std::string> thumbprint = thumbprintPin(pin);
        if (!thumbprint) return what + ": the pinned thumbprint \"" + pin + "\" is not a SHA-256 (64 hex digits)";
        thumbprints.push_back(*thumbprint);
    }
    if (checks.signerSubjectDn.empty() != checks.signerIssuerDn.empty())
        return what + ": the signer is pinned by its " +
               (checks.signerIssuerDn.empty() ? "subject without its issuer" : "issuer without its subject") +
               " (signerSubjectDn and signerIssuerDn go together)";
    auto verified = std::make_unique<Verification>(verifyTrust, path, file, WTD_REVOKE_WHOLECHAIN);
    // Nothing in the cache to tell whether a certificate is revoked: as without
    // the revocation check (which a second verification shows alone).
    if (verified->status() == LONG(CERT_E_REVOCATION_FAILURE)) {
        verified.reset();
        verified = std::make_unique<Verification>(verifyTrust, path, file, WTD_REVOKE_NONE);
    }
    const LONG status = verified->status();
    if (status == LONG(TRUST_E_NOSIGNATURE)) return what + " is not signed";
    if (status != ERROR_SUCCESS) return what + " has no valid signature: " + systemText(DWORD(status));
    if (checks.signerSubject.empty() && !pinsSigner(checks)) return {};
    const PCCERT_CONTEXT cert = verified->signer();
    if (!cert) return what + " has no signing certificate to compare";
    if (!checks.signerSubject.empty())
        if (const std::string subject = displayName(cert); subject != checks.signerSubject)
            return what + " is signed by \"" + subject + "\", not by \"" + checks.signerSubject + "\"";
    if (!thumbprints.empty()) {
        const std::string actual = quev::toHex(quev::sha256(cert->pbCertEncoded, cert->cbCertEncoded));
        bool pinned = false;
        std::string pins;
        for (const std::string& t : thumbprints) {
            pinned = pinned || t == actual;
            pins += (pins.empty() ? "" : ", ") + t;
        }
        if (!pinned)
            return what + " is signed by the certificate with the SHA-256 thumbprint " + actual + ", not " +
                   (thumbprints.size() > 1 ? "any of " : "") + pins;
    }
    if (!checks.signerSubjectDn.empty()) {
        const std::string subject = nameText(cert->pCertInfo->Subject), issuer = nameText(cert->pCertInfo->Issuer);
        if (subject != checks.signerSubjectDn || issuer != checks.signerIssuerDn)
            return what + " is signed by \"" + subject + "\" issued by \"" + issuer + "\", not by \"" +
                   checks.signerSubjectDn + "\" issued by \"" + checks.signerIssuerDn + "\"";
    }
    return {};
}

}  // namespace detail

}  // namespace quev::client

#endif  // _WIN32
