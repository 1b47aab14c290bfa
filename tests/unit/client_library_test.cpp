// The client library's portable part: the version a client confirms with, the
// reader of sha256sum's lines, paths as text, the stamp of an installer file (read
// against the packing tool's header), and the record of the last hand-over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "payload/format.h"
#include "payload/sha256.h"
#include "quev_client.h"

namespace {

using namespace std::string_literals;

using quev::client::expectedDigest;
using quev::client::parseSha256Sum;
using quev::client::trimWhiteSpace;
using quev::client::versionFrom;

// Sixty-four lower-case hex digits, the form parseSha256Sum hands back; the upper-case spelling
// below must come out equal to it, and the 63- and 65-digit texts made from it must be refused.
const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// versionFrom trims Unicode white space, not just ASCII, and only at the two ends; it gives
// kFallbackVersion when there is no content or nothing is left after trimming. A byte-order mark
// and U+200B are not white space, so they stay.
TEST(ClientVersion, IsTheFileTrimmedOfWhiteSpaceOrTheFallback) {
    struct Case {
        std::optional<std::string> content;
        std::string version;
    } cases[] = {
        {"0.8.156", "0.8.156"},
        {"0.8.156\r\n", "0.8.156"},
        {" \t0.8.156 \n", "0.8.156"},
        {"\xC2\xA0" "0.8.156\xE3\x80\x80", "0.8.156"},         // U+00A0, U+3000
        {"\xE2\x80\xA8" "1.2\xE2\x80\xAF", "1.2"},             // U+2028, U+202F
        {"\xE1\x9A\x80" "1.2\xE2\x81\x9F\xC2\x85", "1.2"},     // U+1680, U+205F, U+0085
        {"1.2 3", "1.2 3"},                                    // only the ends
        {"\xEF\xBB\xBF" "1.2", "\xEF\xBB\xBF" "1.2"},          // a BOM is no white space
        {"1.2\xE2\x80\x8B", "1.2\xE2\x80\x8B"},                // nor is U+200B
        {std::nullopt, "0.1.0"},                               // missing or unreadable
        {"", "0.1.0"},
        {" \r\n\t", "0.1.0"},
    };
    // The message prints "(none)" for an absent content, since dereferencing the empty optional
    // would be undefined.
    for (const Case& c : cases) EXPECT_EQ(versionFrom(c.content), c.version) << (c.content ? *c.content : "(none)");
    // Pinned so the three fallback cases above stay tied to the constant's actual value.
    EXPECT_EQ(quev::client::kFallbackVersion, "0.1.0");
}

// Trimming removes only complete white-space characters: a truncated sequence or a lone lead byte
// is left as text, while whole ones at the end go one after another.
TEST(ClientVersion, TrimsCutAndLoneBytesAsText) {
    // These two bytes begin three-byte characters such as U+2028 but lack the last byte, so
    // nothing matches and the string comes back unchanged.
    EXPECT_EQ(trimWhiteSpace("\xE2\x80"), "\xE2\x80");  // a cut sequence stays
    EXPECT_EQ(trimWhiteSpace("\xC2"), "\xC2");
    // Two U+00A0 in a row both go, so trimming repeats until a character that is not white space.
    EXPECT_EQ(trimWhiteSpace("a\xC2\xA0\xC2\xA0"), "a");
}

// Each line is a digest, then two blanks or a blank and "*", then the name; the result holds one
// entry per checksum line, in order.
TEST(Sha256Sum, ReadsTheLinesSha256sumWrites) {
    std::string error;
    // A single line with its newline gives one entry, the newline not part of the name.
    const auto one = parseSha256Sum(kDigest + "  quev-setup.exe\n", error);
    ASSERT_TRUE(one) << error;
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().digest, kDigest);
    EXPECT_EQ(one->front().fileName, "quev-setup.exe");

    const std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    // Together: an upper-case digest with "*" before a name holding a blank and ending in CRLF, an
    // empty line that yields no entry (hence three entries), and a line led by a backslash, whose
    // name then has its escapes undone.
    const auto several = parseSha256Sum(upper + " *a b.exe\r\n\n" + kDigest + "  c\n\\" + kDigest + "  x\\\\y\\nz",
                                        error);
    ASSERT_TRUE(several) << error;
    ASSERT_EQ(several->size(), 3u);
    EXPECT_EQ((*several)[0].digest, kDigest);  // lower case
    EXPECT_EQ((*several)[0].fileName, "a b.exe");
    EXPECT_EQ((*several)[1].fileName, "c");
    // In the text the name is x, two backslashes, y, backslash n, z; unescaping makes that x, one
    // backslash, y, a newline, z.
    EXPECT_EQ((*several)[2].fileName, "x\\y\nz");  // an escaped name
    // Backslashes in a line that is not escaped are the name's own.
    const auto windowsNames =
        parseSha256Sum(kDigest + "  C:\\new\\nightly.exe\n" + upper + "  C:\\new\\other.exe\n", error);
    ASSERT_TRUE(windowsNames) << error;
    ASSERT_EQ(windowsNames->size(), 2u);
    EXPECT_EQ((*windowsNames)[0].fileName, "C:\\new\\nightly.exe");
    // The entry names carry C:\new while the file sits in D:\Downloads, yet nightly.exe still
    // finds its digest, so the folders on either side take no part in the match.
    EXPECT_EQ(expectedDigest(kDigest + "  C:\\new\\nightly.exe\n" + upper + "  C:\\new\\other.exe\n",
                             "D:\\Downloads\\nightly.exe", error),
              kDigest);
}

TEST(Sha256Sum, RefusesWhatIsNoChecksumLine) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "no checksum in it"},
        {"\n\r\n", "no checksum in it"},
        {kDigest.substr(1) + "  f\n", "line 1: does not start with the 64 hex digits of a SHA-256"},
        {kDigest + "0  f\n", "line 1: does not start with the 64 hex digits of a SHA-256"},
        {"g" + kDigest.substr(1) + "  f\n", "line 1: does not start with the 64 hex digits of a SHA-256"},
        {kDigest + "\n", "line 1: the digest is not followed by two blanks (or a blank and \"*\") and a file name"},
        {kDigest + " f\n", "line 1: the digest is not followed by two blanks (or a blank and \"*\") and a file name"},
        {kDigest + "  \n", "line 1: the digest is not followed by two blanks (or a blank and \"*\") and a file name"},
        {kDigest + "  f\n\nnot a line\n", "line 3: does not start with the 64 hex digits of a SHA-256"},
        // Saved by an editor or by PowerShell 5.1's ">".
        {"\xEF\xBB\xBF" + kDigest + "  f\n",
         "the text starts with a UTF-8 byte-order mark (EF BB BF); save it as sha256sum writes it: ASCII, without a "
         "byte-order mark (sha256sum, or PowerShell's Set-Content -Encoding ASCII)"},
        {"\xFF\xFE" "e\0" "3\0"s,
         "the text is UTF-16 (it starts with the byte-order mark FF FE or FE FF, as PowerShell 5.1's \">\" saves it); "
         "save it as sha256sum writes it: ASCII, without a byte-order mark (sha256sum, or PowerShell's Set-Content "
         "-Encoding ASCII)"},
        {"e\0" "3\0" "b\0"s,
         "the text is UTF-16 (NUL bytes between its letters, as PowerShell 5.1's \">\" saves it); save it as "
         "sha256sum writes it: ASCII, without a byte-order mark (sha256sum, or PowerShell's Set-Content -Encoding "
         "ASCII)"},
    };
    // A fresh error per case keeps a message left by an earlier case from passing; the UTF-16
    // cases rely on the s suffix, which keeps their NUL bytes inside the strings.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseSha256Sum(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// With one entry its digest is taken whatever the file is called; with several, the entry named
// like the file's last path component wins, compared without regard to case, and either slash
// separates folders. No match gives an error with that component and the entry count; a parse
// error is passed on unchanged.
TEST(Sha256Sum, TheDigestOfTheFileIsTheOnlyOneOrTheOneOfItsName) {
    std::string error;
    // Sixty-four a's are valid hex, so this is a second well-formed digest that tells the entries
    // apart.
    const std::string other(64, 'a');
    EXPECT_EQ(expectedDigest(kDigest + "  quev-setup.exe\n", "C:\\Downloads\\saved-as.exe", error), kDigest);
    const std::string two = other + "  other.exe\n" + kDigest + "  Quev-Setup.EXE\n";
    EXPECT_EQ(expectedDigest(two, "C:\\Downloads\\quev-setup.exe", error), kDigest);
    EXPECT_EQ(expectedDigest(two, "D:/x/other.exe", error), other);
    // third.exe matches neither entry, and with two entries neither is taken by default.
    EXPECT_FALSE(expectedDigest(two, "C:\\Downloads\\third.exe", error));
    EXPECT_EQ(error, "no checksum for \"third.exe\" among its 2 entries");
    // Text that is no checksum list gives the parser's own line error, not a no-match error.
    EXPECT_FALSE(expectedDigest("nonsense", "a.exe", error));
    EXPECT_EQ(error, "line 1: does not start with the 64 hex digits of a SHA-256");
    // A wide path names the file as its UTF-8 form does.
    EXPECT_EQ(expectedDigest(two, std::wstring(L"C:\\\u4e0b\u8f7d\\Quev-Setup.exe"), error), kDigest);
    const std::string chinese = other + "  \xE4\xB8\x8B\xE8\xBD\xBD.exe\n" + kDigest + "  b.exe\n";
    EXPECT_EQ(expectedDigest(chinese, std::wstring(L"D:\\\u4e0b\u8f7d.exe"), error), other);
}

// utf8 turns UTF-16 wide text into UTF-8: a surrogate pair becomes one four-byte sequence, and an
// unpaired surrogate becomes U+FFFD, EF BF BD, instead of failing.
TEST(ClientPaths, WideTextAsUtf8) {
    using quev::client::detail::utf8;
    EXPECT_EQ(utf8(L"C:\\\u4e0b\u8f7d \u00e9"), "C:\\\xE4\xB8\x8B\xE8\xBD\xBD \xC3\xA9");
    EXPECT_EQ(utf8(L"\U0001F600"), "\xF0\x9F\x98\x80");                 // a pair of surrogates in UTF-16
    EXPECT_EQ(utf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");  // an unpaired one
    EXPECT_EQ(utf8(L""), "");
}

// isUtf8 accepts well-formed UTF-8 up to U+10FFFF (F4 8F BF BF); the rejected inputs are a lone
// lead byte, overlong two- and three-byte forms, an encoded surrogate, a value above U+10FFFF, a
// cut sequence, a lone continuation byte and FF.
TEST(ClientPaths, OnlyWellFormedUtf8IsUtf8) {
    using quev::client::detail::isUtf8;
    for (const char* good : {"", "C:\\Users\\a\\quev-setup.exe", "\xE4\xB8\x8B\xE8\xBD\xBD", "\xC3\xA9",
                             "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(isUtf8(good)) << good;
    for (const char* bad :
         {"\xCF\xC2\xD4\xD8",  // "下载" in code page 936
          "\xE9", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80", "\xFF"})
        EXPECT_FALSE(isUtf8(bad)) << bad;
}

// Writes v little-endian, low byte first, into the four bytes from at; b must already be that
// long, since operator[] neither grows nor checks it. put32(b, 0x3C, 0x80) writes 80 00 00 00.
void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// The headers of a PE program whose one section ends where the file does.
std::string program(uint32_t end = 0x1000) {
    // Zero-filled, so every header field not set below reads as 0.
    std::string b(end, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    // The DOS header's field at 0x3C points to the PE signature, placed at 0x80.
    put32(b, 0x3C, 0x80);
    std::memcpy(&b[0x80], "PE\0\0", 4);
    // The COFF header starts after the four signature bytes, at 0x84; its section count sits 2
    // bytes in, at 0x86.
    b[0x86] = 1;                                  // one section
    // The optional header's size sits at 0x84 + 16 = 0x94; 0xF0 is 240, so the section table
    // starts at 0x80 + 24 + 240 = 0x188.
    b[0x94] = char(0xF0);                         // after an optional header of 240 bytes
    // In the section entry, offset 16 is the raw size and 20 the file offset; with the default end
    // 0x1000 that is 0xC00 bytes at 0x400, ending at 0x1000, exactly the file's length, where
    // installerFile then puts the payload header.
    put32(b, 0x80 + 24 + 240 + 16, end - 0x400);  // its size and offset
    put32(b, 0x80 + 24 + 240 + 20, 0x400);
    return b;
}

// An installer file as the packing tool writes it (its own header writer).
std::string installerFile(const std::string& stamp, const std::string& image = "MZ the client") {
    // The file is the program, the header made by the packing tool's own formatHeader, then the
    // stamp and the image, each size and SHA-256 in the header matching the bytes that follow.
    quev::package::Header h;
    h.stampSize = stamp.size();
    h.imageSize = image.size();
    h.stampSha256 = quev::sha256(stamp.data(), stamp.size());
    h.imageSha256 = quev::sha256(image.data(), image.size());
    return program() + quev::package::formatHeader(h) + stamp + image;
}

// installerStamp reads only through this callback: an offset at or past the end yields an empty
// string and a read near the end a short one, while failReads makes every read fail.
std::optional<std::string> stampOf(const std::string& file, bool failReads = false) {
    return quev::client::detail::installerStamp(
        [&](std::uint64_t offset, std::size_t count) -> std::optional<std::string> {
            if (failReads) return std::nullopt;
            // substr throws std::out_of_range for an offset beyond the size, so such reads return
            // the empty string instead.
            if (offset >= file.size()) return std::string();
            return file.substr(std::size_t(offset), count);
        });
}

// Bytes appended after the image leave the result unchanged, non-ASCII stamp bytes come back as
// they are, a stamp of exactly kMaxStamp bytes is accepted, and the older header's sizes give a
// 3-byte stamp "1.0" and a 2-byte image.
TEST(InstallerStamp, IsReadFromThePayloadHeader) {
    EXPECT_EQ(stampOf(installerFile("0.8.157")), "0.8.157");
    EXPECT_EQ(stampOf(installerFile("1.2.3") + "a signature appended later"), "1.2.3");
    EXPECT_EQ(stampOf(installerFile("\xE7\x89\x88 2")), "\xE7\x89\x88 2");
    EXPECT_EQ(stampOf(installerFile(std::string(quev::client::detail::kMaxStamp, '7'))),
              std::string(quev::client::detail::kMaxStamp, '7'));
    // The older header, sizes only.
    EXPECT_EQ(stampOf(program() + "QUEV-PAYLOAD 1\nstamp 0000000000000003\nimage 0000000000000002\n1.0MZ"), "1.0");
}

// Each case returns nothing: no program, a program without a header, a cut header or stamp, a
// changed byte in the header or stamp, an empty stamp, and a stamp one byte over kMaxStamp.
TEST(InstallerStamp, NothingForAFileWithoutAWholeHeaderAndStamp) {
    const std::string good = installerFile("0.8.157");
    // The header begins where program() ends, 0x1000 bytes in.
    const size_t headerAt = program().size();
    std::string otherStamp = good;
    // The first stamp byte sits kHeaderSize bytes after the header's start; turning its 0 into 9
    // leaves the header itself intact.
    otherStamp[headerAt + quev::package::kHeaderSize] = '9';  // the stamp no longer matches its digest
    std::string damagedHeader = good;
    damagedHeader[headerAt + 5] = 'X';
    const struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"no program", "QUEV-PAYLOAD 2\n"},
        {"a program alone", program()},
        {"a header cut short", good.substr(0, headerAt + 100)},
        {"the stamp cut short", good.substr(0, headerAt + quev::package::kHeaderSize + 3)},
        {"a stamp that does not match its digest", otherStamp},
        {"a damaged header", damagedHeader},
        {"an empty stamp", installerFile("")},
        {"a stamp too long", installerFile(std::string(quev::client::detail::kMaxStamp + 1, '7'))},
    };
    for (const Case& c : cases) EXPECT_EQ(stampOf(c.file), std::nullopt) << c.name;
    // A failing read gives nothing even for the good file, rather than a partial stamp.
    EXPECT_EQ(stampOf(good, true), std::nullopt);
}

// The text reads back as the value, and cut anywhere, or with anything after it,
// as nothing.
template <typename T, typename Parse>
void expectReadsBackOnlyWhole(const std::string& text, const T& value, Parse parse) {
    // Every proper prefix, the empty string included, and the text with one extra byte must parse
    // to nothing, so a record cut off mid-write or followed by stray bytes is never taken for a
    // valid one.
    EXPECT_EQ(parse(text), value) << text;
    for (size_t n = 0; n < text.size(); ++n) EXPECT_EQ(parse(text.substr(0, n)), std::nullopt) << n;
    EXPECT_EQ(parse(text + "x"), std::nullopt);
}

TEST(LastUpdateRecord, HasOneFormAndReadsBackWhole) {
    using quev::client::detail::formatRecord;
    using quev::client::detail::HandOverRecord;
    using quev::client::detail::parseRecord;
    // Each value is written as its byte count and its bytes, so a value may hold blanks, newlines
    // or nothing: "0.8.157" is 7 bytes, giving "to 7 0.8.157". The flag picks the state line,
    // false handed-over and true reported.
    EXPECT_EQ(formatRecord({"0.8.157", "0.8.156", false}),
              "quev-client last-update 1\nto 7 0.8.157\nfrom 7 0.8.156\nstate handed-over\n");
    // With to "2" (1 byte) and from "0.1.0" (5 bytes), the state line reads reported for true.
    EXPECT_EQ(formatRecord({"2", "0.1.0", true}),
              "quev-client last-update 1\nto 1 2\nfrom 5 0.1.0\nstate reported\n");
    for (const HandOverRecord& r : {HandOverRecord{"0.8.157", "0.8.156", false}, HandOverRecord{"1 2\n3", "", true},
                                    HandOverRecord{"\xE7\x89\x88", std::string(300, 'x'), false}}) {
        expectReadsBackOnlyWhole(formatRecord(r), r, parseRecord);
    }
    // Refused: another format number, a count of 2 over the one byte "2", an empty to value
    // (though an empty from reads back), an unknown state, and the lines out of order.
    for (const char* bad : {"quev-client last-update 2\nto 1 2\nfrom 1 1\nstate reported\n",
                            "quev-client last-update 1\nto 2 2\nfrom 1 1\nstate reported\n",
                            "quev-client last-update 1\nto 0 \nfrom 1 1\nstate reported\n",
                            "quev-client last-update 1\nto 1 2\nfrom 1 1\nstate done\n",
                            "quev-client last-update 1\nfrom 1 1\nto 1 2\nstate reported\n"})
        EXPECT_EQ(parseRecord(bad), std::nullopt) << bad;
}

// The installer's note of an update that failed before its new client ran.
TEST(FailedUpdateNote, HasOneFormAndReadsBackWhole) {
    using quev::formatFailedUpdate;
    using quev::parseFailedUpdate;
    EXPECT_EQ(quev::kFailedUpdateFile, "update-failed.txt");
    // The stamp 0.8.157 is 7 bytes and the text 12, four three-byte UTF-8 characters, so the
    // counts are bytes, not characters.
    EXPECT_EQ(
        formatFailedUpdate("0.8.157", "\xE5\x90\xAF\xE5\x8A\xA8\xE5\xA4\xB1\xE8\xB4\xA5"),
        "quev-setup update-failed 1\nstamp 7 0.8.157\ntext 12 \xE5\x90\xAF\xE5\x8A\xA8\xE5\xA4\xB1\xE8\xB4\xA5\n");
    // Unlike the hand-over record's to value, an empty stamp reads back here.
    for (const quev::FailedUpdate& f :
         {quev::FailedUpdate{"0.8.157", "rename a b: held"}, quev::FailedUpdate{"1 2\n3", ""},
          quev::FailedUpdate{"", std::string(300, 'x')}}) {
        expectReadsBackOnlyWhole(formatFailedUpdate(f.stamp, f.text), f, parseFailedUpdate);
    }
    // Refused: another format number, a count longer than its value, the fields out of order, a
    // 20-digit count beyond 64 bits, and a missing count.
    for (const char* bad :
         {"quev-setup update-failed 2\nstamp 1 2\ntext 1 x\n", "quev-setup update-failed 1\nstamp 2 2\ntext 1 x\n",
          "quev-setup update-failed 1\ntext 1 x\nstamp 1 2\n",
          "quev-setup update-failed 1\nstamp 1 2\ntext 99999999999999999999 x\n",
          "quev-setup update-failed 1\nstamp  2\ntext 1 x\n"})
        EXPECT_EQ(parseFailedUpdate(bad), std::nullopt) << bad;
}

// decide weighs the record against the running version and the installer's note: the to version
// while handed over gives updated and keeps the record as reported; the from version gives
// rolledBack, or failed with the note's text when the note's stamp is the to version; any other
// version, or the to version once reported, gives nothingPending and keeps nothing.
TEST(LastUpdateRecord, TheStartThatSeesItDecides) {
    using quev::client::LastUpdate;
    using quev::client::detail::decide;
    using quev::client::detail::HandOverRecord;
    // Both records hand over from 0.8.156 to 0.8.157 and differ only in state; failedOther's stamp
    // matches neither version, so its note must be ignored.
    const HandOverRecord handedOver{"0.8.157", "0.8.156", false}, reported{"0.8.157", "0.8.156", true};
    const quev::FailedUpdate failed{"0.8.157", "the installer's text"}, failedOther{"0.8.158", "another update's"};
    const struct Case {
        const char* name;
        HandOverRecord record;
        std::string running;
        std::optional<quev::FailedUpdate> note;
        LastUpdate outcome;
        std::optional<HandOverRecord> keep;
        std::string error;
    } cases[] = {
        {"the new version's first start", handedOver, "0.8.157", std::nullopt, LastUpdate::updated, reported, ""},
        {"its next start", reported, "0.8.157", std::nullopt, LastUpdate::nothingPending, std::nullopt, ""},
        {"the previous version back", handedOver, "0.8.156", std::nullopt, LastUpdate::rolledBack, std::nullopt,
         ""},
        {"back after a confirmation too late", reported, "0.8.156", std::nullopt, LastUpdate::rolledBack,
         std::nullopt, ""},
        {"the previous version, the installer failed before the new one ran", handedOver, "0.8.156", failed,
         LastUpdate::failed, std::nullopt, "the installer's text"},
        {"the previous version, a note of another update", handedOver, "0.8.156", failedOther,
         LastUpdate::rolledBack, std::nullopt, ""},
        {"the new version, a note of its update", handedOver, "0.8.157", failed, LastUpdate::updated, reported, ""},
        {"another version since", handedOver, "0.9.0", std::nullopt, LastUpdate::nothingPending, std::nullopt, ""},
        {"another version since, a note", handedOver, "0.9.0", failed, LastUpdate::nothingPending, std::nullopt,
         ""},
        {"another version since the report", reported, "0.9.0", std::nullopt, LastUpdate::nothingPending,
         std::nullopt, ""},
        {"a hand-over to the same version",
         {"1.0", "1.0", false},
         "1.0",
         std::nullopt,
         LastUpdate::updated,
         HandOverRecord{"1.0", "1.0", true},
         ""},
    };
    for (const Case& c : cases) {
        // Outcome, kept record and error are each compared, so a right outcome with a wrong record
        // still fails.
        const auto d = decide(c.record, c.running, c.note);
        EXPECT_EQ(d.outcome, c.outcome) << c.name;
        EXPECT_EQ(d.keep, c.keep) << c.name;
        EXPECT_EQ(d.error, c.error) << c.name;
    }
}

// A thumbprint pin as PowerShell or openssl print it passes the build-time check;
// a typo does not. The check is a constant expression, so a client's build can
// stop on it (the static_asserts here are that use).
constexpr std::string_view kOpensslLine =
    "sha256 Fingerprint=49:DA:0C:3B:7E:11:5F:A2:90:6E:D4:8C:21:BB:03:7A:C5:E9:64:1D:08:F3:2A:9B:77:C0:5E:16:D2:4F:8A:39";
// Because isThumbprintPin is constexpr, this line compiles only if openssl's full line is
// accepted, and the next only if a cut one is refused.
static_assert(quev::client::isThumbprintPin(kOpensslLine));
static_assert(!quev::client::isThumbprintPin("sha256 Fingerprint=49:DA:0C"));

// Accepted: 64 hex digits in either case, bytes split by colons or blanks, openssl's label in
// either case and a trailing line break; refused: a digit short or over, non-hex letters, a SHA-1
// line, a doubled or different label, empty text and a name.
TEST(ThumbprintPin, TakesTheThumbprintAsItIsPrintedAndNothingElse) {
    const std::string digits = "49da0c3b7e115fa2906ed48c21bb037ac5e9641d08f32a9b77c05e16d24f8a39";
    // Skips "sha256 Fingerprint=", 6 + 1 + 12 = 19 characters, leaving only the colon-separated
    // bytes.
    const std::string colons(kOpensslLine.substr(19));
    const struct Case {
        const char* name;
        std::string pin;
        bool thumbprint;
    } cases[] = {
        {"64 hex digits", digits, true},
        {"in capitals, as PowerShell prints it", "49DA0C3B7E115FA2906ED48C21BB037AC5E9641D08F32A9B77C05E16D24F8A39",
         true},
        {"with colons between the bytes", colons, true},
        {"with blanks between the bytes",
         "49 da 0c 3b 7e 11 5f a2 90 6e d4 8c 21 bb 03 7a c5 e9 64 1d 08 f3 2a 9b 77 c0 5e 16 d2 4f 8a 39", true},
        {"openssl's line as OpenSSL 3 prints it", std::string(kOpensslLine), true},
        {"openssl's line as OpenSSL 1.1 prints it", "SHA256 Fingerprint=" + colons, true},
        {"openssl's line with its line break", std::string(kOpensslLine) + "\n", true},
        {"a digit short", digits.substr(1), false},
        {"a digit more", digits + "0", false},
        {"a letter O for a zero", "49da0c3b7e115fa2906ed48c21bb037ac5e9641d08f32a9b77c05e16d24f8a3O", false},
        {"a letter beyond f", "49da0c3b7e115fa2906ed48c21bb037ac5e9641d08f32a9b77c05e16d24f8a3g", false},
        {"openssl's SHA-1 line", "SHA1 Fingerprint=49:DA:0C:3B:7E:11:5F:A2:90:6E:D4:8C:21:BB:03:7A:C5:E9:64:1D",
         false},
        {"the prefix twice", "sha256 Fingerprint=" + std::string(kOpensslLine), false},
        {"another label", "sha256 Thumbprint=" + colons, false},
        {"empty", "", false},
        {"the certificate's name", "CN=Mirelo Release Key 2025", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quev::client::isThumbprintPin(c.pin), c.thumbprint) << c.name;
}

// Pins the folder, file name and retry figures, and lastUpdateText's sentence for each LastUpdate;
// a default StartReport reads as nothing pending, and the other outcomes name lastUpdateVersion.
TEST(ClientLibrary, ItsFixedNamesAndFigures) {
    EXPECT_EQ(quev::client::kClientFolder, "MireloCloud\\QuevClient");
    EXPECT_EQ(quev::client::kLastUpdateFile, "last-update.txt");
    EXPECT_EQ(quev::client::kHealthWriteTries, 10);
    EXPECT_EQ(quev::client::kHealthWriteRetryMs, 500u);
    quev::client::StartReport r;
    EXPECT_EQ(r.lastUpdateText(), "nothing pending");
    r.lastUpdateVersion = "1.2.3";
    r.lastUpdate = quev::client::LastUpdate::updated;
    EXPECT_EQ(r.lastUpdateText(), "updated to 1.2.3");
    r.lastUpdate = quev::client::LastUpdate::rolledBack;
    EXPECT_EQ(r.lastUpdateText(), "rolled back from 1.2.3");
    r.lastUpdate = quev::client::LastUpdate::failed;
    EXPECT_EQ(r.lastUpdateText(), "the update to 1.2.3 failed");
}

}  // namespace
