// The feed's cryptography with OpenSSL's libcrypto (EVP), for the build
// machine's quev-pack: the same library as the openssl command line, so what
// it signs "openssl dgst -sha256 -verify" checks, and the other way round.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "feed_crypto.h"

namespace quev::pack::feedcrypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The library as it is built in, without the machine's openssl.cnf: the static
// quev-pack of the release kit behaves the same on every machine.
void start() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// The library's reason for the last failure, or `fallback`.
std::string libraryError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Never asks for a passphrase (an encrypted key is refused, not prompted for).
int noPassphrase(char*, int, int, void*) { return -1; }

std::string bioText(BIO* b) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(b, &data);
    return size > 0 ? std::string(data, std::size_t(size)) : std::string();
}

// X and Y of an EC key on P-256; nothing for any other key.
std::optional<feedkeys::PublicKey> pointOf(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t groupSize = 0;
    if (!EVP_PKEY_is_a(key, "EC") ||
        !EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupSize) ||
        std::strcmp(group, "prime256v1") != 0)
        return std::nullopt;
    unsigned char point[65];
    std::size_t size = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &size) ||
        size != 65 || point[0] != 4)
        return std::nullopt;
    feedkeys::PublicKey out;
    std::memcpy(out.data(), point + 1, 64);
    return out;
}

}  // namespace

struct SigningKey::Impl {
    Pkey key;
    feedkeys::PublicKey publicKey{};
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

const feedkeys::PublicKey& SigningKey::publicKey() const { return impl_->publicKey; }

std::optional<NewKey> generate(std::string& error) {
    start();
    const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Bio privateText(BIO_new(BIO_s_mem())), publicText(BIO_new(BIO_s_mem()));
    if (!key || !privateText || !publicText ||
        !PEM_write_bio_PrivateKey(privateText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_PUBKEY(publicText.get(), key.get())) {
        error = "making the key pair failed: " + libraryError("no reason given");
        return std::nullopt;
    }
    const std::optional<feedkeys::PublicKey> point = pointOf(key.get());
    if (!point) {
        error = "making the key pair failed: the key has no P-256 point";
        return std::nullopt;
    }
    NewKey out;
    out.privatePem = bioText(privateText.get());
    out.publicPem = bioText(publicText.get());
    out.publicKey = *point;
    return out;
}

std::optional<SigningKey> SigningKey::load(std::string_view pemText, std::string& error) {
    start();
    // What an encrypted key is told by its label alone: said plainly, not as
    // the library's decoding failure.
    const std::optional<feedkeys::PemBlock> block = feedkeys::readPem(pemText);
    if ((block && block->label == "ENCRYPTED PRIVATE KEY") ||
        pemText.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
        std::string why;
        feedkeys::readPrivateKeyFile(pemText, why);
        error = why;
        return std::nullopt;
    }
    const Bio in(BIO_new_mem_buf(pemText.data(), int(pemText.size())));
    Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) {
        error = "it is not a PEM private key (" + libraryError("no reason given") + ")";
        return std::nullopt;
    }
    const std::optional<feedkeys::PublicKey> point = pointOf(key.get());
    if (!point) {
        error = "it is not a key of the curve P-256";
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->key = std::move(key);
    impl->publicKey = *point;
    return SigningKey(std::move(impl));
}

std::optional<std::string> SigningKey::sign(std::string_view bytes, std::string& error) const {
    start();
    const MdCtx ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1) {
        error = "signing failed: " + libraryError("no reason given");
        return std::nullopt;
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
        error = "signing failed: " + libraryError("no reason given");
        return std::nullopt;
    }
    signature.resize(size);
    return signature;
}

std::optional<bool> verify(const feedkeys::PublicKey& key, std::string_view bytes, std::string_view signature,
                           std::string& error) {
    start();
    const std::string der = feedkeys::publicKeyDer(key);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
    const Pkey pkey(d2i_PUBKEY(nullptr, &at, long(der.size())));
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
        error = "the public key cannot be used: " + libraryError("it is not a point of P-256");
        return std::nullopt;
    }
    const int result =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // 0 for a signature that does not match, below 0 for one that does not even
    // read: neither is good.
    ERR_clear_error();
    return result == 1;
}

}  // namespace quev::pack::feedcrypto
