// The feed's cryptography with Windows' CNG (bcrypt), for quev-pack.exe: the key
// pair made, the SHA-256 taken, the signature made and checked by the system.
// The key files and the signature's DER are read and written by feed_keys, in
// the forms openssl reads and writes, so a key made by either build signs with
// either, and either's signatures check with the openssl command line.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "feed_crypto.h"
#include "win/handle.h"

namespace quev::pack::feedcrypto {

namespace {

BOOL closeAlgorithm(BCRYPT_ALG_HANDLE h) { return BCRYPT_SUCCESS(BCryptCloseAlgorithmProvider(h, 0)); }
BOOL destroyKey(BCRYPT_KEY_HANDLE h) { return BCRYPT_SUCCESS(BCryptDestroyKey(h)); }
BOOL destroyHash(BCRYPT_HASH_HANDLE h) { return BCRYPT_SUCCESS(BCryptDestroyHash(h)); }
using Algorithm = BasicHandle<BCRYPT_ALG_HANDLE, nullValue<BCRYPT_ALG_HANDLE>, closeAlgorithm>;
using Key = BasicHandle<BCRYPT_KEY_HANDLE, nullValue<BCRYPT_KEY_HANDLE>, destroyKey>;
using Hash = BasicHandle<BCRYPT_HASH_HANDLE, nullValue<BCRYPT_HASH_HANDLE>, destroyHash>;

std::string statusText(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    return std::string(what) + " failed (status " + code + ")";
}

// A key blob: BCRYPT_ECCKEY_BLOB, then X, Y (and d for a private key), 32 bytes each.
std::string blob(ULONG magic, const feedkeys::PublicKey& point, const std::uint8_t* d) {
    BCRYPT_ECCKEY_BLOB head{magic, 32};
    std::string out(reinterpret_cast<const char*>(&head), sizeof head);
    out.append(reinterpret_cast<const char*>(point.data()), 64);
    if (d) out.append(reinterpret_cast<const char*>(d), 32);
    return out;
}

// Wipes what held a private value before its memory goes back.
void wipe(std::string& s) {
    if (!s.empty()) SecureZeroMemory(s.data(), s.size());
}

std::optional<Algorithm> openEcdsa(std::string& error) {
    Algorithm alg;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(alg.out(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) {
        error = statusText("opening CNG's ECDSA P-256", status);
        return std::nullopt;
    }
    return alg;
}

// The SHA-256 of the bytes, by CNG.
std::optional<std::string> sha256(std::string_view bytes, std::string& error) {
    Algorithm alg;
    Hash hash;
    std::string digest(32, '\0');
    NTSTATUS status = BCryptOpenAlgorithmProvider(alg.out(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status)) status = BCryptCreateHash(alg.unsafeGet(), hash.out(), nullptr, 0, nullptr, 0, 0);
    // (In pieces: BCryptHashData takes a ULONG of bytes at a time.)
    for (std::size_t at = 0; BCRYPT_SUCCESS(status) && at < bytes.size(); at += 1u << 30) {
        const std::size_t n = bytes.size() - at < (1u << 30) ? bytes.size() - at : (1u << 30);
        status = BCryptHashData(hash.unsafeGet(), reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)),
                                ULONG(n), 0);
    }
    if (BCRYPT_SUCCESS(status))
        status = BCryptFinishHash(hash.unsafeGet(), reinterpret_cast<PUCHAR>(digest.data()), 32, 0);
    if (!BCRYPT_SUCCESS(status)) {
        error = statusText("hashing with CNG's SHA-256", status);
        return std::nullopt;
    }
    return digest;
}

}  // namespace

struct SigningKey::Impl {
    Algorithm alg;
    Key key;
    feedkeys::PublicKey publicKey{};
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

const feedkeys::PublicKey& SigningKey::publicKey() const { return impl_->publicKey; }

std::optional<NewKey> generate(std::string& error) {
    std::optional<Algorithm> alg = openEcdsa(error);
    if (!alg) return std::nullopt;
    Key key;
    NTSTATUS status = BCryptGenerateKeyPair(alg->unsafeGet(), key.out(), 256, 0);
    if (BCRYPT_SUCCESS(status)) status = BCryptFinalizeKeyPair(key.unsafeGet(), 0);
    std::string exported(sizeof(BCRYPT_ECCKEY_BLOB) + 96, '\0');
    ULONG size = 0;
    if (BCRYPT_SUCCESS(status))
        status = BCryptExportKey(key.unsafeGet(), nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                 reinterpret_cast<PUCHAR>(exported.data()), ULONG(exported.size()), &size, 0);
    if (!BCRYPT_SUCCESS(status) || size != exported.size()) {
        wipe(exported);
        error = statusText("making the key pair with CNG", status);
        return std::nullopt;
    }
    feedkeys::PrivateKey pair;
    std::memcpy(pair.publicKey.data(), exported.data() + sizeof(BCRYPT_ECCKEY_BLOB), 64);
    std::memcpy(pair.d.data(), exported.data() + sizeof(BCRYPT_ECCKEY_BLOB) + 64, 32);
    wipe(exported);
    std::string der = feedkeys::privateKeyDer(pair);
    NewKey out;
    out.privatePem = feedkeys::pem("PRIVATE KEY", der);
    out.publicPem = feedkeys::pem("PUBLIC KEY", feedkeys::publicKeyDer(pair.publicKey));
    out.publicKey = pair.publicKey;
    wipe(der);
    SecureZeroMemory(pair.d.data(), pair.d.size());
    return out;
}

std::optional<SigningKey> SigningKey::load(std::string_view pemText, std::string& error) {
    std::optional<feedkeys::PrivateKey> pair = feedkeys::readPrivateKeyFile(pemText, error);
    if (!pair) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    std::optional<Algorithm> alg = openEcdsa(error);
    if (!alg) return std::nullopt;
    impl->alg = std::move(*alg);
    std::string b = blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, pair->publicKey, pair->d.data());
    const NTSTATUS status =
        BCryptImportKeyPair(impl->alg.unsafeGet(), nullptr, BCRYPT_ECCPRIVATE_BLOB, impl->key.out(),
                            reinterpret_cast<PUCHAR>(b.data()), ULONG(b.size()), 0);
    wipe(b);
    SecureZeroMemory(pair->d.data(), pair->d.size());
    if (!BCRYPT_SUCCESS(status)) {
        error = "CNG does not take it as a P-256 key (" + statusText("the import", status) + ")";
        return std::nullopt;
    }
    impl->publicKey = pair->publicKey;
    return SigningKey(std::move(impl));
}

std::optional<std::string> SigningKey::sign(std::string_view bytes, std::string& error) const {
    std::optional<std::string> digest = sha256(bytes, error);
    if (!digest) return std::nullopt;
    feedkeys::RawSignature raw{};
    ULONG size = 0;
    const NTSTATUS status =
        BCryptSignHash(impl_->key.unsafeGet(), nullptr, reinterpret_cast<PUCHAR>(digest->data()), 32, raw.data(),
                       ULONG(raw.size()), &size, 0);
    if (!BCRYPT_SUCCESS(status) || size != raw.size()) {
        error = statusText("signing with CNG", status);
        return std::nullopt;
    }
    return feedkeys::signatureDer(raw);
}

std::optional<bool> verify(const feedkeys::PublicKey& key, std::string_view bytes, std::string_view signature,
                           std::string& error) {
    std::optional<Algorithm> alg = openEcdsa(error);
    if (!alg) return std::nullopt;
    std::string b = blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, key, nullptr);
    Key imported;
    NTSTATUS status = BCryptImportKeyPair(alg->unsafeGet(), nullptr, BCRYPT_ECCPUBLIC_BLOB, imported.out(),
                                          reinterpret_cast<PUCHAR>(b.data()), ULONG(b.size()), 0);
    if (!BCRYPT_SUCCESS(status)) {
        error = "the public key cannot be used: " + statusText("CNG's import", status);
        return std::nullopt;
    }
    // A signature that is no strict DER of two integers of P-256's size is no
    // good signature.
    std::optional<feedkeys::RawSignature> raw = feedkeys::readSignatureDer(signature);
    if (!raw) return false;
    std::optional<std::string> digest = sha256(bytes, error);
    if (!digest) return std::nullopt;
    status = BCryptVerifySignature(imported.unsafeGet(), nullptr, reinterpret_cast<PUCHAR>(digest->data()), 32,
                                   raw->data(), ULONG(raw->size()), 0);
    // STATUS_INVALID_SIGNATURE, or another refusal of r and s (out of the
    // curve's range): either way not a good signature.
    return status == 0;
}

}  // namespace quev::pack::feedcrypto
