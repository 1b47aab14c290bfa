// The verification on the build machine, by OpenSSL's libcrypto (Debian's
// libssl-dev, linked statically into quev-pack): the PKCS#7 SignedData as
// Authenticode makes it, whose signed content is the indirect data's content
// octets (the reader has checked that the file's digest in them is the
// file's). PKCS7_verify checks that the signed attributes' message digest is
// that content's and that the signer's certificate's key made the signature
// over them; X509_verify_cert checks the certificate's chain to the
// authorities given, at the current time.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "verification.h"

namespace quev::pack {

namespace {

template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Pkcs7 = std::unique_ptr<PKCS7, Freer<PKCS7_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using Object = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT_free>>;
struct Signers {
    STACK_OF(X509) * stack;
    ~Signers() { sk_X509_free(stack); }
};

constexpr const char* kIndirectData = "1.3.6.1.4.1.311.2.1.4";  // Authenticode's SpcIndirectDataContent

// The library works the same on every machine: no configuration file of the
// system is read (it could load other providers or change defaults).
void initialise() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// The reason the library gave for its last failure, in words, and its queue emptied.
std::string libraryReason() {
    std::string reason;
    for (unsigned long e; (e = ERR_get_error()) != 0;)
        if (const char* text = ERR_reason_error_string(e); text && reason.empty()) reason = text;
    return reason.empty() ? "no reason given" : reason;
}

// Why PKCS7_verify refused the signature, in words that say what it means here.
// (Its own failure comes last, after the one of the signer's check that caused it.)
std::string whyTheSignatureFails() {
    std::string reason;
    bool digest = false, signature = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        if (ERR_GET_LIB(e) == ERR_LIB_PKCS7) {
            digest = digest || ERR_GET_REASON(e) == PKCS7_R_DIGEST_FAILURE;
            signature = signature || ERR_GET_REASON(e) == PKCS7_R_SIGNATURE_FAILURE;
        }
        if (const char* text = ERR_reason_error_string(e); text && reason.empty()) reason = text;
    }
    if (digest)
        return "the message digest in the signer's signed attributes is not that of the signed indirect data";
    if (signature)
        return "the signature value does not verify with the signer's certificate: its signed attributes are not "
               "the ones that certificate's key signed";
    return "the signature does not verify (OpenSSL: " + (reason.empty() ? std::string("no reason given") : reason) +
           ")";
}

// The authorities in a PEM file; nothing (after setting `problem`) when it gives none.
Store loadAuthorities(const std::string& caFile, std::string& problem) {
    initialise();
    ERR_clear_error();
    if (std::FILE* f = std::fopen(caFile.c_str(), "rb")) std::fclose(f);
    else {
        problem = "certificate authority file " + caFile + ": cannot be opened";
        return nullptr;
    }
    Store store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
        problem = "certificate authority file " + caFile +
                  ": no certificate in it as PEM (OpenSSL: " + libraryReason() + ")";
        return nullptr;
    }
    return store;
}

}  // namespace

std::optional<std::string> authoritiesProblem(const std::string& caFile) {
    std::string problem;
    if (loadAuthorities(caFile, problem)) return std::nullopt;
    return problem;
}

// (The block holds all the library needs of the file.)
Verdict libraryVerdict(const Signature& block, std::FILE*, std::uint64_t, std::uint64_t, const Trust& trust) {
    initialise();
    ERR_clear_error();

    const auto* der = reinterpret_cast<const unsigned char*>(block.pkcs7.data());
    const Pkcs7 p7(d2i_PKCS7(nullptr, &der, long(block.pkcs7.size())));
    if (!p7 || der != reinterpret_cast<const unsigned char*>(block.pkcs7.data()) + block.pkcs7.size())
        return verdict(Verdict::Status::broken, block,
                       "the signature block cannot be read as PKCS#7 (OpenSSL: " + libraryReason() + ")");
    const Object indirectData(OBJ_txt2obj(kIndirectData, 1));
    if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents ||
        OBJ_cmp(p7->d.sign->contents->type, indirectData.get()) != 0)
        return verdict(Verdict::Status::broken, block,
                       "the signature block is no SignedData of Authenticode's indirect data");
    if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) != 1)
        return verdict(Verdict::Status::broken, block, "the signature has more than one signer");

    // The signature over the signed attributes, and their digest of the content;
    // the chain comes after, on its own, so that the two failures read apart.
    const Bio content(BIO_new_mem_buf(block.signedContent.data(), int(block.signedContent.size())));
    const Store none(X509_STORE_new());
    if (!content || !none ||
        PKCS7_verify(p7.get(), nullptr, none.get(), content.get(), nullptr, PKCS7_NOVERIFY) != 1)
        return verdict(Verdict::Status::broken, block, whyTheSignatureFails());
    const Signers signers{PKCS7_get0_signers(p7.get(), nullptr, 0)};
    X509* signer = signers.stack && sk_X509_num(signers.stack) == 1 ? sk_X509_value(signers.stack, 0) : nullptr;
    unsigned char* encoded = nullptr;
    const int length = signer ? i2d_X509(signer, &encoded) : -1;
    const bool same = length > 0 && block.signerCertificate.size() == size_t(length) &&
                      block.signerCertificate.compare(0, size_t(length), reinterpret_cast<const char*>(encoded),
                                                      size_t(length)) == 0;
    OPENSSL_free(encoded);
    if (!same)
        return verdict(Verdict::Status::broken, block,
                       "the certificate that verifies the signature is not the one the block names");

    if (trust.caFile.empty())
        return verdict(Verdict::Status::unverified, block,
                       "its signature holds for the certificate it carries, but no certificate authority "
                       "was given to vouch for that certificate (--ca FILE)");
    std::string problem;
    const Store authorities = loadAuthorities(trust.caFile, problem);
    if (!authorities) return verdict(Verdict::Status::unverified, block, "its signature holds, but " + problem);
    const StoreContext chain(X509_STORE_CTX_new());
    if (!chain || X509_STORE_CTX_init(chain.get(), authorities.get(), signer, p7->d.sign->cert) != 1)
        return verdict(Verdict::Status::unverified, block,
                       "its signature holds, but its chain cannot be checked (OpenSSL: " + libraryReason() + ")");
    if (X509_verify_cert(chain.get()) != 1)
        return verdict(Verdict::Status::unverified, block,
                       "its signature holds, but its certificate does not chain to the certificate "
                       "authorities in " +
                           trust.caFile + ": " +
                           X509_verify_cert_error_string(X509_STORE_CTX_get_error(chain.get())));
    // A certificate that names its uses must name code signing among them.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        return verdict(Verdict::Status::unverified, block,
                       "its signature holds, but its certificate is not one for code signing (its "
                       "extended key usage leaves code signing out)");
    ERR_clear_error();
    return verdict(Verdict::Status::verified, block, againstAuthorities(trust));
}

}  // namespace quev::pack
