// The feed's key and signature files in openssl's forms (quev-pack's
// feed_keys): the fixtures below were written by the openssl command line
// (genpkey, pkey, ec, ecparam, pkcs8, dgst), and the values expected of them
// were read with openssl (the pin: the last 64 bytes of "openssl pkey -pubout
// -outform DER"; r and s: "openssl asn1parse").
#include <gtest/gtest.h>

#include <string>

#include "feed_keys.h"

namespace {

namespace keys = quev::pack::feedkeys;

// openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
const char* const kPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgMwIK+zfRZ5MgDmYm\n"
    "mtVJgTT+2hgNH9LIwS+aYnLPtP2hRANCAASic1a8nYAecpXP4NWWrUh7Stz5CAAU\n"
    "PvjBGLSUOlKRFR+YB8TsbkmHLnN0/QjqaqARqPOH+striQqpTTR/EErP\n"
    "-----END PRIVATE KEY-----\n";
// openssl pkey -in <that> -pubout
const char* const kPublic =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEonNWvJ2AHnKVz+DVlq1Ie0rc+QgA\n"
    "FD74wRi0lDpSkRUfmAfE7G5Jhy5zdP0I6mqgEajzh/rLa4kKqU00fxBKzw==\n"
    "-----END PUBLIC KEY-----\n";
// openssl pkey -in <that> -traditional: the same key in SEC1's form.
const char* const kSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIDMCCvs30WeTIA5mJprVSYE0/toYDR/SyMEvmmJyz7T9oAoGCCqGSM49\n"
    "AwEHoUQDQgAEonNWvJ2AHnKVz+DVlq1Ie0rc+QgAFD74wRi0lDpSkRUfmAfE7G5J\n"
    "hy5zdP0I6mqgEajzh/rLa4kKqU00fxBKzw==\n"
    "-----END EC PRIVATE KEY-----\n";
const char* const kPin =
    "a27356bc9d801e7295cfe0d596ad487b4adcf90800143ef8c118b4943a5291151f9807c4ec6e49872e7374fd08ea6aa011a8f387facb6b890"
    "aa94d347f104acf";
const char* const kPrivateValue = "33020afb37d16793200e66269ad5498134feda180d1fd2c8c12f9a6272cfb4fd";

// openssl ecparam -name prime256v1 -genkey: the curve's block first.
const char* const kWithParameters =
    "-----BEGIN EC PARAMETERS-----\n"
    "BggqhkjOPQMBBw==\n"
    "-----END EC PARAMETERS-----\n"
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIF809zBhmjiE3InI/AFIw+tIicFTjN5heRfYQXrZPgZsoAoGCCqGSM49\n"
    "AwEHoUQDQgAEMWTEzrRbSccvdUEL98sYLGKlsEyMtOUct7e6ckCWOX1L5PCMBVy8\n"
    "Ae7zLwtEP2vBxP7Bkly09Kd1D6t18SqrOQ==\n"
    "-----END EC PRIVATE KEY-----\n";
const char* const kWithParametersPin =
    "3164c4ceb45b49c72f75410bf7cb182c62a5b04c8cb4e51cb7b7ba724096397d4be4f08c055cbc01eef32f0b443f6bc1c4fec1925cb4f4a77"
    "50fab75f12aab39";

std::string hexOf(const unsigned char* p, size_t n) {
    static const char* const d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
    return out;
}

std::string bytesOfHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(FeedKeys, ReadsTheKeysOpensslWritesInEachForm) {
    for (const char* text : {kPkcs8, kSec1}) {
        std::string error;
        const std::optional<keys::PrivateKey> key = keys::readPrivateKeyFile(text, error);
        ASSERT_TRUE(key) << error;
        EXPECT_EQ(keys::pinOf(key->publicKey), kPin);
        EXPECT_EQ(hexOf(key->d.data(), 32), kPrivateValue);
    }
    std::string error;
    const std::optional<keys::PrivateKey> withParameters = keys::readPrivateKeyFile(kWithParameters, error);
    ASSERT_TRUE(withParameters) << error;
    EXPECT_EQ(keys::pinOf(withParameters->publicKey), kWithParametersPin);

    // The public key as a PEM file, and as its pin (in either case, with the
    // line break a file ends in).
    std::string upper = kPin;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {std::string(kPublic), std::string(kPin) + "\n", "  " + upper + "\r\n"}) {
        const std::optional<keys::PublicKey> pub = keys::readPublicKeyFile(text, error);
        ASSERT_TRUE(pub) << text << ": " << error;
        EXPECT_EQ(keys::pinOf(*pub), kPin);
    }
}

// What the Windows build writes is byte for byte what openssl writes for the
// same key.
TEST(FeedKeys, WritesTheKeyFilesOpensslWrites) {
    std::string error;
    const std::optional<keys::PrivateKey> key = keys::readPrivateKeyFile(kSec1, error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(keys::pem("PRIVATE KEY", keys::privateKeyDer(*key)), kPkcs8);
    EXPECT_EQ(keys::pem("PUBLIC KEY", keys::publicKeyDer(key->publicKey)), kPublic);
}

TEST(FeedKeys, RefusesWhatNoP256KeyFileIsAndSaysWhy) {
    const struct {
        const char* what;
        std::string text;
        const char* why;  // a part of the error
    } privateCases[] = {
        // openssl pkcs8 -topk8 -v2 aes256
        {"an encrypted PKCS#8 key",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
         "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAiXDCvP5qRYmgICCAAw\n"
         "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEFrygn7zhq7Rc3nKGs2N7BsEgZCq\n"
         "/2vFRAFEPtxK7xCCYXySkQslStkw+Ebz3e43G1pZbSSmkG3dI9Fhrqtbz4+CbE9F\n"
         "DXfIPX+RKP7bQ2aozwAHdVUinVx6/pmk2/pGIqx664j57mJ1VXpg63O0enNCGItU\n"
         "YpXJpopxtDrT3KNPJiSwmP0OULvj6ql8GBQeiviUxJ6sVflKGqXw8bufAq5m290=\n"
         "-----END ENCRYPTED PRIVATE KEY-----\n",
         "encrypted with a passphrase"},
        // openssl ec -aes256
        {"an encrypted SEC1 key",
         "-----BEGIN EC PRIVATE KEY-----\n"
         "Proc-Type: 4,ENCRYPTED\n"
         "DEK-Info: AES-256-CBC,8C5B93F9129B153A153A2F7715515943\n"
         "\n"
         "dkKew7+d6lYpb6Cuk0SRXVDrBA9Dc0n4GyVecFSekA7k8Ii+tl5hPZJhBPaMXxsS\n"
         "nPNaVWpRGUyrg9F9Fk3qzFE9kVUX1THbV8W4ys8v6X41iymAci8JdDegmoboB0ge\n"
         "f+GjF3jBbppCvN+oxGRTAfe+dWu/hAyjEAJxVOkX5As=\n"
         "-----END EC PRIVATE KEY-----\n",
         "encrypted with a passphrase"},
        // openssl genpkey ... ec_paramgen_curve:P-384
        {"a key of P-384",
         "-----BEGIN PRIVATE KEY-----\n"
         "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBXzssE0++jwSpFiwCI\n"
         "JI5RfWXcKhfwff7VXkldmujAdPV0KGX/09V2KKTh8MJBV7mhZANiAATENYQXtdIR\n"
         "KLlcvgc6H0HrZW+9do0vfh4RaCojqT7H+6v5Ndl7RyRPPonMnlvavuzFj/YTB8iD\n"
         "rmVtaQBgqpz4oKMifTkDe4ScogLM4mkEcGqvB6mFQs0W+IMmBuQ4ZrQ=\n"
         "-----END PRIVATE KEY-----\n",
         "another curve than P-256"},
        // openssl ec -conv_form compressed
        {"a compressed point",
         "-----BEGIN EC PRIVATE KEY-----\n"
         "MFcCAQEEIDMCCvs30WeTIA5mJprVSYE0/toYDR/SyMEvmmJyz7T9oAoGCCqGSM49\n"
         "AwEHoSQDIgADonNWvJ2AHnKVz+DVlq1Ie0rc+QgAFD74wRi0lDpSkRU=\n"
         "-----END EC PRIVATE KEY-----\n",
         "compressed"},
        // openssl ec -no_public
        {"no public point",
         "-----BEGIN EC PRIVATE KEY-----\n"
         "MDECAQEEIDMCCvs30WeTIA5mJprVSYE0/toYDR/SyMEvmmJyz7T9oAoGCCqGSM49\n"
         "AwEH\n"
         "-----END EC PRIVATE KEY-----\n",
         "does not carry its public point"},
        {"a public key", kPublic, "not a \"PRIVATE KEY\""},
        {"a key cut short", std::string(kPkcs8).substr(0, 120) + "\n-----END PRIVATE KEY-----\n", ""},
        {"no PEM", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg", "not a PEM private key"},
        {"Base64 with a stray letter", std::string(kPkcs8).replace(40, 1, "!"), "not a PEM private key"},
    };
    for (const auto& c : privateCases) {
        std::string error;
        EXPECT_FALSE(keys::readPrivateKeyFile(c.text, error)) << c.what;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    const struct {
        const char* what;
        std::string text;
    } publicCases[] = {
        // openssl pkey -in <the P-384 key> -pubout
        {"a public key of P-384",
         "-----BEGIN PUBLIC KEY-----\n"
         "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAExDWEF7XSESi5XL4HOh9B62VvvXaNL34e\n"
         "EWgqI6k+x/ur+TXZe0ckTz6JzJ5b2r7sxY/2EwfIg65lbWkAYKqc+KCjIn05A3uE\n"
         "nKICzOJpBHBqrwephULNFviDJgbkOGa0\n"
         "-----END PUBLIC KEY-----\n"},
        {"a private key", kPkcs8},
        {"a pin one digit short", std::string(kPin).substr(1)},
        {"a pin with a letter that is no hex digit", "g" + std::string(kPin).substr(1)},
        {"a pin with a blank inside", std::string(kPin).insert(64, " ").substr(0, 129)},
    };
    for (const auto& c : publicCases) {
        std::string error;
        EXPECT_FALSE(keys::readPublicKeyFile(c.text, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(FeedKeys, ReadsSignaturesStrictlyAndWritesThemAsOpensslDoes) {
    // openssl dgst -sha256 -sign <kPkcs8>: r and s as openssl asn1parse shows them.
    const std::string der = bytesOfHex(
        "304402204e6de944686e9303cfc25219936526df21d41cd83a343b9004137c3409261ff60220203327a19de38562708afef6309bd465"
        "20529f3e65f885eb5f22f7cace4f9224");
    const std::optional<keys::RawSignature> raw = keys::readSignatureDer(der);
    ASSERT_TRUE(raw);
    EXPECT_EQ(hexOf(raw->data(), 32), "4e6de944686e9303cfc25219936526df21d41cd83a343b9004137c3409261ff6");
    EXPECT_EQ(hexOf(raw->data() + 32, 32), "203327a19de38562708afef6309bd46520529f3e65f885eb5f22f7cace4f9224");
    EXPECT_EQ(keys::signatureDer(*raw), der);

    // An r with its top bit set takes a zero before it; an s with leading zero
    // bytes loses them (DER's shortest integers, as openssl writes them).
    keys::RawSignature edge{};
    edge[0] = 0x80;
    edge[63] = 0x05;
    EXPECT_EQ(keys::signatureDer(edge),
              bytesOfHex("30260221008000000000000000000000000000000000000000000000000000000000000000020105"));
    EXPECT_EQ(keys::readSignatureDer(keys::signatureDer(edge)), edge);

    for (
        const char* bad : {
            "304402204e6de944686e9303cfc25219936526df21d41cd83a343b9004137c3409261ff60220203327a19de38562708afef6309bd4"
            "6520529f3e65f885eb5f22f7cace4f922400",  // a byte after the SEQUENCE
            "30080201010201050500",                  // a NULL inside it after s
            "300702020005020105",                    // r with a needless leading zero
            "3006020180020105",                      // a negative r
            "308106020101020105",                    // a long form for a short length
            "3003020105",                            // no s
            "30260221010000000000000000000000000000000000000000000000000000000000000000020105",  // r of 33 bytes
            "",
        })
        EXPECT_FALSE(keys::readSignatureDer(bytesOfHex(bad))) << bad;
}

}  // namespace
