/*
 * Converts P-256 keys and ECDSA signatures between the fixed-size arrays of feed_keys.h and the
 * DER and PEM text that openssl reads and writes. Writers build DER with element(), which picks
 * the shortest length form. Readers walk DER with Reader, which accepts only that form, so what
 * the writers produce reads back. Private keys take two routes: readPrivateKeyFile unwraps PKCS#8,
 * checks its algorithm and hands the inner ECPrivateKey to ecPrivateKey, which also reads a SEC1
 * file directly. Readers report failure as nothing, and the key readers also fill the caller's
 * error string with a one-line reason.
 */
#include "feed_keys.h"

#include <cstddef>

#include "child/base64.h"

namespace quev::pack::feedkeys {

namespace {

// The object identifiers of an EC public key (1.2.840.10045.2.1) and of the
// curve P-256 (prime256v1, 1.2.840.10045.3.1.7), each with its tag and length.
constexpr std::string_view kEcPublicKeyOid("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
constexpr std::string_view kP256Oid("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);

constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kOctetString = 0x04, kBitString = 0x03;
constexpr unsigned char kContext0 = 0xa0, kContext1 = 0xa1;

// One DER element: its tag and its contents.
struct Element {
    unsigned char tag = 0;
    std::string_view contents;
};

// Reads DER elements one after the other, strictly: a definite length in its
// shortest form, inside what is left.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    bool done() const { return rest_.empty(); }

    // Reads one tag byte, then the length: below 0x80 that byte is the length; otherwise its low
    // bits count the length bytes that follow, one or two, so no element exceeds 65535 bytes. 0x80
    // itself, the indefinite form, is refused as a count of zero. On any failure rest_ is left
    // untouched.
    std::optional<Element> next() {
        if (rest_.size() < 2) return std::nullopt;
        const unsigned char tag = static_cast<unsigned char>(rest_[0]);
        const unsigned char first = static_cast<unsigned char>(rest_[1]);
        std::size_t length = 0, head = 2;
        if (first < 0x80) {
            length = first;
        } else {
            const std::size_t count = first & 0x7f;
            if (count == 0 || count > 2 || rest_.size() < 2 + count) return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(rest_[2 + i]);
            // The shortest form: one byte only from 128, two only from 256.
            if (length < 0x80 || (count == 2 && length < 0x100)) return std::nullopt;
            head += count;
        }
        // head is at most rest_.size() here, so the subtraction cannot wrap; for example, 04 81 90
        // needs 144 content bytes after its 3-byte head.
        if (rest_.size() - head < length) return std::nullopt;
        Element e{tag, rest_.substr(head, length)};
        rest_.remove_prefix(head + length);
        return e;
    }

    // The next element, which must have this tag.
    std::optional<std::string_view> expect(unsigned char tag) {
        const std::optional<Element> e = next();
        // A wrong tag still moves the reader past that element.
        if (!e || e->tag != tag) return std::nullopt;
        return e->contents;
    }

private:
    std::string_view rest_;
};

// A DER element with the contents given (at most 65535 bytes).
std::string element(unsigned char tag, std::string_view contents) {
    // These length forms mirror what Reader::next accepts: 300 content bytes get 82 01 2c after
    // the tag.
    std::string out(1, char(tag));
    if (contents.size() < 0x80) {
        out += char(contents.size());
    } else if (contents.size() < 0x100) {
        out += '\x81';
        out += char(contents.size());
    } else {
        out += '\x82';
        out += char(contents.size() >> 8);
        out += char(contents.size() & 0xff);
    }
    out.append(contents);
    return out;
}

std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The AlgorithmIdentifier of an EC key on P-256.
std::string algorithm() { return element(kSequence, std::string(kEcPublicKeyOid) + std::string(kP256Oid)); }

// The public point as a BIT STRING holds it: no unused bits, then 04 (an
// uncompressed point), X and Y.
std::string pointBits(const PublicKey& key) {
    return std::string("\x00\x04", 2) + std::string(bytesOf(key.data(), 64));
}

// Takes only the 66-byte uncompressed shape that pointBits writes. A 34-byte string with 02 or 03
// after the zero byte is the compressed shape, and it gets its own message so the user learns how
// to get the other form.
std::optional<PublicKey> pointOf(std::string_view bits, std::string& error) {
    if (bits.size() == 66 && bits.substr(0, 2) == std::string_view("\x00\x04", 2)) {
        PublicKey key;
        for (std::size_t i = 0; i < 64; ++i) key[i] = static_cast<std::uint8_t>(bits[2 + i]);
        return key;
    }
    if (bits.size() == 34 && bits[0] == 0 && (bits[1] == 2 || bits[1] == 3))
        error = "its public point is compressed (openssl writes it uncompressed unless told otherwise)";
    else error = "its public point is not a point of P-256";
    return std::nullopt;
}

// An unsigned integer of at most `size` bytes, right-aligned into `out`, from
// DER INTEGER contents: positive and in its shortest form.
bool unsignedInto(std::string_view contents, std::uint8_t* out, std::size_t size) {
    // Empty contents, or a first byte with its top bit set (a negative INTEGER), are refused.
    if (contents.empty() || (static_cast<unsigned char>(contents[0]) & 0x80)) return false;
    // A leading zero is allowed only where the next byte's top bit needs it, so 00 7f is refused
    // as not minimal.
    if (contents.size() > 1 && contents[0] == 0 && !(static_cast<unsigned char>(contents[1]) & 0x80)) return false;
    // Once that zero is dropped, a 33-byte encoding of a 32-byte value with its top bit set fits a
    // size of 32.
    if (contents[0] == 0) contents.remove_prefix(1);
    if (contents.size() > size) return false;
    // Zero-filling first right-aligns a shorter value: 31 bytes land behind one zero byte.
    for (std::size_t i = 0; i < size; ++i) out[i] = 0;
    for (std::size_t i = 0; i < contents.size(); ++i)
        out[size - contents.size() + i] = static_cast<std::uint8_t>(contents[i]);
    return true;
}

// DER INTEGER contents of an unsigned value: leading zeros dropped, one put
// back where the top bit is set.
std::string integerContents(const std::uint8_t* value, std::size_t size) {
    std::size_t from = 0;
    while (from + 1 < size && value[from] == 0) ++from;
    std::string out(bytesOf(value + from, size - from));
    // A set top bit would read as negative, so 0x80 followed by 31 bytes becomes 33 bytes, 00 80
    // and so on; unsignedInto strips that zero again.
    if (static_cast<unsigned char>(out[0]) & 0x80) out.insert(out.begin(), '\0');
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strict Base64 (the standard alphabet, "=" only at the end, no bits left
// over); nothing otherwise.
std::optional<std::string> fromBase64(std::string_view text) {
    std::string out;
    unsigned bits = 0, count = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') {
            ++padding;
            continue;
        }
        // A character outside the alphabet refuses the text, and so does any data character after
        // an '='. Blanks must be stripped beforehand, as readPem does.
        if (v < 0 || padding) return std::nullopt;
        // Six bits per character: after four characters, bits holds 24 bits, which split into
        // three bytes before the reset.
        bits = bits << 6 | unsigned(v);
        if (++count == 4) {
            out += char(bits >> 16 & 0xff);
            out += char(bits >> 8 & 0xff);
            out += char(bits & 0xff);
            bits = count = 0;
        }
    }
    // One leftover character carries only 6 bits, too few for a byte. The padding must bring the
    // count to a multiple of four, and at most two '=' fit. Empty text passes and gives an empty
    // string.
    if (count == 1 || (count + padding) % 4 != 0 || padding > 2) return std::nullopt;
    // Two leftover characters carry 12 bits for one byte, and their low 4 bits must be zero:
    // "QQ==" gives bits 1040, low bits 0, and the byte 65.
    if (count == 2) {
        if (bits & 0xf) return std::nullopt;
        out += char(bits >> 4 & 0xff);
    } else if (count == 3) {
        if (bits & 0x3) return std::nullopt;
        out += char(bits >> 10 & 0xff);
        out += char(bits >> 2 & 0xff);
    }
    return out;
}

// An ECPrivateKey (SEC1): version 1, the private value, the curve (which may be
// left out inside PKCS#8, whose algorithm names it), the public point.
std::optional<PrivateKey> ecPrivateKey(std::string_view der, bool curveKnown, std::string& error) {
    Reader outer(der);
    const std::optional<std::string_view> body = outer.expect(kSequence);
    if (!body || !outer.done()) {
        error = "it is not an EC private key (its DER does not read)";
        return std::nullopt;
    }
    Reader r(*body);
    const std::optional<std::string_view> version = r.expect(kInteger);
    const std::optional<std::string_view> d = r.expect(kOctetString);
    if (!version || *version != "\x01" || !d) {
        error = "it is not an EC private key (its DER does not read)";
        return std::nullopt;
    }
    PrivateKey key;
    if (d->empty() || d->size() > 32) {
        error = "its private value is not one of P-256";
        return std::nullopt;
    }
    // key.d starts all zeros, so a shorter private value is right-aligned: 31 bytes leave key.d[0]
    // zero.
    for (std::size_t i = 0; i < d->size(); ++i) key.d[32 - d->size() + i] = static_cast<std::uint8_t>((*d)[i]);
    bool curve = curveKnown, point = false;
    // The optional fields may come in either order. Elements with other tags are skipped, and a
    // later [1] replaces an earlier point.
    while (!r.done()) {
        const std::optional<Element> e = r.next();
        if (!e) {
            error = "it is not an EC private key (its DER does not read)";
            return std::nullopt;
        }
        if (e->tag == kContext0) {
            // The [0] contents hold the whole OID element, tag and length included, so they are
            // compared with kP256Oid as it stands; the PKCS#8 check instead strips them.
            if (e->contents != kP256Oid) {
                error = "it is a key of another curve than P-256";
                return std::nullopt;
            }
            curve = true;
        } else if (e->tag == kContext1) {
            Reader inner(e->contents);
            const std::optional<std::string_view> bits = inner.expect(kBitString);
            if (!bits || !inner.done()) {
                error = "its public point does not read";
                return std::nullopt;
            }
            const std::optional<PublicKey> pub = pointOf(*bits, error);
            if (!pub) return std::nullopt;
            key.publicKey = *pub;
            point = true;
        }
    }
    // Inside PKCS#8, curveKnown already settles the curve, so a key written by privateKeyDer,
    // which has no [0], still passes.
    if (!curve) {
        error = "it does not name its curve";
        return std::nullopt;
    }
    if (!point) {
        error = "it does not carry its public point (openssl pkey -in KEY -out KEY2 writes one that does)";
        return std::nullopt;
    }
    return key;
}

}  // namespace

// Each byte gives two digits, high nibble first: 0xa5 gives "a5", and 64 bytes give the 128 digits
// that readPublicKeyFile accepts back.
std::string pinOf(const PublicKey& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : key) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

// Cuts the Base64 text into 64-character lines, the last possibly shorter; an empty Base64 text
// gives just the two marker lines.
std::string pem(std::string_view label, std::string_view der) {
    const std::string text = base64(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t at = 0; at < text.size(); at += 64) out += text.substr(at, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

std::optional<PemBlock> readPem(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    // Each pass handles one block. from moves past the block's END line before any skip, so an "EC
    // PARAMETERS" block sends the search on to the next one.
    for (std::size_t from = 0;;) {
        const std::size_t begin = text.find(kBegin, from);
        if (begin == std::string_view::npos) return std::nullopt;
        const std::size_t labelAt = begin + kBegin.size();
        // The label runs up to the first "-----" after BEGIN, and the END line must repeat that
        // exact label.
        const std::size_t labelEnd = text.find(kDashes, labelAt);
        if (labelEnd == std::string_view::npos) return std::nullopt;
        PemBlock block;
        block.label = std::string(text.substr(labelAt, labelEnd - labelAt));
        const std::string end = std::string(kEnd) + block.label + std::string(kDashes);
        const std::size_t bodyAt = labelEnd + kDashes.size();
        const std::size_t endAt = text.find(end, bodyAt);
        if (endAt == std::string_view::npos) return std::nullopt;
        from = endAt + end.size();
        // The curve's block that "openssl ecparam -genkey" writes before the key.
        if (block.label == "EC PARAMETERS") continue;
        std::string body;
        for (const char c : text.substr(bodyAt, endAt - bodyAt))
            if (!isBlank(c)) body += c;
        // Header lines ("Proc-Type: 4,ENCRYPTED") hold a ':', which no Base64 has.
        if (body.find(':') != std::string::npos) body.clear();
        std::optional<std::string> der = fromBase64(body);
        // An emptied body decodes to an empty string, which is refused here just like bad Base64.
        // Only the first block that is not EC PARAMETERS is ever tried.
        if (!der || der->empty()) return std::nullopt;
        block.der = std::move(*der);
        return block;
    }
}

std::string publicKeyDer(const PublicKey& key) {
    return element(kSequence, algorithm() + element(kBitString, pointBits(key)));
}

std::string privateKeyDer(const PrivateKey& key) {
    // As openssl writes PKCS#8 for an EC key: the curve in the algorithm, not
    // again inside the ECPrivateKey.
    const std::string ec =
        element(kSequence, element(kInteger, "\x01") + element(kOctetString, bytesOf(key.d.data(), 32)) +
                               element(kContext1, element(kBitString, pointBits(key.publicKey))));
    // Version 0, then the same AlgorithmIdentifier as the public key, then the ECPrivateKey
    // wrapped in an OCTET STRING; d always goes in as its full 32 bytes.
    return element(kSequence,
                   element(kInteger, std::string_view("\x00", 1)) + algorithm() + element(kOctetString, ec));
}

std::string signatureDer(const RawSignature& signature) {
    // r comes from bytes 0 to 31 and s from 32 to 63, each trimmed and sign-padded by
    // integerContents; readSignatureDer undoes both steps.
    return element(kSequence, element(kInteger, integerContents(signature.data(), 32)) +
                                  element(kInteger, integerContents(signature.data() + 32, 32)));
}

std::optional<PublicKey> readPublicKeyFile(std::string_view text, std::string& error) {
    // The pin: 128 hex digits, maybe with blanks or line breaks around them.
    std::size_t from = 0, to = text.size();
    while (from < to && isBlank(text[from])) ++from;
    while (to > from && isBlank(text[to - 1])) --to;
    const std::string_view core = text.substr(from, to - from);
    // Only exactly 128 characters are tried as a pin. A character that is not a hex digit ends the
    // loop, and the text is then read as PEM.
    if (core.size() == 128) {
        PublicKey key;
        bool hex = true;
        for (std::size_t i = 0; i < 64 && hex; ++i) {
            const int hi = hexValue(core[2 * i]), lo = hexValue(core[2 * i + 1]);
            hex = hi >= 0 && lo >= 0;
            key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        if (hex) return key;
    }
    const std::optional<PemBlock> block = readPem(text);
    if (!block) {
        error = "neither a PEM public key nor a pin of 128 hex digits";
        return std::nullopt;
    }
    if (block->label != "PUBLIC KEY") {
        error = "a PEM \"" + block->label + "\", not a \"PUBLIC KEY\"";
        return std::nullopt;
    }
    Reader outer(block->der);
    const std::optional<std::string_view> body = outer.expect(kSequence);
    std::optional<std::string_view> alg, bits;
    // When the outer SEQUENCE fails, r reads an empty view, so alg and bits stay empty and the
    // single error below covers both cases.
    Reader r(body.value_or(std::string_view()));
    if (body && outer.done()) {
        alg = r.expect(kSequence);
        bits = r.expect(kBitString);
    }
    if (!alg || !bits || !r.done()) {
        error = "its public key does not read";
        return std::nullopt;
    }
    // The algorithm's contents must be exactly the two OIDs, so another curve or any further
    // parameters give this error.
    if (*alg != std::string(kEcPublicKeyOid) + std::string(kP256Oid)) {
        error = "it is not a key of the curve P-256";
        return std::nullopt;
    }
    return pointOf(*bits, error);
}

std::optional<PrivateKey> readPrivateKeyFile(std::string_view text, std::string& error) {
    const std::optional<PemBlock> block = readPem(text);
    // PKCS#8 encrypted, or the older form with a header line that says so.
    if ((block && block->label == "ENCRYPTED PRIVATE KEY") ||
        text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
        error =
            "it is encrypted with a passphrase; quev-pack signs with a key kept in a file only its owner can "
            "read (openssl pkey -in KEY -out PLAIN writes it so)";
        return std::nullopt;
    }
    if (!block) {
        error = "it is not a PEM private key";
        return std::nullopt;
    }
    // A bare SEC1 key must name its curve in [0], hence false.
    if (block->label == "EC PRIVATE KEY") return ecPrivateKey(block->der, false, error);
    if (block->label != "PRIVATE KEY") {
        error = "a PEM \"" + block->label + "\", not a \"PRIVATE KEY\"";
        return std::nullopt;
    }
    Reader outer(block->der);
    const std::optional<std::string_view> body = outer.expect(kSequence);
    Reader r(body.value_or(std::string_view()));
    std::optional<std::string_view> version, alg, inner;
    if (body && outer.done()) {
        version = r.expect(kInteger);
        alg = r.expect(kSequence);
        inner = r.expect(kOctetString);
    }
    // (After the key, PKCS#8 may carry attributes; they are not needed.)
    if (!version || (*version != std::string_view("\x00", 1) && *version != "\x01") || !alg || !inner) {
        error = "its PKCS#8 does not read";
        return std::nullopt;
    }
    Reader a(*alg);
    // expect returns contents without tag and length, hence substr(2) of the full OID constants; a
    // missing OID compares unequal to them.
    if (a.expect(0x06) != kEcPublicKeyOid.substr(2)) {
        error = "it is not an EC key";
        return std::nullopt;
    }
    if (a.expect(0x06) != kP256Oid.substr(2) || !a.done()) {
        error = "it is a key of another curve than P-256";
        return std::nullopt;
    }
    return ecPrivateKey(*inner, true, error);
}

std::optional<RawSignature> readSignatureDer(std::string_view der) {
    Reader outer(der);
    const std::optional<std::string_view> body = outer.expect(kSequence);
    if (!body || !outer.done()) return std::nullopt;
    Reader r(*body);
    // Both INTEGERs are read before any check. A missing s, a third element or trailing bytes all
    // refuse the signature.
    const std::optional<std::string_view> rr = r.expect(kInteger), s = r.expect(kInteger);
    RawSignature out;
    if (!rr || !s || !r.done() || !unsignedInto(*rr, out.data(), 32) || !unsignedInto(*s, out.data() + 32, 32))
        return std::nullopt;
    return out;
}

}  // namespace quev::pack::feedkeys
