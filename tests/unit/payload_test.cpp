// Where the client lies in an installer file: the header's format, the end of
// the program's sections, and reading the payload from files that are whole,
// signed afterwards, cut short or damaged.
#include <gtest/gtest.h>

#include <cstring>

#include "payload/format.h"
#include "payload/payload.h"
#include "payload/sha256.h"
#include "texts.h"

namespace {

namespace texts = quev::texts;

using quev::package::endOfSections;
using quev::package::formatHeader;
using quev::package::Header;
using quev::package::parseHeader;

// Writes v as four little-endian bytes, lowest first, as PE header fields are stored; 0x80 at 0x3C
// becomes 80 00 00 00.
void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
// The two-byte form of put32: low byte at `at`, high byte after it.
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

// The headers of a PE program with three sections, the last ending at `end`
// (the middle one listed last, so the end is not simply the last entry's); the
// program's file is exactly that long.
std::string program(uint32_t end = 0x1000) {
    // The buffer is `end` zero bytes long, so the file's size equals the end of its furthest
    // section; `end` must be at least 0x800, since the middle section's size is end - 0x800.
    std::string b(end, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    // The field at 0x3C holds where the PE signature starts, here 0x80.
    put32(b, 0x3C, 0x80);
    std::memcpy(&b[0x80], "PE\0\0", 4);
    // 0x86 is 0x80 + 4 (signature) + 2 (machine), the section count; 0x94 is 0x80 + 4 + 16, the
    // optional header's size; so the table starts at 0x80 + 24 + 240 = 0x188.
    put16(b, 0x86, 3);
    put16(b, 0x94, 240);
    const size_t table = 0x80 + 24 + 240;
    // With the default end of 0x1000 the sections end at 0x600, 0x1000 and 0x800, so the answer
    // must come from the middle entry and not the last.
    const uint32_t sections[3][2] = {{0x400, 0x200}, {0x800, end - 0x800}, {0x600, 0x200}};  // offset, size
    for (size_t i = 0; i < 3; ++i) {
        // In each 40-byte section entry, offset 16 holds the raw data's size and offset 20 its
        // position in the file.
        put32(b, table + 40 * i + 16, sections[i][1]);
        put32(b, table + 40 * i + 20, sections[i][0]);
    }
    return b;
}

// The digests of "0.8.156" and of "MZ", as sha256sum gives them.
const char* const kStampHex = "5fd2787e1e980c23e01facf68c2a29f6d23e25e36dac83d6858726ecbfde16ba";
const char* const kMzHex = "9b8db510ef42b8ed54a3712636fda55a4f8cfcd5493e20b74ab00cd4f3979f2d";

// The header the packing tool writes for `stamp` and `image`.
Header headerFor(const std::string& stamp, const std::string& image) {
    Header h;
    h.stampSize = stamp.size();
    h.imageSize = image.size();
    h.stampSha256 = quev::sha256(stamp.data(), stamp.size());
    h.imageSha256 = quev::sha256(image.data(), image.size());
    return h;
}

// The width is fixed: 15 bytes for the version line, 23 for each size line (label, 16 digits,
// newline) and 78 for each digest line (label, 64 hex digits, newline), so 15 + 23 + 23 + 78 + 78
// = 217.
TEST(PayloadFormat, TheHeaderIsFiveLinesOfFixedWidth) {
    Header fields = headerFor("0.8.156", "MZ");
    // Sizes are written as 16 zero-padded decimal digits, so 20382208 becomes 0000000020382208.
    fields.imageSize = 20382208;
    const std::string h = formatHeader(fields);
    EXPECT_EQ(h, std::string("QUEV-PAYLOAD 2\nstamp 0000000000000007\nimage 0000000020382208\n") +
                     "stamp-sha256 " + kStampHex + "\nimage-sha256 " + kMzHex + "\n");
    EXPECT_EQ(h.size(), 217u);
    EXPECT_EQ(h.size(), quev::package::kHeaderSize);
    const std::optional<Header> back = parseHeader(h);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stampSize, 7u);
    EXPECT_EQ(back->imageSize, 20382208u);
    EXPECT_EQ(quev::toHex(back->stampSha256), kStampHex);
    EXPECT_EQ(quev::toHex(back->imageSha256), kMzHex);
    EXPECT_EQ(back->version, 2);
    Header big;
    // The largest value that 16 digits can hold must come back whole.
    big.stampSize = 9999999999999999u;
    EXPECT_EQ(parseHeader(formatHeader(big))->stampSize, 9999999999999999u);
}

TEST(PayloadFormat, TheOlderHeaderIsReadOnlyAsTheOlderVersion) {
    // Version 1 has only the first three lines (61 bytes) and no digests.
    const std::string v1 = "QUEV-PAYLOAD 1\nstamp 0000000000000007\nimage 0000000020382208\n";
    const std::optional<Header> h = quev::package::parseHeaderV1(v1);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 1);
    EXPECT_EQ(h->stampSize, 7u);
    EXPECT_EQ(h->imageSize, 20382208u);
    EXPECT_FALSE(parseHeader(v1));  // the installer takes only its own version
    // Padding the old header out to the new length with digits still does not make it a version 2
    // header.
    EXPECT_FALSE(parseHeader(v1 + std::string(quev::package::kHeaderSize - v1.size(), '0')));
    // The first 61 bytes of a version 2 header have the old shape but name version 2, so the older
    // parser refuses them.
    EXPECT_FALSE(quev::package::parseHeaderV1(formatHeader(headerFor("1", "2")).substr(0, v1.size())));
}

TEST(PayloadFormat, AnythingElseIsNoHeader) {
    const std::string good = formatHeader(headerFor("0.8.156", std::string(1000, 'i')));
    const auto with = [&](size_t at, char c) {
        std::string b = good;
        b[at] = c;
        return b;
    };
    // In the good header the stamp's digits lie at 21 to 36, the stamp digest at 74 to 137 and the
    // image digest at 152 to 215, so bytes 21, 30, 80 and 200 each hit a number; cutting at 61,
    // 66, 139 and 144 swaps only the two digest labels.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte more", good + "\n"},
        {"another version", "QUEV-PAYLOAD 1" + good.substr(14)},
        {"a later version", "QUEV-PAYLOAD 3" + good.substr(14)},
        {"fields swapped", "QUEV-PAYLOAD 2\nimage 0000000000000007\nstamp 0000000000001000\n" + good.substr(61)},
        {"a blank in a number", with(30, ' ')},
        {"a sign", with(21, '+')},
        {"CRLF line ends", "QUEV-PAYLOAD 2\r\n" + good.substr(16)},
        {"an upper-case hex digit", with(80, 'A')},
        {"no hex digit", with(200, 'g')},
        {"digests swapped", good.substr(0, 61) + "image" + good.substr(66, 73) + "stamp" + good.substr(144)},
        {"program code", program().substr(0, quev::package::kHeaderSize)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parseHeader(c.bytes)) << c.name;
}

TEST(PayloadFormat, TheProgramEndsWhereItsFurthestSectionEnds) {
    EXPECT_EQ(endOfSections(program(0x1000)), 0x1000u);
    // Only the headers are read, so a file cut to 0x1000 bytes still reports the 0x3200 that its
    // table gives.
    EXPECT_EQ(endOfSections(program(0x3200).substr(0, 0x1000)), 0x3200u);  // the headers are enough
    std::string noPe = program();
    // 0x81 is the signature's E, so the signature no longer matches.
    noPe[0x81] = 'X';
    std::string noSections = program();
    put16(noSections, 0x86, 0);
    std::string tableOutside = program();
    // An optional header of 0xF000 bytes puts the section table far past the end of the
    // 0x1000-byte file.
    put16(tableOutside, 0x94, 0xF000);
    for (const std::string& b : {std::string(), std::string("MZ"), program().substr(0, 0x100), noPe, noSections,
                                 tableOutside, std::string(4096, 'x')})
        EXPECT_FALSE(endOfSections(b)) << b.size();
}

// A file in memory, read the way the installer reads its own.
class MemoryFile : public quev::PayloadFile {
public:
    explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() override { return bytes_.size(); }
    quev::Error readAt(uint64_t offset, size_t count, char* out) override {
        // failReads fails every read before the range is checked, naming the file X.
        if (failReads) return quev::pathError("read", "X", "injected failure");
        // A read must lie wholly inside the file; a range that runs past the end fails rather than
        // returning fewer bytes.
        if (offset + count > bytes_.size()) return quev::pathError("read", "X", "Reached the end of the file.");
        bytes_.copy(out, count, offset);
        return quev::Error::none();
    }
    bool failReads = false;

private:
    std::string bytes_;
};

TEST(PayloadRead, AWholeFileGivesTheStampAndTheImageRangeWhateverFollows) {
    const std::string image = "MZ the client image";
    // The program, then the header, then the stamp, then the image; whatever follows, such as a
    // signature, must change nothing.
    const std::string file = program() + formatHeader(headerFor("1.2.3", image)) + "1.2.3" + image;
    for (const std::string& extra : {std::string(), std::string(3000, 's')}) {  // nothing, or a signature
        MemoryFile f(file + extra);
        quev::Payload p;
        ASSERT_FALSE(quev::readPayload(f, R"(C:\dl\setup.exe)", p)) << extra.size();
        EXPECT_EQ(p.versionStamp, "1.2.3");
        EXPECT_EQ(p.clientImage.path, R"(C:\dl\setup.exe)");
        EXPECT_EQ(file.substr(p.clientImage.offset, p.clientImage.size), image);
        // The image ends where the packed file ends and not where the longer file ends, so its
        // range comes from the header's sizes rather than from the file's length.
        EXPECT_EQ(p.clientImage.offset + p.clientImage.size, file.size());
    }
}

TEST(PayloadRead, AFileCutShortOrDamagedIsRefusedWithItsReason) {
    const std::string image(5000, 'i');
    const std::string prog = program();
    const std::string whole = prog + formatHeader(headerFor("0.8.156", image)) + "0.8.156" + image;
    const std::string missing = "read P: " + std::string(texts::kPayloadMissing);
    // The reason gives the bytes present and the total the header's sizes add up to; for whole
    // that is 4096 + 217 + 7 + 5000 = 9320.
    const auto incomplete = [&](size_t have) {
        return "read P: " + std::string(texts::kPayloadIncomplete) + std::string(texts::kBytesHave) +
               std::to_string(have) + std::string(texts::kBytesNeed) + std::to_string(whole.size()) +
               std::string(texts::kBytesEnd);
    };
    std::string badHeader = whole;
    // Byte 3 of the header is the V of its first word, so the header no longer parses.
    badHeader[prog.size() + 3] = 'X';
    // Up to a whole header (4096 + 217 = 4313 bytes) the payload counts as missing, and past that
    // as incomplete: a file cut at 4096 + 220 has the whole header and 3 of the 7 stamp bytes, so
    // its reason reads 4316 of 9320.
    const struct {
        const char* name;
        std::string file;
        std::string error;
    } cases[] = {
        {"the program alone", prog, missing},
        {"cut in the header", whole.substr(0, prog.size() + 30), missing},
        {"a damaged header", badHeader, missing},
        {"cut in the stamp", whole.substr(0, prog.size() + 220), incomplete(prog.size() + 220)},
        {"cut in the image", whole.substr(0, whole.size() - 2500), incomplete(whole.size() - 2500)},
        {"one byte short", whole.substr(0, whole.size() - 1), incomplete(whole.size() - 1)},
        {"cut in the program's headers", prog.substr(0, 0x100), missing},
    };
    for (const auto& c : cases) {
        MemoryFile f(c.file);
        quev::Payload p;
        EXPECT_EQ(quev::readPayload(f, "P", p).text(), c.error) << c.name;
        // A refused payload leaves the Payload's fields untouched.
        EXPECT_TRUE(p.versionStamp.empty()) << c.name;
    }
    // A header that promises more than any file holds.
    Header promise = headerFor("0.8.156", image);
    promise.imageSize = 9999999999999999u;
    MemoryFile huge(prog + formatHeader(promise) + "0.8.156" + image);
    // The total in the reason is 4096 + 217 + 7 + 9999999999999999 = 10000000000004319, computed
    // in full from the promised size.
    quev::Payload p;
    // 4096 (the program) + 217 (the header) + 7 (the stamp) + the promised image.
    EXPECT_NE(quev::readPayload(huge, "P", p).text().find("应有 10000000000004319 字节"), std::string::npos);
}

// A file of the right length whose stamp or image bytes are not those packed (a
// download tool that set the length first and was cut off, leaving zeros; a bad
// copy) is refused as damaged, with any one byte changed.
TEST(PayloadRead, AFileOfTheRightLengthWithOtherBytesIsRefusedAsDamaged) {
    // The image is 3 MiB and 5 bytes long, so its digest is taken over several reads, and a change
    // deep inside must still be found.
    const std::string image = "MZ" + std::string(3 << 20, 'c') + "end";  // more than one read's worth
    const std::string stamp = "0.8.156";
    const std::string whole = program() + formatHeader(headerFor(stamp, image)) + stamp + image;
    // The stamp starts at 4096 + 217 = 4313 and the image at 4320.
    const size_t stampAt = program().size() + quev::package::kHeaderSize;
    const size_t imageAt = stampAt + stamp.size();
    std::string zeroedTail = whole;
    // Zeroing everything from 1000 bytes into the image to the end keeps the length, so only the
    // digests can tell the difference.
    std::fill(zeroedTail.begin() + imageAt + 1000, zeroedTail.end(), '\0');
    const struct {
        const char* name;
        size_t at;  // a byte changed there, or the zeroed tail
    } cases[] = {
        {"the stamp's first byte", stampAt},
        {"the stamp's last byte", imageAt - 1},
        {"the image's first byte", imageAt},
        {"the image's middle, past the first read", imageAt + (1 << 20) + 5},
        {"the image's last byte", whole.size() - 1},
        {"a zeroed tail", 0},
    };
    for (const auto& c : cases) {
        std::string bytes = zeroedTail;
        // An `at` of 0 selects the zeroed tail; offset 0 lies in the program, which no case
        // changes.
        if (c.at != 0) {
            bytes = whole;
            // Flipping the lowest bit always changes the byte, whatever it held.
            bytes[c.at] = char(bytes[c.at] ^ 0x01);
        }
        MemoryFile f(bytes);
        quev::Payload p;
        // Because the length is right, the reason is a missing payload, not an incomplete one.
        EXPECT_EQ(quev::readPayload(f, "P", p).text(), "read P: " + std::string(texts::kPayloadMissing)) << c.name;
        EXPECT_TRUE(p.versionStamp.empty()) << c.name;
        EXPECT_TRUE(p.clientImage.path.empty()) << c.name;
    }
}

TEST(PayloadRead, AFailedReadIsPassedOn) {
    MemoryFile f(program() + formatHeader(headerFor("1", "i")) + "1i");
    f.failReads = true;
    quev::Payload p;
    // The failed read's error comes back as it is: it names MemoryFile's X, not the P passed to
    // readPayload.
    EXPECT_EQ(quev::readPayload(f, "P", p).text(), "read X: injected failure");
}

}  // namespace
