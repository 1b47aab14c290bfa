// Reading a program's Authenticode signature (quev-pack): for any bytes as the
// program, the verdict is the same whether the program is a whole file or lies
// inside a larger one between other bytes (nothing outside its range is read),
// and only an intact signature names a signer. A program signed as this target
// writes a signature (its own DER encoder, from the layout Authenticode
// documents, with the file's digest) is intact and names the signer it was
// given; such a program, or any input that reads as intact, with one byte changed
// where the file's digest covers it, is not intact.
// Input: a first byte (bit 0: sign a program made from the rest instead of taking
// the rest as the program; bit 1: change one byte; bits 2-7 or'ed with 1: what it
// is xor'ed with), then, when a byte is changed, two bytes of its place (modulo
// the program's size), then the rest. To sign, the rest is three fields
// separated by NUL bytes: the signer's and the issuer's common names (letters,
// digits and blanks; other bytes are mapped onto those) and the program's body.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "payload/sha256.h"
#include "signature.h"

namespace {

using quev::pack::Signature;

Signature verdictOf(const std::string& bytes, size_t before, size_t after) {
    std::string file(before, '\x5a');
    file += bytes;
    file.append(after, '\xa5');
    std::FILE* f = fmemopen(file.data(), file.size(), "rb");
    FUZZ_CHECK(f != nullptr);
    const Signature s = quev::pack::readSignature(f, before, bytes.size());
    std::fclose(f);
    return s;
}

// ---- a signer written here apart from the reader ------------------------------

std::string der(unsigned char tag, const std::string& content) {
    std::string out(1, char(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += char(n);
    } else if (n < 0x100) {
        out += '\x81';
        out += char(n);
    } else if (n < 0x10000) {
        out += '\x82';
        out += char(n >> 8);
        out += char(n & 0xff);
    } else {
        out += '\x83';
        out += char(n >> 16);
        out += char((n >> 8) & 0xff);
        out += char(n & 0xff);
    }
    return out + content;
}
std::string seq(const std::string& c) { return der(0x30, c); }
std::string set(const std::string& c) { return der(0x31, c); }
std::string oid(const std::string& c) { return der(0x06, c); }
std::string octets(const std::string& c) { return der(0x04, c); }
std::string integer(const std::string& c) { return der(0x02, c); }
const std::string kNull = std::string("\x05\x00", 2);
const std::string kSha256 = oid("\x60\x86\x48\x01\x65\x03\x04\x02\x01");
std::string name(const std::string& cn) { return seq(set(seq(oid("\x55\x04\x03") + der(0x0c, cn)))); }
std::string digestString(const quev::Sha256Digest& d) { return std::string(d.begin(), d.end()); }

void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xff);
}

// Where the digest leaves bytes out: the checksum field and the certificate
// table's directory entry of the program made below.
constexpr size_t kPe = 64, kOptional = kPe + 24, kChecksum = kOptional + 64, kDirectory = kOptional + 112 + 4 * 8;

struct Signed {
    std::string file;
    size_t tableAt = 0;
};

// A PE32+ program (headers, then the body, padded to 8 bytes) with a certificate
// table of one PKCS#7 SignedData over its Authenticode digest.
Signed sign(const std::string& body, const std::string& signer, const std::string& issuer) {
    std::string file(kOptional + 240, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    put32(file, 60, kPe);
    std::memcpy(&file[kPe], "PE\0\0", 4);
    put32(file, kPe + 4, 0x8664);
    file[kOptional] = '\x0b';
    file[kOptional + 1] = '\x02';
    put32(file, kOptional + 108, 16);  // NumberOfRvaAndSizes
    file += body;
    file.append((8 - file.size() % 8) % 8, '\0');
    const size_t tableAt = file.size();

    quev::Sha256 h;
    h.update(file.data(), kChecksum);
    h.update(file.data() + kChecksum + 4, kDirectory - kChecksum - 4);
    h.update(file.data() + kDirectory + 8, tableAt - kDirectory - 8);
    const std::string spcContent = seq(oid("\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x0f") + seq("")) +
                                   seq(seq(kSha256 + kNull) + octets(digestString(h.finish())));
    const std::string serial = integer("\x01\x23");
    const std::string tbs = seq(der(0xa0, integer("\x02")) + serial + seq(kSha256) + name(issuer) +
                                seq(der(0x17, "250101000000Z") + der(0x17, "350101000000Z")) + name(signer) +
                                seq(""));
    const std::string certificate = seq(tbs + seq(kSha256) + der(0x03, std::string("\0", 1)));
    const std::string attributes =
        seq(oid("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03") + set(oid("\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04"))) +
        seq(oid("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04") +
            set(octets(digestString(quev::sha256(spcContent.data(), spcContent.size())))));
    const std::string signerInfo = seq(integer("\x01") + seq(name(issuer) + serial) + seq(kSha256 + kNull) +
                                       der(0xa0, attributes) + seq(oid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01")) +
                                       octets(std::string(256, '\x42')));
    const std::string signedData =
        seq(integer("\x01") + set(seq(kSha256 + kNull)) +
            seq(oid("\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04") + der(0xa0, seq(spcContent))) +
            der(0xa0, certificate) + set(signerInfo));
    std::string pkcs7 = seq(oid("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") + der(0xa0, signedData));
    pkcs7.append((8 - pkcs7.size() % 8) % 8, '\0');
    std::string table(8, '\0');
    put32(table, 0, uint32_t(8 + pkcs7.size()));
    table[4] = '\x00';
    table[5] = '\x02';
    table[6] = '\x02';
    table[7] = '\x00';
    table += pkcs7;
    put32(file, kDirectory, uint32_t(tableAt));
    put32(file, kDirectory + 4, uint32_t(table.size()));
    return {file + table, tableAt};
}

// A common name of letters, digits and blanks, not empty.
std::string commonName(std::string_view in) {
    static constexpr char kAllowed[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ";
    std::string out;
    for (const char c : in.substr(0, 64)) out += kAllowed[static_cast<unsigned char>(c) % (sizeof kAllowed - 1)];
    return out.empty() ? "Signer" : out;
}

// A name's value as Windows shows it: in double quotes when it begins or ends
// with a blank (the generated names hold letters, digits and blanks only).
std::string shown(const std::string& value) {
    return value.front() == ' ' || value.back() == ' ' ? "\"" + value + "\"" : value;
}

// ---- the digest's coverage, read apart from the reader ---------------------------

uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

// True when the file's digest covers byte `at` of a file the reader found
// intact: before the certificate table, and neither the checksum nor the
// table's directory entry.
bool covered(const std::string& file, size_t at) {
    const size_t pe = le32(file, 60), optional = pe + 24;
    const bool plus = uint8_t(file[optional]) == 0x0b && uint8_t(file[optional + 1]) == 0x02;
    const size_t checksum = optional + 64, directory = optional + (plus ? 112 : 96) + 4 * 8;
    if (at >= checksum && at < checksum + 4) return false;
    if (at >= directory && at < directory + 8) return false;
    return at < le32(file, directory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = fuzz::text(data, size);
    const uint8_t mode = in.empty() ? 0 : uint8_t(in[0]);
    if (!in.empty()) in.remove_prefix(1);
    size_t place = 0;
    if (mode & 2) {
        for (int i = 0; i < 2 && !in.empty(); ++i, in.remove_prefix(1)) place |= size_t(uint8_t(in[0])) << (8 * i);
    }
    const char flip = char((mode >> 2) | 1);

    std::string file;
    std::string signer, issuer;
    if (mode & 1) {
        const std::vector<std::string_view> f = fuzz::fields(in, 3);
        signer = commonName(fuzz::field(f, 0));
        issuer = commonName(fuzz::field(f, 1));
        file = sign(std::string(fuzz::field(f, 2)), signer, issuer).file;
    } else {
        file = std::string(in);
    }

    const Signature alone = verdictOf(file, 0, 0);
    const Signature inside = verdictOf(file, 1 + size % 61, 7 + size % 13);
    FUZZ_CHECK(alone.status == inside.status && alone.signer == inside.signer && alone.issuer == inside.issuer &&
               alone.problem == inside.problem);
    FUZZ_CHECK((alone.status == Signature::Status::intact) == !alone.signer.empty());
    if (mode & 1) {
        FUZZ_CHECK(alone.status == Signature::Status::intact);
        FUZZ_CHECK(alone.signer == "CN=" + shown(signer) && alone.issuer == "CN=" + shown(issuer));
    }
    if ((mode & 2) && alone.status == Signature::Status::intact && !file.empty()) {
        const size_t at = place % file.size();
        std::string changed = file;
        changed[at] = char(changed[at] ^ flip);
        if (covered(file, at)) FUZZ_CHECK(verdictOf(changed, 0, 0).status != Signature::Status::intact);
    }
    return 0;
}
