#pragma once
// The feed's key and signature files in the forms openssl reads and writes, for
// the curve P-256 alone: PEM armour, the DER of a public key
// (SubjectPublicKeyInfo), of a private key (PKCS#8, as openssl writes it, and
// the SEC1 "EC PRIVATE KEY" form it also writes) and of an ECDSA signature
// (a SEQUENCE of the two INTEGERs r and s). Only the encodings are here: the
// keys are made, and signatures made and checked, by the system's library
// (feed_crypto.h). Portable; the Windows build reads and writes key files with
// it, since the system's own decoders of these forms are not everywhere.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quev::pack::feedkeys {

// A public key as the client pins it: the point's X and Y, 32 bytes each,
// most significant byte first.
using PublicKey = std::array<std::uint8_t, 64>;
// An ECDSA signature as the system's library makes and takes it: r and s, 32
// bytes each, most significant byte first.
using RawSignature = std::array<std::uint8_t, 64>;

struct PrivateKey {
    std::array<std::uint8_t, 32> d{};
    PublicKey publicKey{};
};

// The pin: the 128 lower-case hex digits of X and Y.
std::string pinOf(const PublicKey& key);

// "-----BEGIN <label>-----", the Base64 lines (64 characters each), "-----END
// <label>-----", each line ending in a line feed.
std::string pem(std::string_view label, std::string_view der);
// The DER of the text's first PEM block (after any "EC PARAMETERS"), and its
// label; nothing when the text holds no whole block of well-formed Base64.
struct PemBlock {
    std::string label;
    std::string der;
};
std::optional<PemBlock> readPem(std::string_view text);

// The DER forms (what openssl writes for the same key: the public key as
// "openssl pkey -pubout" does, the private key as "openssl genpkey" does).
std::string publicKeyDer(const PublicKey& key);
std::string privateKeyDer(const PrivateKey& key);
std::string signatureDer(const RawSignature& signature);

// The public key of a public key file: PEM "PUBLIC KEY" of a P-256 key, or the
// pin (128 hex digits, blanks and line breaks around them allowed). Nothing,
// with `error` saying why, otherwise.
std::optional<PublicKey> readPublicKeyFile(std::string_view text, std::string& error);
// The private key of a PEM file: "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY"
// (SEC1) of a P-256 key that carries its public point. An encrypted key is
// refused (with a line saying so), as is any other curve or form.
std::optional<PrivateKey> readPrivateKeyFile(std::string_view text, std::string& error);
// r and s of a DER signature, strictly: minimal lengths and integers, each of r
// and s positive and at most 32 bytes, nothing after the SEQUENCE.
std::optional<RawSignature> readSignatureDer(std::string_view der);

}  // namespace quev::pack::feedkeys
