/*
 * Reads a Windows program's Authenticode block using only the standard library, and reports
 * whether a block is there, whether its digests hold and whom it names. readSignature finds the
 * checksum, the certificate table's directory entry and the table through peLayout. It then checks
 * the table's place and its WIN_CERTIFICATE header, and hashes every other byte with SHA-256.
 * fromSignedData walks the PKCS#7 DER with next and expect, which hand out string_views into the
 * table's buffer; it compares the file digest and the signer's message digest and finds the
 * signer's certificate. An intact result copies the DER parts out, so they outlive that buffer for
 * the library's verification.
 */
#include "signature.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "payload/sha256.h"
#include "utf.h"

namespace quev::pack {

namespace {

// ---- reading the file --------------------------------------------------------

bool seekTo(std::FILE* f, std::uint64_t at) {
#ifdef _WIN32
    // 64-bit seeks let a program that lies more than 2 GiB into an installer still be read; a
    // plain fseek takes a long, which is 32 bits on Windows.
    return _fseeki64(f, static_cast<long long>(at), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

// `count` bytes at `at`, or nothing when the file holds fewer.
std::optional<std::string> readAt(std::FILE* f, std::uint64_t at, std::size_t count) {
    // The buffer is sized first and filled in place. A failed seek or a short read drops it
    // entirely rather than returning fewer bytes.
    std::string out(count, '\0');
    if (!seekTo(f, at) || std::fread(out.data(), 1, count, f) != count) return std::nullopt;
    return out;
}

// Hashes bytes [from, to) of the file into `hash`; false when they cannot be read.
bool hashRange(std::FILE* f, std::uint64_t from, std::uint64_t to, Sha256& hash) {
    // The file is read in 1 MiB pieces, so a large program is hashed without being held in memory;
    // the buffer lives on the heap, not the stack.
    constexpr std::size_t kChunk = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    if (!seekTo(f, from)) return false;
    // An empty range (from equal to to) hashes nothing and succeeds; a short read anywhere fails
    // the whole digest.
    for (std::uint64_t left = to - from; left > 0;) {
        const std::size_t want = static_cast<std::size_t>(left < kChunk ? left : kChunk);
        if (std::fread(buffer.get(), 1, want, f) != want) return false;
        hash.update(buffer.get(), want);
        left -= want;
    }
    return true;
}

// Builds an unsigned little-endian value of `size` bytes (at most 4), starting from the last byte:
// bytes 34 12 with size 2 give 0x12, then 0x1234. The bytes are not range-checked here.
std::uint32_t le(std::string_view b, std::size_t at, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// ---- DER ---------------------------------------------------------------------

// One DER element: its tag, its content octets, and the whole encoding.
struct Tlv {
    unsigned char tag = 0;
    // Both views point into the buffer the parse started from, so a Tlv is valid only while that
    // buffer lives. `whole` is header plus content, and it is what byte-for-byte comparisons and
    // copies use.
    std::string_view content, whole;
};

// Takes the next element off the front of `in`; nothing when it is not one
// well-formed element of definite length.
std::optional<Tlv> next(std::string_view& in) {
    // A tag byte and a length byte are the least any element has.
    if (in.size() < 2) return std::nullopt;
    Tlv t;
    t.tag = static_cast<unsigned char>(in[0]);
    if ((t.tag & 0x1f) == 0x1f) return std::nullopt;  // a tag number above 30: none of the structures read here
    // Short form: a length byte below 0x80 is the length itself. For example, 02 01 05 gives tag
    // 0x02, a head of 2, content 05 and a whole of three bytes.
    std::size_t length = static_cast<unsigned char>(in[1]), head = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7f;
        // Long form: the low seven bits count the length bytes that follow. Zero would be the
        // indefinite form, and more than four would exceed 32 bits. For example, 04 82 01 00 gives
        // a 256-byte content after a head of 4.
        if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
        head += bytes;
    }
    // head never exceeds in.size() at this point, so the subtraction cannot wrap; a length that
    // runs past the input is refused.
    if (in.size() - head < length) return std::nullopt;
    t.content = in.substr(head, length);
    t.whole = in.substr(0, head + length);
    // Only a well-formed element is consumed; on any failure `in` is left as it was.
    in.remove_prefix(head + length);
    return t;
}

// The next element, which must have the tag.
std::optional<Tlv> expect(std::string_view& in, unsigned char tag) {
    // Works on a copy, so a missing or different element leaves `in` untouched; callers can probe
    // optional fields such as a version or revocation lists and go on.
    std::string_view rest = in;
    const std::optional<Tlv> t = next(rest);
    if (!t || t->tag != tag) return std::nullopt;
    in = rest;
    return t;
}

// Tags are whole identifier bytes, with the constructed bit included, so kContext0 matches only a
// constructed [0].
constexpr unsigned char kInteger = 0x02, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30, kSet = 0x31,
                        kContext0 = 0xa0, kContext1 = 0xa1;

// Object identifiers, as their DER content octets.
constexpr std::string_view kSignedData = "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02";        // 1.2.840.113549.1.7.2
constexpr std::string_view kIndirectData = "\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04";  // 1.3.6.1.4.1.311.2.1.4
constexpr std::string_view kSha256 = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";            // 2.16.840.1.101.3.4.2.1
constexpr std::string_view kMessageDigest = "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04";     // 1.2.840.113549.1.9.4
constexpr std::string_view kCounterSignature = "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x06";  // 1.2.840.113549.1.9.6
constexpr std::string_view kRfc3161TimeStamp = "\x2b\x06\x01\x04\x01\x82\x37\x03\x03\x01";  // 1.3.6.1.4.1.311.3.3.1

// The dotted form of an identifier, for the ones named in no table here.
std::string dotted(std::string_view oid) {
    std::string out;
    std::uint64_t value = 0;
    bool first = true;
    for (const char c : oid) {
        // Base-128 groups: each byte adds seven bits, and a set high bit means more bytes follow.
        value = (value << 7) | (static_cast<unsigned char>(c) & 0x7f);
        if (static_cast<unsigned char>(c) & 0x80) continue;
        if (first) {
            // The first value packs two arcs as 40 * first + second, the first being at most 2.
            // For example, 0x2b (43) gives 1.3 and a following 06 appends .6, while a first value
            // of 88 gives 2.8.
            const std::uint64_t top = value < 80 ? value / 40 : 2;
            out += std::to_string(top);
            value -= 40 * top;
            first = false;
        }
        out += '.';
        out += std::to_string(value);
        value = 0;
    }
    return out;
}

// The algorithm of an AlgorithmIdentifier: its identifier's content octets.
std::optional<std::string_view> algorithmOf(const Tlv& identifier) {
    // Only the leading OID is read; any parameters after it are ignored.
    std::string_view in = identifier.content;
    const std::optional<Tlv> oid = expect(in, kOid);
    if (!oid) return std::nullopt;
    return oid->content;
}

// A text of a certificate for a one-line message: printable ASCII and other
// well-formed UTF-8 stay, every other byte shows as \xNN.
std::string printableText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        // A zero length is taken as a byte that starts no well-formed character. C0 controls, DEL
        // and C1 controls are escaped as well, one byte at a time, so a certificate's text cannot
        // put line breaks or control codes into the message: a tab becomes \x09.
        const std::size_t n = decodeUtf8At(text, i, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
            i += 1;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

// A directory string's value as UTF-8: UTF8String, PrintableString, IA5String,
// TeletexString (taken as Latin-1) and BMPString (UTF-16, big-endian).
std::string stringValue(const Tlv& value) {
    switch (value.tag) {
        case 0x1e: {  // BMPString
            std::u16string units;
            // Reads big-endian pairs of bytes; an odd last byte is dropped.
            for (std::size_t i = 0; i + 1 < value.content.size(); i += 2)
                units.push_back(static_cast<char16_t>((static_cast<unsigned char>(value.content[i]) << 8) |
                                                      static_cast<unsigned char>(value.content[i + 1])));
            return utf16ToUtf8(units);
        }
        case 0x14: {  // TeletexString
            std::u16string units;
            // Each byte becomes the code unit of the same value, so 0xe9 turns into U+00E9.
            for (const char c : value.content) units.push_back(static_cast<unsigned char>(c));
            return utf16ToUtf8(units);
        }
        default:
            // Other kinds pass through as their raw bytes, and printableText later escapes
            // whatever is not UTF-8.
            return std::string(value.content);
    }
}

// A value as a name shows it: in double quotes (a quote inside doubled) when it
// holds a character that would otherwise read as the name's own punctuation,
// or begins or ends with a blank, as Windows shows names.
std::string quotedValue(const std::string& v) {
    // An empty value is quoted too and shows as "". A quote is doubled inside the quotes, so the
    // value a "b" becomes "a ""b""".
    const bool plain = v.find_first_of(",+=\"\\<>;#\n") == std::string::npos && !v.empty() && v.front() != ' ' &&
                       v.back() != ' ';
    if (plain) return v;
    std::string out = "\"";
    for (const char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A Name as "CN=..., O=...", its parts in the order the certificate gives them.
std::string nameText(const Tlv& name) {
    static constexpr std::pair<std::string_view, const char*> kKeys[] = {
        {"\x55\x04\x03", "CN"},
        {"\x55\x04\x06", "C"},
        {"\x55\x04\x07", "L"},
        {"\x55\x04\x08", "ST"},
        {"\x55\x04\x0a", "O"},
        {"\x55\x04\x0b", "OU"},
        {"\x55\x04\x05", "serialNumber"},
        {"\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01", "emailAddress"},
    };
    std::string out;
    std::string_view rdns = name.content;
    // Each SET is one RDN. The parts of a multi-valued RDN are joined with the same ", " as
    // separate RDNs, and either loop stops at the first element with another tag.
    while (const std::optional<Tlv> rdn = expect(rdns, kSet)) {
        std::string_view parts = rdn->content;
        while (const std::optional<Tlv> part = expect(parts, kSequence)) {
            std::string_view in = part->content;
            const std::optional<Tlv> type = expect(in, kOid);
            const std::optional<Tlv> value = next(in);
            // A part without both an OID and a value is skipped; expect has already moved `parts`
            // past it.
            if (!type || !value) continue;
            // Known types get their short label from kKeys, and any other type shows in dotted
            // form.
            std::string key = dotted(type->content);
            for (const auto& [oid, k] : kKeys)
                if (oid == type->content) key = k;
            if (!out.empty()) out += ", ";
            // The order is: decode to UTF-8, escape control and ill-formed bytes, then quote, so
            // the quoting sees the final text.
            out += key + "=" + quotedValue(printableText(stringValue(*value)));
        }
    }
    // A name with no readable parts still yields visible text for the message.
    return out.empty() ? "(an empty name)" : out;
}

// ---- the signature -------------------------------------------------------------

Signature broken(std::string problem) {
    // Every failure path builds its result here; signer, issuer and the DER copies stay empty and
    // timeStamped stays false.
    Signature s;
    s.status = Signature::Status::broken;
    s.problem = std::move(problem);
    return s;
}

// The parts of the PE headers the Authenticode digest leaves out.
struct PeLayout {
    // Offsets are counted from the program's first byte: the 4-byte checksum, the 8-byte directory
    // entry, and the table's place and length as that entry gives them.
    std::uint64_t checksumAt = 0, directoryAt = 0, tableAt = 0, tableSize = 0;
};

// Where the checksum, the certificate table's directory entry and the table
// are; nothing (after setting `problem`) when the headers cannot be read.
std::optional<PeLayout> peLayout(std::FILE* f, std::uint64_t offset, std::uint64_t size, std::string& problem) {
    // Only the first 64 KiB, or the whole program if it is smaller, is read; headers that lie
    // further in are treated as absent.
    constexpr std::size_t kHead = 64 * 1024;
    const std::optional<std::string> head =
        readAt(f, offset, static_cast<std::size_t>(size < kHead ? size : kHead));
    if (!head || head->size() < 64 || head->compare(0, 2, "MZ") != 0) {
        problem = "not a Windows program";
        return std::nullopt;
    }
    // The 4 bytes at offset 60 give the offset of the PE signature, which must lie in the head
    // that was read.
    const std::uint32_t pe = le(*head, 60, 4);
    // pe + 26 covers the 4-byte signature, the 20 bytes after it and the optional header's 2-byte
    // magic; it is computed in 64 bits, so a huge pe cannot wrap.
    if (std::uint64_t(pe) + 24 + 2 > head->size() || head->compare(pe, 4, std::string_view("PE\0\0", 4)) != 0) {
        problem = "not a Windows program (no PE signature)";
        return std::nullopt;
    }
    const std::uint64_t optional = pe + 24;
    const std::uint32_t magic = le(*head, optional, 2);
    if (magic != 0x20b && magic != 0x10b) {
        problem = "an optional header of unknown kind";
        return std::nullopt;
    }
    // The two magics differ in where the data directory count sits. With magic 0x20b and pe at
    // 0x80: optional is at 0x98, the checksum at 0xd8, the count at 0x104, the directories at
    // 0x108 and the certificate entry at 0x128.
    const std::uint64_t countAt = optional + (magic == 0x20b ? 108 : 92);
    const std::uint64_t directories = countAt + 4;
    PeLayout l;
    l.checksumAt = optional + 64;
    l.directoryAt = directories + 4 * 8;  // the certificate table is entry 4
    // The count must reach entry 4 and the entry must lie in the head. Because countAt comes
    // before directoryAt, the first test also keeps the count's read in range.
    if (l.directoryAt + 8 > head->size() || le(*head, countAt, 4) < 5) {
        problem = "no data directory for a certificate table";
        return std::nullopt;
    }
    // These values come from the file unchecked; readSignature checks them against the program's
    // size.
    l.tableAt = le(*head, l.directoryAt, 4);
    l.tableSize = le(*head, l.directoryAt + 4, 4);
    return l;
}

// The digest of SpcIndirectDataContent (the signed file's Authenticode digest)
// and the content octets the signer's message digest covers.
struct IndirectData {
    // Views into the PKCS#7 buffer: the algorithm's OID content octets, the digest's octets, and
    // the SpcIndirectDataContent's content without its SEQUENCE header, which is what the message
    // digest attribute is computed over.
    std::string_view digestAlgorithm, digest, signedOctets;
};

std::optional<IndirectData> indirectData(const Tlv& encapsulated) {
    std::string_view in = encapsulated.content;
    const std::optional<Tlv> type = expect(in, kOid);
    if (!type || type->content != kIndirectData) return std::nullopt;
    const std::optional<Tlv> explicitContent = expect(in, kContext0);
    if (!explicitContent) return std::nullopt;
    std::string_view inner = explicitContent->content;
    // The explicit [0] wraps one SEQUENCE, whose fields are the data and then the digest info.
    const std::optional<Tlv> spc = expect(inner, kSequence);
    if (!spc) return std::nullopt;
    std::string_view fields = spc->content;
    // The data field must be present as a SEQUENCE but is not otherwise read.
    const std::optional<Tlv> data = expect(fields, kSequence);
    const std::optional<Tlv> digestInfo = expect(fields, kSequence);
    if (!data || !digestInfo) return std::nullopt;
    std::string_view info = digestInfo->content;
    const std::optional<Tlv> algorithm = expect(info, kSequence);
    const std::optional<Tlv> digest = expect(info, kOctetString);
    if (!algorithm || !digest) return std::nullopt;
    const std::optional<std::string_view> oid = algorithmOf(*algorithm);
    if (!oid) return std::nullopt;
    return IndirectData{*oid, digest->content, spc->content};
}

// A certificate (its whole encoding) and its TBSCertificate.
struct Certificate {
    std::string_view whole;
    Tlv tbs;
};

// The certificate that `issuerAndSerial` names, among the signature's.
std::optional<Certificate> certificateOf(std::string_view certificates, const Tlv& issuer, const Tlv& serial) {
    // Tries each certificate in order and returns the first whose serial and issuer match as exact
    // DER encodings (`whole`), so the same name encoded differently does not match. A certificate
    // whose TBSCertificate does not read is skipped.
    while (const std::optional<Tlv> certificate = expect(certificates, kSequence)) {
        std::string_view parts = certificate->content;
        const std::optional<Tlv> tbs = expect(parts, kSequence);
        if (!tbs) continue;
        std::string_view in = tbs->content;
        (void)expect(in, kContext0);  // the version, when it is not 1
        const std::optional<Tlv> serialNumber = expect(in, kInteger);
        // The signature algorithm is consumed only to reach the issuer.
        const std::optional<Tlv> algorithm = expect(in, kSequence);
        const std::optional<Tlv> issuerName = expect(in, kSequence);
        if (serialNumber && algorithm && issuerName && serialNumber->whole == serial.whole &&
            issuerName->whole == issuer.whole)
            return Certificate{certificate->whole, *tbs};
    }
    return std::nullopt;
}

// The subject of a TBSCertificate.
std::optional<Tlv> subjectOf(const Tlv& tbs) {
    std::string_view in = tbs.content;
    (void)expect(in, kContext0);
    // Skips the serial, the signature algorithm, the issuer and the validity, in that order; the
    // subject is the SEQUENCE that follows.
    const bool ok = expect(in, kInteger) && expect(in, kSequence) && expect(in, kSequence) && expect(in, kSequence);
    if (!ok) return std::nullopt;
    return expect(in, kSequence);
}

// The value of the attribute `type` in a SET OF Attribute, the first of its values.
std::optional<Tlv> attribute(std::string_view attributes, std::string_view type) {
    // Malformed attributes and attributes of other types are passed over; the first match wins,
    // even if a later attribute repeats the type.
    while (const std::optional<Tlv> a = expect(attributes, kSequence)) {
        std::string_view in = a->content;
        const std::optional<Tlv> oid = expect(in, kOid);
        const std::optional<Tlv> values = expect(in, kSet);
        if (!oid || !values || oid->content != type) continue;
        std::string_view v = values->content;
        // An empty SET of values makes next yield nothing, and so the attribute yields nothing
        // too.
        return next(v);
    }
    return std::nullopt;
}

bool hasAttribute(std::string_view attributes, std::string_view type) {
    return attribute(attributes, type).has_value();
}

// Reads the PKCS#7 SignedData and checks it against the file's digest.
Signature fromSignedData(std::string_view pkcs7, const Sha256Digest& fileDigest) {
    // One message serves every structural failure that has no more specific wording.
    const std::string unreadable = "the PKCS#7 signature cannot be read (not DER, or not Authenticode's layout)";
    std::string_view in = pkcs7;
    const std::optional<Tlv> contentInfo = expect(in, kSequence);
    if (!contentInfo) return broken(unreadable);
    std::string_view ci = contentInfo->content;
    const std::optional<Tlv> type = expect(ci, kOid);
    const std::optional<Tlv> explicitContent = expect(ci, kContext0);
    // The outer ContentInfo must be SignedData, with an explicit [0] that holds the SignedData
    // SEQUENCE.
    if (!type || type->content != kSignedData || !explicitContent) return broken(unreadable);
    std::string_view sdIn = explicitContent->content;
    const std::optional<Tlv> signedData = expect(sdIn, kSequence);
    if (!signedData) return broken(unreadable);
    std::string_view sd = signedData->content;
    const std::optional<Tlv> version = expect(sd, kInteger);
    const std::optional<Tlv> digestAlgorithms = expect(sd, kSet);
    const std::optional<Tlv> encapsulated = expect(sd, kSequence);
    // The version and the digestAlgorithms must be present in place, but their values are not
    // checked.
    if (!version || !digestAlgorithms || !encapsulated) return broken(unreadable);
    const std::optional<IndirectData> indirect = indirectData(*encapsulated);
    if (!indirect) return broken("the signature does not carry Authenticode's indirect data");
    // The certificates are optional in the syntax; without them the signer's certificate cannot be
    // found below.
    const std::optional<Tlv> certificates = expect(sd, kContext0);
    (void)expect(sd, kContext1);  // revocation lists
    const std::optional<Tlv> signerInfos = expect(sd, kSet);
    if (!signerInfos) return broken(unreadable);

    // The file digest is checked before the SignerInfo is read, so a changed file is reported as
    // such even when the signer's fields do not read.
    if (indirect->digestAlgorithm != kSha256)
        return broken("the file's digest in the signature is not SHA-256 (" + dotted(indirect->digestAlgorithm) +
                      "), which quev-pack does not check");
    // Both the length and the bytes must match the SHA-256 computed over the file.
    if (indirect->digest.size() != fileDigest.size() ||
        indirect->digest.compare(
            0, fileDigest.size(),
            std::string_view(reinterpret_cast<const char*>(fileDigest.data()), fileDigest.size())) != 0)
        return broken(
            "the file's Authenticode digest differs from the signed one (the file changed after signing)");

    std::string_view signers = signerInfos->content;
    // Only the first SignerInfo is read; any others are ignored here.
    const std::optional<Tlv> signer = expect(signers, kSequence);
    if (!signer) return broken("the signature names no signer");
    std::string_view si = signer->content;
    const std::optional<Tlv> signerVersion = expect(si, kInteger);
    const std::optional<Tlv> issuerAndSerial = expect(si, kSequence);
    if (!signerVersion || !issuerAndSerial) return broken("the signer is not named by issuer and serial number");
    std::string_view ias = issuerAndSerial->content;
    const std::optional<Tlv> issuer = expect(ias, kSequence);
    const std::optional<Tlv> serial = expect(ias, kInteger);
    const std::optional<Tlv> signerDigest = expect(si, kSequence);
    // The fields are read in SignerInfo order. The [0] signed and [1] unsigned attributes are
    // optional in the syntax, but the signed ones are required here.
    const std::optional<Tlv> signedAttributes = expect(si, kContext0);
    const std::optional<Tlv> signatureAlgorithm = expect(si, kSequence);
    const std::optional<Tlv> signatureValue = expect(si, kOctetString);
    const std::optional<Tlv> unsignedAttributes = expect(si, kContext1);
    if (!issuer || !serial || !signerDigest || !signatureAlgorithm || !signatureValue) return broken(unreadable);
    if (!signedAttributes) return broken("the signer has no signed attributes");
    // A missing OID gives nullopt, which also fails this comparison.
    if (algorithmOf(*signerDigest) != std::optional<std::string_view>(kSha256))
        return broken("the signer's digest is not SHA-256, which quev-pack does not check");
    const std::optional<Tlv> messageDigest = attribute(signedAttributes->content, kMessageDigest);
    // Chains the two digests: the attribute must equal the SHA-256 of the indirect data's content,
    // which itself holds the file digest checked above.
    const Sha256Digest signedDigest = sha256(indirect->signedOctets.data(), indirect->signedOctets.size());
    if (!messageDigest || messageDigest->tag != kOctetString ||
        messageDigest->content !=
            std::string_view(reinterpret_cast<const char*>(signedDigest.data()), signedDigest.size()))
        return broken("the signer's message digest is not that of the signed indirect data");

    const std::optional<Certificate> certificate =
        certificates ? certificateOf(certificates->content, *issuer, *serial) : std::nullopt;
    if (!certificate) return broken("the signer's certificate is not in the signature");
    const std::optional<Tlv> subject = subjectOf(certificate->tbs);
    if (!subject) return broken("the signer's certificate cannot be read");

    Signature s;
    s.status = Signature::Status::intact;
    s.signer = nameText(*subject);
    s.issuer = nameText(*issuer);
    // Either a counter-signature or an RFC 3161 token counts as time-stamped; neither is verified.
    s.timeStamped = unsignedAttributes && (hasAttribute(unsignedAttributes->content, kCounterSignature) ||
                                           hasAttribute(unsignedAttributes->content, kRfc3161TimeStamp));
    // These copies outlive the table buffer. The ContentInfo's `whole` leaves out any padding that
    // follows it in the table.
    s.pkcs7 = std::string(contentInfo->whole);
    s.signedContent = std::string(indirect->signedOctets);
    s.signerCertificate = std::string(certificate->whole);
    return s;
}

}  // namespace

Signature readSignature(std::FILE* f, std::uint64_t offset, std::uint64_t size) {
    std::string problem;
    const std::optional<PeLayout> l = peLayout(f, offset, size, problem);
    if (!l) return broken(problem);
    // An all-zero entry means there is no certificate table, which gives the default Signature
    // with status none.
    if (l->tableAt == 0 && l->tableSize == 0) return Signature{};
    // The table is the last thing in the file, after everything the digest covers.
    if (l->tableAt < l->directoryAt + 8 || l->tableAt > size || l->tableSize > size - l->tableAt)
        return broken("the certificate table lies outside the file");
    // This test is reached only when the table lies in the file, so the sum cannot overflow.
    // Ending the file puts every other byte before the table, inside the hashed ranges.
    if (l->tableAt + l->tableSize != size) return broken("the certificate table does not end the file");
    // 16 MiB caps the buffer that the table is read into.
    constexpr std::uint64_t kMaxTable = 16u << 20;
    if (l->tableSize < 8 || l->tableSize > kMaxTable)
        return broken("the certificate table has no room for a signature");
    const std::optional<std::string> table = readAt(f, offset + l->tableAt, static_cast<std::size_t>(l->tableSize));
    if (!table) return broken("the certificate table cannot be read");
    // WIN_CERTIFICATE header: a length that counts these 8 bytes, then the revision and the type.
    // The length may be less than the table, which leaves padding after the entry.
    const std::uint32_t length = le(*table, 0, 4);
    if (length < 8 || length > table->size() || le(*table, 4, 2) != 0x0200 || le(*table, 6, 2) != 0x0002)
        return broken("the certificate table does not start with an Authenticode (PKCS#7) certificate");

    Sha256 hash;
    // The three ranges skip the checksum's 4 bytes and the entry's 8 bytes. With the layout from
    // peLayout's example and tableAt 0x5000, they are [0, 0xd8), [0xdc, 0x128) and [0x130,
    // 0x5000), each shifted by `offset`.
    if (!hashRange(f, offset, offset + l->checksumAt, hash) ||
        !hashRange(f, offset + l->checksumAt + 4, offset + l->directoryAt, hash) ||
        !hashRange(f, offset + l->directoryAt + 8, offset + l->tableAt, hash))
        return broken("the file cannot be read");
    // The PKCS#7 starts after the 8-byte header and runs to the entry's length.
    return fromSignedData(std::string_view(*table).substr(8, length - 8), hash.finish());
}

}  // namespace quev::pack
