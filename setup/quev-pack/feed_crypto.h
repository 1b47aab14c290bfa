#pragma once
// The feed's cryptography, all of it the system's well-kept library's: a new
// P-256 key pair, a signature of a feed's bytes (ECDSA over their SHA-256, in
// DER, as "openssl dgst -sha256 -sign" writes it) and its check. Two
// implementations of this one interface: OpenSSL's libcrypto for the build
// machine's quev-pack (feed_crypto_openssl.cpp) and Windows' CNG for
// quev-pack.exe (feed_crypto_cng.cpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "feed_keys.h"

namespace quev::pack::feedcrypto {

// A new key pair, as its files hold it.
struct NewKey {
    std::string privatePem;  // PKCS#8 "PRIVATE KEY", as openssl genpkey writes it
    std::string publicPem;   // "PUBLIC KEY", as openssl pkey -pubout writes it
    feedkeys::PublicKey publicKey{};
};
std::optional<NewKey> generate(std::string& error);

// A private key loaded from its PEM file's text, to sign with.
class SigningKey {
public:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl);
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    // Nothing, with `error` saying why, when the text is not a P-256 private
    // key that this build can sign with.
    static std::optional<SigningKey> load(std::string_view pemText, std::string& error);
    const feedkeys::PublicKey& publicKey() const;
    // The DER signature of the bytes; nothing (with `error`) when signing fails.
    std::optional<std::string> sign(std::string_view bytes, std::string& error) const;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether `signature` (DER) is a good signature of `bytes` by `key`. Nothing,
// with `error`, when the check itself could not be made.
std::optional<bool> verify(const feedkeys::PublicKey& key, std::string_view bytes, std::string_view signature,
                           std::string& error);

}  // namespace quev::pack::feedcrypto
