// Where the client lies in an installer file: the header's format, the end of
// the program's sections, and reading the payload from files that are whole,
// signed afterwards, cut short or damaged.
#include <gtest/gtest.h>

#include <cstring>

#include "payload/format.h"
#include "payload/payload.h"

namespace {

using quev::package::endOfSections;
using quev::package::formatHeader;
using quev::package::Header;
using quev::package::parseHeader;

void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

// The headers of a PE program with three sections, the last ending at `end`
// (the middle one listed last, so the end is not simply the last entry's); the
// program's file is exactly that long.
std::string program(uint32_t end = 0x1000) {
    std::string b(end, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, 0x80);
    std::memcpy(&b[0x80], "PE\0\0", 4);
    put16(b, 0x86, 3);
    put16(b, 0x94, 240);
    const size_t table = 0x80 + 24 + 240;
    const uint32_t sections[3][2] = {{0x400, 0x200}, {0x800, end - 0x800}, {0x600, 0x200}};  // offset, size
    for (size_t i = 0; i < 3; ++i) {
        put32(b, table + 40 * i + 16, sections[i][1]);
        put32(b, table + 40 * i + 20, sections[i][0]);
    }
    return b;
}

TEST(PayloadFormat, TheHeaderIsThreeLinesOfFixedWidth) {
    const std::string h = formatHeader(Header{7, 20382208});
    EXPECT_EQ(h, "QUEV-PAYLOAD 1\nstamp 0000000000000007\nimage 0000000020382208\n");
    EXPECT_EQ(h.size(), quev::package::kHeaderSize);
    const std::optional<Header> back = parseHeader(h);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stampSize, 7u);
    EXPECT_EQ(back->imageSize, 20382208u);
    EXPECT_EQ(parseHeader(formatHeader(Header{9999999999999999u, 0}))->stampSize, 9999999999999999u);
}

TEST(PayloadFormat, AnythingElseIsNoHeader) {
    const std::string good = formatHeader(Header{7, 1000});
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte more", good + "\n"},
        {"another version", "QUEV-PAYLOAD 2" + good.substr(14)},
        {"fields swapped", "QUEV-PAYLOAD 1\nimage 0000000000000007\nstamp 0000000000001000\n"},
        {"a blank in a number", "QUEV-PAYLOAD 1\nstamp 000000000000 007\nimage 0000000000001000\n"},
        {"a sign", "QUEV-PAYLOAD 1\nstamp +000000000000007\nimage 0000000000001000\n"},
        {"CRLF line ends", "QUEV-PAYLOAD 1\r\nstamp 000000000000007\nimage 0000000000001000\n"},
        {"program code", program().substr(0, quev::package::kHeaderSize)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parseHeader(c.bytes)) << c.name;
}

TEST(PayloadFormat, TheProgramEndsWhereItsFurthestSectionEnds) {
    EXPECT_EQ(endOfSections(program(0x1000)), 0x1000u);
    EXPECT_EQ(endOfSections(program(0x3200).substr(0, 0x1000)), 0x3200u);  // the headers are enough
    std::string noPe = program();
    noPe[0x81] = 'X';
    std::string noSections = program();
    put16(noSections, 0x86, 0);
    std::string tableOutside = program();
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
        if (failReads) return quev::pathError("read", "X", "injected failure");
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
    const std::string file = program() + formatHeader(Header{5, image.size()}) + "1.2.3" + image;
    for (const std::string& extra : {std::string(), std::string(3000, 's')}) {  // nothing, or a signature
        MemoryFile f(file + extra);
        quev::Payload p;
        ASSERT_FALSE(quev::readPayload(f, R"(C:\dl\setup.exe)", p)) << extra.size();
        EXPECT_EQ(p.versionStamp, "1.2.3");
        EXPECT_EQ(p.clientImage.path, R"(C:\dl\setup.exe)");
        EXPECT_EQ(file.substr(p.clientImage.offset, p.clientImage.size), image);
        EXPECT_EQ(p.clientImage.offset + p.clientImage.size, file.size());
    }
}

TEST(PayloadRead, AFileCutShortOrDamagedIsRefusedWithItsReason) {
    const std::string image(5000, 'i');
    const std::string prog = program();
    const std::string whole = prog + formatHeader(Header{7, image.size()}) + "0.8.156" + image;
    const std::string missing = "read P: 安装程序文件不完整或已损坏，找不到客户端数据，请重新下载";
    const auto incomplete = [&](size_t have) {
        return "read P: 安装程序文件不完整，请重新下载（有 " + std::to_string(have) + " 字节，应有 " +
               std::to_string(whole.size()) + " 字节）";
    };
    std::string badHeader = whole;
    badHeader[prog.size() + 3] = 'X';
    const struct {
        const char* name;
        std::string file;
        std::string error;
    } cases[] = {
        {"the program alone", prog, missing},
        {"cut in the header", whole.substr(0, prog.size() + 30), missing},
        {"a damaged header", badHeader, missing},
        {"cut in the stamp", whole.substr(0, prog.size() + 64), incomplete(prog.size() + 64)},
        {"cut in the image", whole.substr(0, whole.size() - 2500), incomplete(whole.size() - 2500)},
        {"one byte short", whole.substr(0, whole.size() - 1), incomplete(whole.size() - 1)},
        {"cut in the program's headers", prog.substr(0, 0x100), missing},
    };
    for (const auto& c : cases) {
        MemoryFile f(c.file);
        quev::Payload p;
        EXPECT_EQ(quev::readPayload(f, "P", p).text(), c.error) << c.name;
        EXPECT_TRUE(p.versionStamp.empty()) << c.name;
    }
    // A header that promises more than any file holds.
    MemoryFile huge(prog + formatHeader(Header{7, 9999999999999999u}) + "0.8.156" + image);
    quev::Payload p;
    EXPECT_NE(quev::readPayload(huge, "P", p).text().find("应有 10000000000004163 字节"), std::string::npos);
}

TEST(PayloadRead, AFailedReadIsPassedOn) {
    MemoryFile f(program() + formatHeader(Header{1, 1}) + "1i");
    f.failReads = true;
    quev::Payload p;
    EXPECT_EQ(quev::readPayload(f, "P", p).text(), "read X: injected failure");
}

}  // namespace
