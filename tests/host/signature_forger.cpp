// signature-forger: makes, from a program signed with osslsigncode, the
// signatures a verifier must refuse, without the signer's key. Written apart from
// quev-pack's reader (its own DER walk; digests by libcrypto).
//
//   signature-forger digests IN OUT OFFSET [OLD=NEW ...]
//       one byte at OFFSET changed, each OLD in the file (the certificate's names)
//       replaced by NEW of the same length, then the file's Authenticode digest
//       in the indirect data and the signer's messageDigest written anew: every
//       digest matches, and only the signature value, which needs the key, is
//       the old one
//   signature-forger table-type IN OUT TYPE
//       the WIN_CERTIFICATE's type set to TYPE (1: an X.509 certificate)
//   signature-forger content-type IN OUT
//       the ContentInfo's type set to id-data (1.2.840.113549.1.7.1)
//   signature-forger signer-of IN OTHER OUT
//       IN's signature with OTHER's signer (its signed attributes, their
//       messageDigest of OTHER's indirect data, and its signature value); both
//       signed with one certificate, so that the two signatures have one layout
//
// Exit status 0 done, 1 the input is not what the mode needs, 2 wrong use.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "signature-forger: %s\n", why.c_str());
    std::exit(1);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), std::streamsize(bytes.size()))) die("cannot write " + path);
}

uint32_t le(const std::string& b, size_t at, int size) {
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | uint8_t(b.at(at + i));
    return v;
}

std::string sha256(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Where a signed program's parts lie.
struct Pe {
    size_t checksum = 0, directory = 0, table = 0, tableSize = 0;
};

Pe peOf(const std::string& file) {
    if (file.size() < 64 || file.compare(0, 2, "MZ") != 0) die("not a Windows program");
    const size_t optional = le(file, 60, 4) + 24;
    const bool plus = le(file, optional, 2) == 0x20b;
    Pe p;
    p.checksum = optional + 64;
    p.directory = optional + (plus ? 112 : 96) + 4 * 8;
    p.table = le(file, p.directory, 4);
    p.tableSize = le(file, p.directory + 4, 4);
    if (p.table == 0 || p.table + p.tableSize != file.size()) die("no certificate table at the end of the file");
    return p;
}

// The Authenticode digest: all but the checksum, the table's directory entry and the table.
std::string authenticodeDigest(const std::string& file, const Pe& p) {
    return sha256(file.substr(0, p.checksum) + file.substr(p.checksum + 4, p.directory - p.checksum - 4) +
                  file.substr(p.directory + 8, p.table - p.directory - 8));
}

// One DER element at `at`: where its content starts and how long it is.
struct Tlv {
    uint8_t tag = 0;
    size_t at = 0, content = 0, length = 0;
    size_t end() const { return content + length; }
};

Tlv tlv(const std::string& b, size_t at) {
    Tlv t;
    t.at = at;
    t.tag = uint8_t(b.at(at));
    size_t length = uint8_t(b.at(at + 1)), head = 2;
    if (length & 0x80) {
        const size_t n = length & 0x7f;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | uint8_t(b.at(at + 2 + i));
        head += n;
    }
    t.content = at + head;
    t.length = length;
    if (t.end() > b.size()) die("a DER element runs past its end");
    return t;
}

// The children of a constructed element.
std::vector<Tlv> children(const std::string& b, const Tlv& parent) {
    std::vector<Tlv> out;
    for (size_t at = parent.content; at < parent.end(); at = out.back().end()) out.push_back(tlv(b, at));
    return out;
}

Tlv expectTag(const Tlv& t, uint8_t tag, const char* what) {
    if (t.tag != tag) die(std::string("unexpected DER where ") + what + " should be");
    return t;
}

// The parts of the signature that the modes change, as offsets into the file.
struct Parts {
    size_t contentTypeOid = 0;         // the ContentInfo's type (its identifier element)
    Tlv indirectData;                  // SpcIndirectDataContent, the signed content
    Tlv fileDigest;                    // its digest's OCTET STRING
    Tlv signerInfos;                   // the SET of signer infos
    std::optional<Tlv> messageDigest;  // the first signer's messageDigest value (OCTET STRING)
    size_t pkcs7End = 0;
};

const std::string kMessageDigest("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04", 9);

Parts partsOf(const std::string& file, const Pe& p) {
    Parts parts;
    const Tlv contentInfo = expectTag(tlv(file, p.table + 8), 0x30, "the ContentInfo");
    parts.pkcs7End = contentInfo.end();
    const std::vector<Tlv> ci = children(file, contentInfo);
    parts.contentTypeOid = expectTag(ci.at(0), 0x06, "the content type").at;
    const Tlv signedData =
        expectTag(children(file, expectTag(ci.at(1), 0xa0, "the content")).at(0), 0x30, "the SignedData");
    const std::vector<Tlv> sd = children(file, signedData);
    const std::vector<Tlv> encapsulated = children(file, expectTag(sd.at(2), 0x30, "the signed content"));
    parts.indirectData = expectTag(children(file, expectTag(encapsulated.at(1), 0xa0, "the indirect data")).at(0),
                                   0x30, "the indirect data");
    const std::vector<Tlv> digestInfo = children(file, children(file, parts.indirectData).at(1));
    parts.fileDigest = expectTag(digestInfo.at(1), 0x04, "the file's digest");
    parts.signerInfos = expectTag(sd.back(), 0x31, "the signer infos");
    for (const Tlv& field : children(file, children(file, parts.signerInfos).at(0)))
        if (field.tag == 0xa0)
            for (const Tlv& attribute : children(file, field)) {
                const std::vector<Tlv> a = children(file, attribute);
                if (file.compare(a.at(0).content, a.at(0).length, kMessageDigest) == 0)
                    parts.messageDigest = expectTag(children(file, a.at(1)).at(0), 0x04, "the messageDigest");
            }
    return parts;
}

void digests(const std::string& in, const std::string& out, size_t offset,
             const std::vector<std::string>& renames) {
    std::string file = readFile(in);
    Pe p = peOf(file);
    if (offset >= p.table) die("the byte to change is not before the certificate table");
    file[offset] = char(file[offset] ^ 0xff);
    for (const std::string& rename : renames) {
        const size_t eq = rename.find('=');
        const std::string from = rename.substr(0, eq), to = rename.substr(eq + 1);
        if (eq == std::string::npos || from.size() != to.size() || from.empty())
            die("OLD=NEW, of one length: " + rename);
        size_t found = 0;
        for (size_t at = file.find(from); at != std::string::npos; at = file.find(from, at + to.size()), ++found)
            file.replace(at, to.size(), to);
        if (found == 0) die("no " + from + " in the file");
    }
    const Parts parts = partsOf(file, p);
    if (!parts.messageDigest) die("the signer has no messageDigest");
    file.replace(parts.fileDigest.content, parts.fileDigest.length, authenticodeDigest(file, p));
    file.replace(parts.messageDigest->content, parts.messageDigest->length,
                 sha256(file.substr(parts.indirectData.content, parts.indirectData.length)));
    writeFile(out, file);
}

void tableType(const std::string& in, const std::string& out, unsigned type) {
    std::string file = readFile(in);
    const Pe p = peOf(file);
    file[p.table + 6] = char(type & 0xff);
    file[p.table + 7] = char(type >> 8);
    writeFile(out, file);
}

void contentType(const std::string& in, const std::string& out) {
    std::string file = readFile(in);
    const Pe p = peOf(file);
    const Tlv oid = tlv(file, partsOf(file, p).contentTypeOid);
    const std::string signedData("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 9);
    if (file.compare(oid.content, oid.length, signedData) != 0) die("the content type is not SignedData");
    file[oid.end() - 1] = '\x01';
    writeFile(out, file);
}

void signerOf(const std::string& in, const std::string& other, const std::string& out) {
    std::string file = readFile(in);
    const std::string donor = readFile(other);
    const Parts mine = partsOf(file, peOf(file)), theirs = partsOf(donor, peOf(donor));
    const size_t at = mine.signerInfos.at - peOf(file).table;
    if (theirs.signerInfos.at - peOf(donor).table != at ||
        mine.pkcs7End - mine.signerInfos.at != theirs.pkcs7End - theirs.signerInfos.at)
        die("the two signatures are not of one layout");
    file.replace(mine.signerInfos.at, mine.pkcs7End - mine.signerInfos.at,
                 donor.substr(theirs.signerInfos.at, theirs.pkcs7End - theirs.signerInfos.at));
    writeFile(out, file);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() >= 4 && a[0] == "digests")
        digests(a[1], a[2], std::stoul(a[3]), std::vector<std::string>(a.begin() + 4, a.end()));
    else if (a.size() == 4 && a[0] == "table-type") tableType(a[1], a[2], unsigned(std::stoul(a[3])));
    else if (a.size() == 3 && a[0] == "content-type") contentType(a[1], a[2]);
    else if (a.size() == 4 && a[0] == "signer-of") signerOf(a[1], a[2], a[3]);
    else {
        std::fprintf(stderr,
                     "usage: signature-forger digests IN OUT OFFSET [OLD=NEW ...] | table-type IN OUT TYPE | "
                     "content-type IN OUT | signer-of IN OTHER OUT\n");
        return 2;
    }
    return 0;
}
